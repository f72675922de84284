// zelk_nt: the daemon that hosts the stack. Its main plays the operating
// system: it loads the driver, serves the device until SIGTERM or SIGINT, then
// unloads the driver and checks that every pool block came back. By default it
// writes two lines to standard error: one when it serves, one when it stops.
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "driver/shell/driver_entry.h"
#include "driver/shell/loss_filter.h"
#include "platform/nt/device.h"
#include "platform/nt/pool.h"

namespace {

constexpr const char* kDefaultRoot = "/run/quenlo";

void Usage(FILE* out) {
    fprintf(out,
            "usage: zelk_nt [--root DIR] [--users-group GROUP] [--admin-group GROUP]\n"
            "  --root DIR           object root (default $QUENLO_ROOT, else /run/quenlo)\n"
            "  --users-group GROUP  group allowed to open the device (default \"quenlo\" if it exists)\n"
            "  --admin-group GROUP  group allowed the administrative requests (default \"quenlo-admin\" if it exists)\n");
}

int BadArguments(const std::string& what) {
    fprintf(stderr, "zelk_nt: %s (zelk_nt --help lists the options)\n", what.c_str());
    return 2;
}

// A group by name or number; -1 when none is given or it does not exist.
bool ParseGroup(const char* text, gid_t* gid, bool required) {
    char* end = nullptr;
    unsigned long n = strtoul(text, &end, 10);
    if (*text && end && *end == 0) {
        *gid = static_cast<gid_t>(n);
        return true;
    }
    if (group* g = getgrnam(text)) {
        *gid = g->gr_gid;
        return true;
    }
    *gid = static_cast<gid_t>(-1);
    if (required) fprintf(stderr, "zelk_nt: there is no group \"%s\"\n", text);
    return !required;
}

// The daemon reads and writes its callers' buffers in their own memory, which
// takes root or CAP_SYS_PTRACE for callers of other users.
bool CanReachCallersMemory() {
    if (geteuid() == 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_PTRACE / 32].effective & (1u << (CAP_SYS_PTRACE % 32))) != 0;
}

#ifdef ZELK_NT_POOL_FAULTS
// Test builds only: QUENLO_TEST_POOL_FAIL=N makes pool allocation N (from 0)
// of the load fail once. False when the setting is malformed.
bool PoolFaultFromEnvironment(int* fail_at) {
    *fail_at = -1;
    const char* text = getenv("QUENLO_TEST_POOL_FAIL");
    if (!text || !*text) return true;
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || n < 0 || n > 1000000) {
        fprintf(stderr, "zelk_nt: QUENLO_TEST_POOL_FAIL must be an allocation number from 0, not \"%s\"\n", text);
        return false;
    }
    *fail_at = static_cast<int>(n);
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    nt::SystemOptions options;
    const char* env_root = getenv("QUENLO_ROOT");
    bool default_root = !(env_root && *env_root);
    std::string root = default_root ? kDefaultRoot : env_root;
    ParseGroup("quenlo", &options.users_group, false);
    ParseGroup("quenlo-admin", &options.admin_group, false);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool takes_value = a == "--root" || a == "--users-group" || a == "--admin-group";
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (!takes_value) return BadArguments("unknown argument \"" + a + "\"");
        if (i + 1 >= argc) return BadArguments(a + " needs a value");
        const char* value = argv[++i];
        if (a == "--root") {
            if (!*value) return BadArguments("--root needs a folder, not an empty name");
            root = value;
            default_root = false;
        } else if (a == "--users-group") {
            if (!ParseGroup(value, &options.users_group, true)) return 2;
        } else {
            if (!ParseGroup(value, &options.admin_group, true)) return 2;
        }
    }
    if (!CanReachCallersMemory()) {
        fprintf(stderr,
                "zelk_nt: cannot reach its callers' memory: run it as root or give it CAP_SYS_PTRACE "
                "(setcap cap_sys_ptrace+ep)\n");
        return 1;
    }
    // Clients find the device through links holding the root's path: it must
    // not depend on the daemon's working folder.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(root, ec).lexically_normal();
    if (ec) {
        fprintf(stderr, "zelk_nt: cannot resolve the root folder \"%s\": %s\n", root.c_str(),
                ec.message().c_str());
        return 1;
    }
    options.root = absolute.string();
    while (options.root.size() > 1 && options.root.back() == '/') options.root.pop_back();
    // Refused before anything is made: a root whose sockets cannot be named
    // would leave folders behind that nobody can use.
    for (std::string_view name : {kDeviceName, kLinkName}) {
        const std::string path = nt::ObjectPathIn(options.root, name);
        if (path.size() <= nt::kSocketNameMax) continue;
        fprintf(stderr,
                "zelk_nt: the root folder %s is too long: its socket %s would be %zu bytes long, more than a "
                "socket name holds (%zu): choose a shorter root folder\n",
                options.root.c_str(), path.c_str(), path.size(), nt::kSocketNameMax);
        return 1;
    }
    // Folders and files the daemon makes are never writable by others.
    umask(022);
    std::filesystem::create_directories(options.root, ec);
    if (!ec && access(options.root.c_str(), W_OK | X_OK) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) {
        fprintf(stderr, "zelk_nt: cannot create or use the root folder %s: %s%s\n", options.root.c_str(),
                ec.message().c_str(),
                default_root ? "; give a folder of your own with --root DIR, or run zelk_nt as root" : "");
        return 1;
    }

    if (!LOSS_FILTER::INSTALL_FROM_ENVIRONMENT()) return 2;
    options.serving = [&options](const std::string& device) {
        fprintf(stderr, "zelk_nt: serving %s (root %s)\n", device.c_str(), options.root.c_str());
    };
#ifdef ZELK_NT_POOL_FAULTS
    int fail_at = -1;
    if (!PoolFaultFromEnvironment(&fail_at)) return 2;
    if (fail_at >= 0) {
        nt::PoolFailAfter(fail_at, 1);
        options.serving = [&options, fail_at](const std::string& device) {
            // A failure still pending was beyond every allocation of the load.
            if (nt::PoolFailPending()) fprintf(stderr, "zelk_nt: the load made fewer allocations than %d\n", fail_at + 1);
            nt::PoolFailNone();
            fprintf(stderr, "zelk_nt: serving %s (root %s)\n", device.c_str(), options.root.c_str());
        };
    }
#endif
    std::string stopped_by;
    nt::Status st = nt::System::Run(options, DriverEntry, &stopped_by);
    if (!nt::NT_SUCCESS(st)) {
        const char* why = st == nt::STATUS_OBJECT_NAME_COLLISION ? ": another zelk_nt serves this root" : "";
        const std::string failed(LoadFailure());
        // A load that failed part-way has undone what it started: say whether it all came back.
        const std::int64_t left = nt::PoolOutstandingBlocks();
        std::string blocks;
        if (left != 0)
            blocks = "; " + std::to_string(left) + " pool blocks did not come back";
        else if (!failed.empty())
            blocks = "; every pool block came back";
        fprintf(stderr, "zelk_nt: the driver did not load (status 0x%08X)%s%s%s%s\n", static_cast<unsigned>(st), why,
                failed.empty() ? "" : ": could not start ", failed.c_str(), blocks.c_str());
        return left == 0 ? 1 : 3;
    }
    const bool clean = UnloadWasClean();
    const std::int64_t left = nt::PoolOutstandingBlocks();
    if (left != 0) {
        fprintf(stderr, "zelk_nt: stopped (%s); %lld pool blocks did not come back\n", stopped_by.c_str(),
                static_cast<long long>(left));
        return 3;
    }
    fprintf(stderr, "zelk_nt: stopped (%s); every pool block came back%s\n", stopped_by.c_str(),
            clean ? "" : ", but the unload was not clean");
    return clean ? 0 : 1;
}
