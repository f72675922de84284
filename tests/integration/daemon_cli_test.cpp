// The daemon as a new user meets it: its command line, the checks it makes
// before it serves, the two lines it writes, and how it holds up when one
// user opens connections without end or it runs out of descriptors. Each
// case runs the zelk_nt program as a process of its own.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nt/device.h"
#include "tests/integration/daemon.h"
#include "tests/integration/netns.h"
#include "tests/integration/process.h"
#include "tests/needs_root.h"
#include "winsock/device.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::vector<std::string> Daemon(std::vector<std::string> args) {
    args.insert(args.begin(), ZELK_NT_PATH);
    return args;
}

std::vector<std::string> AsNobody(std::vector<std::string> args, bool with_ptrace = false) {
    std::vector<std::string> cmd = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    if (with_ptrace) {
        cmd.push_back("--inh-caps=+sys_ptrace");
        cmd.push_back("--ambient-caps=+sys_ptrace");
    }
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& l : Split(text, '\n'))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// Waits for the daemon's device link under root; false if it did not come.
bool WaitForDevice(const std::string& root, Background& daemon) {
    return daemon.WaitFor("zelk_nt: serving", 20s) && access((root + "/DosDevices/ZELKNT").c_str(), F_OK) == 0;
}

TEST(DaemonOptions, AWrongArgumentIsNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--frob"}, "zelk_nt: unknown argument \"--frob\""},
        {{"--root"}, "zelk_nt: --root needs a value"},
        {{"--root", ""}, "zelk_nt: --root needs a folder, not an empty name"},
        {{"--root", "/tmp", "--admin-group"}, "zelk_nt: --admin-group needs a value"},
        {{"--users-group", "quenlo-no-such-group"}, "zelk_nt: there is no group \"quenlo-no-such-group\""},
        {{"/tmp"}, "zelk_nt: unknown argument \"/tmp\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CommandText(c.args));
        Output o = RunCommand(Daemon(c.args));
        EXPECT_EQ(o.code, 2);
        ASSERT_EQ(Lines(o.text).size(), 1u) << o.text;
        EXPECT_EQ(Lines(o.text)[0].rfind(c.says, 0), 0u) << o.text;
    }
    Output help = RunCommand(Daemon({"--help"}));
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.text.rfind("usage: zelk_nt", 0), 0u) << help.text;
}

class DaemonStart : public ::testing::Test {
protected:
    void SetUp() override { QUENLO_NEEDS_ROOT("it runs the daemon as root and as another user"); }
    TempRoot dir_;
};

TEST_F(DaemonStart, RefusesWhenItCannotReachItsCallersMemory) {
    const std::string root = dir_.path() + "/r";
    Output o = RunCommand(AsNobody(Daemon({"--root", root})));
    EXPECT_EQ(o.code, 1) << o.text;
    EXPECT_NE(o.text.find("cannot reach its callers' memory: run it as root or give it CAP_SYS_PTRACE"),
              std::string::npos)
        << o.text;
    EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is made before the check";
}

TEST_F(DaemonStart, ADefaultRootItCannotMakeSuggestsRootOrRoot) {
    // With CAP_SYS_PTRACE the check passes; /run/quenlo is root's.
    std::vector<std::string> cmd = {"env", "-u", "QUENLO_ROOT"};
    for (const std::string& a : AsNobody(Daemon({}), true)) cmd.push_back(a);
    Output o = RunCommand(cmd);
    EXPECT_EQ(o.code, 1) << o.text;
    EXPECT_NE(o.text.find("zelk_nt: cannot create or use the root folder /run/quenlo: Permission denied; "
                          "give a folder of your own with --root DIR, or run zelk_nt as root"),
              std::string::npos)
        << o.text;
    // A root folder of its own is not given the hint.
    o = RunCommand(AsNobody(Daemon({"--root", dir_.path() + "/sub"}), true));
    EXPECT_EQ(o.code, 1) << o.text;
    EXPECT_EQ(o.text.find("--root DIR"), std::string::npos) << o.text;
}

// In the daemon as tests build it, each pool allocation of the load fails in
// turn: a load that fails says which module could not start, has given back
// every block it took and exits 1, leaving neither device nor link; the first
// number beyond the load's allocations serves and stops cleanly.
TEST_F(DaemonStart, EachAllocationOfTheLoadFailingInTurnIsUndone) {
    const std::string root = dir_.path() + "/faults";
    const std::string kBlocks = "; every pool block came back";
    std::set<std::string> failed;
    bool past_the_load = false;
    for (int n = 0; n < 2000 && !past_the_load; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        // A log of its own: an earlier run's lines must not be taken for this one's.
        Background daemon({"env", "QUENLO_TEST_POOL_FAIL=" + std::to_string(n), ZELK_NT_POOL_FAULTS_PATH, "--root", root},
                          dir_.path() + "/faults" + std::to_string(n) + ".log");
        if (daemon.WaitFor("zelk_nt: serving", 30s)) {
            past_the_load = daemon.Log().find("the load made fewer allocations than") != std::string::npos;
            kill(daemon.pid(), SIGTERM);
            const Exit e = daemon.Wait(60s);
            EXPECT_TRUE(e.exited && e.code == 0) << daemon.Log();
            EXPECT_NE(daemon.Log().find("); every pool block came back"), std::string::npos) << daemon.Log();
            continue;
        }
        const Exit e = daemon.Ended();
        EXPECT_TRUE(e.exited && e.code == 1) << daemon.Log();
        const std::vector<std::string> lines = Lines(daemon.Log());
        ASSERT_EQ(lines.size(), 1u) << daemon.Log();
        const std::string& line = lines[0];
        EXPECT_EQ(line.rfind("zelk_nt: the driver did not load (status 0x", 0), 0u) << line;
        const std::size_t at = line.find(": could not start ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_GE(line.size(), kBlocks.size());
        ASSERT_EQ(line.substr(line.size() - kBlocks.size()), kBlocks) << line;
        const std::size_t from = at + std::string(": could not start ").size();
        failed.insert(line.substr(from, line.size() - kBlocks.size() - from));
        EXPECT_FALSE(std::filesystem::exists(root + "/Device/zelk_nt")) << line;
        EXPECT_FALSE(std::filesystem::exists(root + "/DosDevices/ZELKNT")) << line;
    }
    EXPECT_TRUE(past_the_load);
    for (const char* module : {"NET_PKT", "VXD_NET", "NET_IPV6", "SOCK_IP", "SOCK_TCP"})
        EXPECT_EQ(failed.count(module), 1u) << module << " never failed";
}

// A relative root is resolved against the daemon's working folder, so the
// link clients follow points at the device; the daemon writes one line when
// it serves and one when it stops, whichever signal stops it.
TEST_F(DaemonStart, ARelativeRootServesAndTwoLinesTellStartAndStop) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string rel = "rel" + std::to_string(sig);
        const std::string root = dir_.path() + "/" + rel;
        Background daemon({"env", "-C", dir_.path(), ZELK_NT_PATH, "--root", rel}, dir_.path() + "/" + rel + ".log");
        ASSERT_TRUE(WaitForDevice(root, daemon)) << daemon.Log();
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(root + "/DosDevices/ZELKNT", ec).string(), root + "/Device/zelk_nt");
        setenv("QUENLO_ROOT", root.c_str(), 1);
        wsock32::CloseProcessDevice();
        EXPECT_EQ(wsock32::SockIo(1015).result, 1) << wsock32::LastTransportError();
        wsock32::CloseProcessDevice();
        unsetenv("QUENLO_ROOT");
        kill(daemon.pid(), sig);
        Exit e = daemon.Wait(60s);
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.code, 0);
        const std::vector<std::string> lines = Lines(daemon.Log());
        ASSERT_EQ(lines.size(), 2u) << daemon.Log();
        EXPECT_EQ(lines[0], "zelk_nt: serving " + root + "/Device/zelk_nt (root " + root + ")");
        EXPECT_EQ(lines[1], std::string("zelk_nt: stopped (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                "); every pool block came back");
    }
}

TEST(DemoClient, UsageRequestsAndWrongArguments) {
    Output help = RunCommand({ZELK_DEMO_PATH, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.text.rfind("usage: zelk_demo [SECONDS]", 0), 0u) << help.text;
    for (const char* line : {"  1015  counts the processes that hold the device open\n",
                             "  2002  reads from the trace ring\n", "  1032  reads an interface's IPv6 address"})
        EXPECT_NE(help.text.find(line), std::string::npos) << line << "\n" << help.text;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--frob"}, {"ten"}, {"1", "2"}}) {
        std::vector<std::string> cmd = {ZELK_DEMO_PATH};
        cmd.insert(cmd.end(), args.begin(), args.end());
        Output o = RunCommand(cmd);
        EXPECT_EQ(o.code, 2) << CommandText(cmd) << "\n" << o.text;
        EXPECT_NE(o.text.find("zelk_demo --help shows the usage"), std::string::npos) << o.text;
    }
    Output none = RunCommand({"env", "QUENLO_ROOT=/nonexistent/quenlo", ZELK_DEMO_PATH, "0"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.text.find("zelk_demo: the zelk_nt daemon is not running"), std::string::npos) << none.text;
}

// The demo's lines: trace text without its CR, an error only beside a call
// that failed; a request the daemon refuses ends it with the error.
TEST_F(DaemonStart, DemoShowsItsCallsAndEndsAtARefusal) {
    const std::string root = dir_.path() + "/demo";
    Background daemon(Daemon({"--root", root, "--users-group", std::to_string(kNogroup)}), dir_.path() + "/demo.log");
    ASSERT_TRUE(WaitForDevice(root, daemon)) << daemon.Log();
    Output o = RunCommand({"env", "QUENLO_ROOT=" + root, ZELK_DEMO_PATH, "0"});
    EXPECT_EQ(o.code, 0) << o.text;
    EXPECT_EQ(o.text.find('\r'), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("trace ring: NDIS is loaded.\nQuenlo Virtual Winsock Driver."), std::string::npos) << o.text;
    for (const std::string& line : Lines(o.text)) {
        if (line.find("1015 open handles") != std::string::npos) {
            EXPECT_EQ(line.substr(line.size() - 8), "result 1");
        }
        if (line.find("1011 slot 1 into an unmapped address") != std::string::npos) {
            EXPECT_NE(line.find("result -1, error 10014"), std::string::npos) << line;
        }
        // The call after the failed one carries no error of its own.
        if (line.find("0 unserved number") != std::string::npos) {
            EXPECT_EQ(line.find("error"), std::string::npos) << line;
        }
    }
    Output refused = RunCommand(AsNobody({"env", "QUENLO_ROOT=" + root, ZELK_DEMO_PATH, "0"}));
    EXPECT_EQ(refused.code, 1) << refused.text;
    EXPECT_NE(refused.text.find("zelk_demo: request 2002 refused: error 10013"), std::string::npos) << refused.text;
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.Wait(60s).code, 0) << daemon.Log();
}

// The CPU time the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::vector<std::string> f = Split(stat.substr(stat.rfind(')') + 2), ' ');
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

std::size_t OpenDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A connection to the device that sends nothing.
int RawConnection(const std::string& root) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root + "/DosDevices/ZELKNT";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Root's request answered through a client process of its own, within a bound.
std::string RootCount(const std::string& root) {
    Client c(root, {"count"});
    std::string line = c.Line(20s);
    c.Wait();
    return line;
}

// Clients connect through the link, three bytes longer than the device: a
// root is refused, in one line and before anything is made, as soon as
// either would not fit a socket name; one whose link just fits serves.
TEST_F(DaemonStart, ARootTooLongForASocketNameIsRefusedLeavingNothing) {
    const std::string base = dir_.path() + "/";
    const std::size_t link_tail = std::string("/DosDevices/ZELKNT").size();
    struct Case {
        std::size_t link_length;
        bool serves;
    };
    const Case cases[] = {{107, true}, {108, false}, {109, false}, {250, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("link of " + std::to_string(c.link_length) + " bytes");
        const std::string root = base + std::string(c.link_length - link_tail - base.size(), 'r');
        if (c.serves) {
            Background daemon(Daemon({"--root", root}), base + "fits.log");
            ASSERT_TRUE(WaitForDevice(root, daemon)) << daemon.Log();
            EXPECT_EQ(RootCount(root), "1 0") << "a client reaches it through the link";
            kill(daemon.pid(), SIGTERM);
            EXPECT_EQ(daemon.Wait(60s).code, 0) << daemon.Log();
            continue;
        }
        Output o = RunCommand(Daemon({"--root", root}));
        EXPECT_EQ(o.code, 1) << o.text;
        const std::vector<std::string> lines = Lines(o.text);
        ASSERT_EQ(lines.size(), 1u) << o.text;
        EXPECT_EQ(lines[0].rfind("zelk_nt: the root folder " + root + " is too long: its socket ", 0), 0u) << o.text;
        EXPECT_NE(lines[0].find("more than a socket name holds (107): choose a shorter root folder"),
                  std::string::npos)
            << o.text;
        EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is made";
    }
}

// One user opening connections without end gets a clear refusal at the
// limit, through the client library, while root is still served.
TEST_F(DaemonStart, OneUsersConnectionsAreLimitedAndRootIsStillServed) {
    const std::string root = dir_.path() + "/limit";
    Background daemon(Daemon({"--root", root, "--users-group", std::to_string(kNogroup)}), dir_.path() + "/limit.log");
    ASSERT_TRUE(WaitForDevice(root, daemon)) << daemon.Log();

    int report[2], hold[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(hold[1]);
        setenv("QUENLO_ROOT", root.c_str(), 1);
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(3);
        // The process's own handle and this thread's request connection: two.
        const bool first = wsock32::SockIo(1015).result >= 1;
        std::vector<std::unique_ptr<wsock32::Device>> open;
        std::string why;
        while (open.size() < nt::kConnectionsPerUser + 64) {
            auto d = wsock32::Device::Open(&why);
            if (!d) break;
            open.push_back(std::move(d));
        }
        // A new thread's request connection is refused; the process's
        // handle stays, and this thread's calls go on.
        wsock32::Result r{};
        std::string thread_why;
        std::thread([&] {
            r = wsock32::SockIo(1015);
            thread_why = wsock32::LastTransportError();
        }).join();
        const wsock32::Result again = wsock32::SockIo(1015);
        std::string line = std::to_string(first) + " " + std::to_string(open.size()) + "|" + why + "|" +
                           std::to_string(r.result) + " " + std::to_string(r.error) + "|" + thread_why + "|" +
                           std::to_string(again.result) + " " + std::to_string(again.error) + "\n";
        ssize_t w = write(report[1], line.data(), line.size());
        (void)w;
        // Holds its connections until the test ends its pipe (or 60 s pass).
        pollfd p{hold[0], POLLIN, 0};
        poll(&p, 1, 60000);
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    LineReader reader(report[0]);
    std::string line;
    ASSERT_TRUE(reader.Next(line, 120s)) << daemon.Log();
    const std::vector<std::string> f = Split(line, '|');
    ASSERT_EQ(f.size(), 5u) << line;
    EXPECT_EQ(f[0], "1 " + std::to_string(nt::kConnectionsPerUser - 2)) << "handles opened up to the limit";
    EXPECT_NE(f[1].find("refused the connection: this user holds as many connections as it allows"), std::string::npos)
        << f[1];
    EXPECT_EQ(f[2], "-1 " + std::to_string(wsock32::WSAEPROCLIM));
    EXPECT_NE(f[3].find("refused the connection"), std::string::npos) << f[3];
    // The process's handle and the opened ones: one fewer than the limit.
    EXPECT_EQ(f[4], std::to_string(nt::kConnectionsPerUser - 1) + " 0");

    // Root is not limited, and is answered while the other user holds the limit.
    EXPECT_EQ(RootCount(root), std::to_string(nt::kConnectionsPerUser) + " 0");
    close(hold[1]);
    Exit ce = WaitExit(child, 60s);
    EXPECT_TRUE(ce.exited && ce.code == 0);
    // Its connections are gone with it (the daemon takes their ends in its
    // own time); the user may open again.
    std::string count = RootCount(root);
    for (int i = 0; i < 1000 && count != "1 0"; ++i) {
        std::this_thread::sleep_for(10ms);
        count = RootCount(root);
    }
    EXPECT_EQ(count, "1 0");

    kill(daemon.pid(), SIGTERM);
    Exit e = daemon.Wait(60s);
    EXPECT_TRUE(e.exited && e.code == 0) << daemon.Log();
}

// At its descriptor limit the daemon waits for a connection to end instead of
// retrying accept at once, and serves again when descriptors come back.
TEST_F(DaemonStart, AtTheDescriptorLimitAcceptBacksOff) {
    const std::string root = dir_.path() + "/fds";
    // A hard limit it cannot raise.
    Background daemon({"prlimit", "--nofile=64:64", ZELK_NT_PATH, "--root", root}, dir_.path() + "/fds.log");
    ASSERT_TRUE(WaitForDevice(root, daemon)) << daemon.Log();
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        int fd = RawConnection(root);
        ASSERT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
    }
    // The daemon has taken every descriptor it may.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (OpenDescriptors(daemon.pid()) < 64 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(OpenDescriptors(daemon.pid()), 64u);
    // Over a second of waiting at the limit a spinning loop burns the whole
    // second; backing off uses next to nothing.
    const long before = CpuTicks(daemon.pid());
    std::this_thread::sleep_for(1s);
    const long used = CpuTicks(daemon.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU time in one second at the limit";
    for (int fd : fds) close(fd);
    EXPECT_EQ(RootCount(root), "1 0");
    kill(daemon.pid(), SIGTERM);
    Exit e = daemon.Wait(60s);
    EXPECT_TRUE(e.exited && e.code == 0) << daemon.Log();
}

}  // namespace
