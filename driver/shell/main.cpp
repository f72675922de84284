// zelk_nt: the daemon that hosts the stack. Its main plays the operating
// system: it loads the driver, serves the device until SIGTERM or SIGINT, then
// unloads the driver and checks that every pool block came back.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/shell/driver_entry.h"
#include "driver/shell/loss_filter.h"
#include "platform/nt/device.h"
#include "platform/nt/pool.h"

namespace {

void Usage(FILE* out) {
    fprintf(out,
            "usage: zelk_nt [--root DIR] [--users-group GROUP] [--admin-group GROUP]\n"
            "  --root DIR           object root (default $QUENLO_ROOT, else /run/quenlo)\n"
            "  --users-group GROUP  group allowed to open the device (default \"quenlo\" if it exists)\n"
            "  --admin-group GROUP  group allowed the administrative requests (default \"quenlo-admin\" if it exists)\n");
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
    if (required) fprintf(stderr, "zelk_nt: no group %s\n", text);
    return !required;
}

}  // namespace

int main(int argc, char** argv) {
    nt::SystemOptions options;
    const char* root = getenv("QUENLO_ROOT");
    options.root = root && *root ? root : "/run/quenlo";
    ParseGroup("quenlo", &options.users_group, false);
    ParseGroup("quenlo-admin", &options.admin_group, false);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--root" && value) {
            options.root = value;
            ++i;
        } else if (a == "--users-group" && value) {
            if (!ParseGroup(value, &options.users_group, true)) return 2;
            ++i;
        } else if (a == "--admin-group" && value) {
            if (!ParseGroup(value, &options.admin_group, true)) return 2;
            ++i;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // Folders and files the daemon makes are never writable by others.
    umask(022);

    if (!LOSS_FILTER::INSTALL_FROM_ENVIRONMENT()) return 2;
    nt::Status st = nt::System::Run(options, DriverEntry);
    if (!nt::NT_SUCCESS(st)) {
        const std::string failed(LoadFailure());
        fprintf(stderr, "zelk_nt: the driver did not load (status 0x%08X)%s%s%s\n",
                static_cast<unsigned>(st),
                st == nt::STATUS_OBJECT_NAME_COLLISION ? ": another zelk_nt serves this root" : "",
                failed.empty() ? "" : ": could not start ", failed.c_str());
        return 1;
    }
    if (!UnloadWasClean()) return 1;
    std::int64_t left = nt::PoolOutstandingBlocks();
    if (left != 0) {
        fprintf(stderr, "zelk_nt: %lld pool blocks still allocated at unload\n",
                static_cast<long long>(left));
        return 3;
    }
    return 0;
}
