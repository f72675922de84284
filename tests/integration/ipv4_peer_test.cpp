// The Linux kernel as a real IPv4 peer of the stack: tun_bridge joins TUN
// devices in network namespaces of the test's own to user-mode interfaces of
// a daemon, and Linux pings the stack and forwards through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/netns.h"
#include "tests/needs_root.h"
#include "winsock/device.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

// A tun_bridge process in a namespace; its standard error goes to a log file.
class Bridge {
public:
    Bridge(const Netns& ns, const std::string& log, std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        args.insert(args.begin(), {TUN_BRIDGE_PATH, "--trace"});
        std::vector<std::string> argv_s = ns.In(args);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, 2);
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& s : argv_s) argv.push_back(s.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());  // ip netns exec runs the bridge in its own process
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Bridge() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            WaitExit(pid_, 10s);
        }
        if (out_ >= 0) close(out_);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // True once it has printed "ready" (its links are set up).
    bool WaitReady(std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string buffer;
        while (out_ >= 0) {
            if (buffer.find("ready\n") != std::string::npos) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{out_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }
    // Ends its standard input, which stops it, and waits for it.
    Exit Stop() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        Exit e = WaitExit(pid_, 30s);
        pid_ = -1;
        return e;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// One run of ping and what its output must and must not hold.
struct PingCase {
    const char* what;
    std::vector<std::string> args;  // after "ping"
    int code;                       // ping's exit status
    std::vector<std::string> expect;
};

// Signs of a reply that came back damaged, in iputils' words.
const char* const kDamage[] = {"wrong data byte", "DUP!", "BAD CHECKSUM", "truncated"};

class Ipv4Peer : public ::testing::Test {
protected:
    void SetUp() override {
        QUENLO_REQUIRE(MissingPrerequisite());
        setenv("QUENLO_ROOT", root_.path().c_str(), 1);
        wsock32::CloseProcessDevice();
        daemon_ = std::make_unique<Daemon>(root_.path());
        ASSERT_TRUE(daemon_->Start()) << daemon_->ErrorText();
    }
    void TearDown() override {
        if (bridge_ && bridge_->running()) StopBridge();
        bridge_.reset();
        wsock32::CloseProcessDevice();
        if (daemon_) daemon_->StopCleanly();
        if (HasFailure()) {
            std::string log = ReadFile(BridgeLog());
            if (!log.empty()) printf("--- tun_bridge trace:\n%s", log.c_str());
            if (daemon_) printf("--- zelk_nt:\n%s", daemon_->ErrorText().c_str());
        }
    }

    static std::string MissingPrerequisite() {
        if (std::string why = MissingNetnsTools("TUN"); !why.empty()) return why;
        if (access("/usr/bin/python3", X_OK) != 0) return "needs /usr/bin/python3";
        return "";
    }

    std::string BridgeLog() const { return root_.path() + "/tun_bridge.err"; }

    Netns& AddNamespace() {
        namespaces_.push_back(std::make_unique<Netns>());
        return *namespaces_.back();
    }

    void StartBridge(const Netns& ns, std::vector<std::string> links) {
        bridge_ = std::make_unique<Bridge>(ns, BridgeLog(), std::move(links));
        ASSERT_TRUE(bridge_->WaitReady()) << ReadFile(BridgeLog()) << daemon_->ErrorText();
    }

    // Stops the bridge; it must end cleanly and leave no interface in the stack.
    void StopBridge() {
        Exit e = bridge_->Stop();
        EXPECT_TRUE(e.exited) << "signal " << e.signal;
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(wsock32::SockIo(1041).result, 0) << "interfaces left in the stack";
    }

    // Gives the Linux end of a TUN device its address, brings it up and adds routes through it.
    static void LinuxSide(const Netns& ns, const std::string& dev, const std::string& address,
                          const std::vector<std::string>& routes = {}) {
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns.name(), "addr", "add", address, "dev", dev}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns.name(), "link", "set", dev, "up"}));
        for (const auto& r : routes)
            ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns.name(), "route", "add", r, "dev", dev}));
    }

    static void Ping(const Netns& ns, const PingCase& c) {
        std::vector<std::string> args = {"/bin/ping", "-n"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> cmd = ns.In(args);
        Output o = RunCommand(cmd, 60s);
        std::string problems;
        if (o.code != c.code)
            problems += "exit status " + std::to_string(o.code) + ", not " + std::to_string(c.code) + "\n";
        for (const auto& e : c.expect)
            if (o.text.find(e) == std::string::npos) problems += "missing \"" + e + "\"\n";
        for (const char* d : kDamage)
            if (o.text.find(d) != std::string::npos) problems += "damaged reply: \"" + std::string(d) + "\"\n";
        EXPECT_TRUE(problems.empty()) << c.what << ":\n" << problems << CommandText(cmd) << "\n" << o.text;
    }

    // The stack's slot of the interface of that name, or -1.
    static int SlotOf(const std::string& name) {
        int highest = wsock32::SockIo(1041).result;
        for (int slot = 1; slot <= highest; ++slot) {
            std::int32_t kind = 0;
            std::uint8_t text[256] = {};
            auto r = wsock32::SockIo(1018, static_cast<std::uint64_t>(slot),
                                     reinterpret_cast<std::uint64_t>(&kind),
                                     reinterpret_cast<std::uint64_t>(text));
            if (r.result == 0 && std::string(reinterpret_cast<char*>(text + 1), text[0]) == name)
                return slot;
        }
        return -1;
    }

    TempRoot root_;
    std::unique_ptr<Daemon> daemon_;
    std::vector<std::unique_ptr<Netns>> namespaces_;
    std::unique_ptr<Bridge> bridge_;  // stops before the namespaces go
};

TEST_F(Ipv4Peer, LinuxPingsTheStackWholeAndInFragments) {
    Netns& ns = AddNamespace();
    ASSERT_TRUE(ns.ok()) << ns.why();
    ASSERT_NO_FATAL_FAILURE(StartBridge(ns, {"tq0:192.0.2.2/24"}));
    ASSERT_NO_FATAL_FAILURE(LinuxSide(ns, "tq0", "192.0.2.1/24"));

    // The stack answers with time to live 255 and its own address as the source.
    // The TUN MTU is 1500, so 4000 and 8000 bytes travel as fragments both ways;
    // 8184 is the largest datagram the stack takes (8192 data bytes), and one
    // byte more is dropped without harm to what follows.
    const PingCase cases[] = {
        {"plain echo", {"-c", "3", "-W", "2", "192.0.2.2"}, 0,
         {"3 packets transmitted, 3 received", "64 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
        {"4000 bytes, three fragments", {"-c", "3", "-W", "2", "-s", "4000", "192.0.2.2"}, 0,
         {"3 packets transmitted, 3 received", "4008 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
        {"8000 bytes, six fragments", {"-c", "3", "-W", "2", "-s", "8000", "192.0.2.2"}, 0,
         {"3 packets transmitted, 3 received", "8008 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
        {"largest datagram", {"-c", "2", "-W", "2", "-s", "8184", "192.0.2.2"}, 0,
         {"2 packets transmitted, 2 received", "8192 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
        {"one byte too many", {"-c", "1", "-W", "2", "-s", "8185", "192.0.2.2"}, 1,
         {"1 packets transmitted, 0 received"}},
        {"time to live 1 still reaches the stack", {"-c", "3", "-W", "2", "-t", "1", "192.0.2.2"}, 0,
         {"3 packets transmitted, 3 received", "64 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
    };
    for (const PingCase& c : cases) Ping(ns, c);
}

TEST_F(Ipv4Peer, TimeToLiveZeroForTheStackIsAnsweredWithTimeExceeded) {
    Netns& ns = AddNamespace();
    ASSERT_TRUE(ns.ok()) << ns.why();
    // The bridge lowers every time to live by one: Linux cannot send 0 itself.
    ASSERT_NO_FATAL_FAILURE(StartBridge(ns, {"--ttl-test", "tq0:192.0.2.2/24"}));
    ASSERT_NO_FATAL_FAILURE(LinuxSide(ns, "tq0", "192.0.2.1/24"));
    const PingCase cases[] = {
        {"arrives with 0", {"-c", "1", "-W", "2", "-t", "1", "192.0.2.2"}, 1,
         {"From 192.0.2.2 icmp_seq=1 Time to live exceeded"}},
        {"arrives with 1", {"-c", "1", "-W", "2", "-t", "2", "192.0.2.2"}, 0,
         {"1 packets transmitted, 1 received", "64 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
    };
    for (const PingCase& c : cases) Ping(ns, c);
}

// ns1 192.0.2.1 <-> stack 192.0.2.2 | stack 198.51.100.2 <-> ns2 198.51.100.1 (and 203.0.113.1).
TEST_F(Ipv4Peer, ForwardsBetweenTwoNamespaces) {
    Netns& ns1 = AddNamespace();
    Netns& ns2 = AddNamespace();
    ASSERT_TRUE(ns1.ok()) << ns1.why();
    ASSERT_TRUE(ns2.ok()) << ns2.why();
    // One bridge serves both links; the second TUN device then moves to ns2
    // (its descriptor keeps working). The first interface added is the
    // stack's default one, whose address its ICMP errors carry.
    ASSERT_NO_FATAL_FAILURE(StartBridge(ns1, {"tq1:192.0.2.2/24:forward", "tq2:198.51.100.2/24:forward"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns1.name(), "link", "set", "tq2", "netns", ns2.name()}));
    ASSERT_NO_FATAL_FAILURE(LinuxSide(ns1, "tq1", "192.0.2.1/24", {"198.51.100.0/24", "203.0.113.0/24"}));
    ASSERT_NO_FATAL_FAILURE(LinuxSide(ns2, "tq2", "198.51.100.1/24", {"192.0.2.0/24"}));
    // 203.0.113.0/24 lies behind ns2: the stack reaches it through a route via 198.51.100.1.
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns2.name(), "addr", "add", "203.0.113.1/32", "dev", "lo"}));
    int slot2 = SlotOf("tq2");
    ASSERT_GT(slot2, 0);
    EXPECT_GT(wsock32::SockIo(1035, inet_addr("203.0.113.0"), inet_addr("255.255.255.0"),
                              inet_addr("198.51.100.1"), static_cast<std::uint64_t>(slot2)).result, 0);

    // Linux answers with time to live 64; one hop through the stack leaves 63.
    const PingCase from_ns1[] = {
        {"through the stack", {"-c", "3", "-W", "2", "198.51.100.1"}, 0,
         {"3 packets transmitted, 3 received", "64 bytes from 198.51.100.1: icmp_seq=1 ttl=63 "}},
        {"fragments through the stack", {"-c", "3", "-W", "2", "-s", "4000", "198.51.100.1"}, 0,
         {"3 packets transmitted, 3 received", "4008 bytes from 198.51.100.1: icmp_seq=1 ttl=63 "}},
        {"time to live 2 leaves the stack with 1", {"-c", "1", "-W", "2", "-t", "2", "198.51.100.1"}, 0,
         {"1 packets transmitted, 1 received", "64 bytes from 198.51.100.1: icmp_seq=1 ttl=63 "}},
        {"through a route of the stack", {"-c", "3", "-W", "2", "203.0.113.1"}, 0,
         {"3 packets transmitted, 3 received", "64 bytes from 203.0.113.1: icmp_seq=1 ttl=63 "}},
        {"time to live 1 expires in the stack", {"-c", "1", "-W", "2", "-t", "1", "198.51.100.1"}, 1,
         {"From 192.0.2.2 icmp_seq=1 Time to live exceeded"}},
    };
    for (const PingCase& c : from_ns1) Ping(ns1, c);
    Ping(ns2, {"the other way", {"-c", "3", "-W", "2", "192.0.2.1"}, 0,
               {"3 packets transmitted, 3 received", "64 bytes from 192.0.2.1: icmp_seq=1 ttl=63 "}});

    // A datagram to a closed port of ns2: Linux there answers with port
    // unreachable, and the stack forwards that back to the sender's socket.
    const char* script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.settimeout(2)\n"
        "s.connect(('198.51.100.1', 33434))\n"
        "for _ in range(3):\n"
        "    try:\n"
        "        s.send(b'quenlo')\n"
        "        s.recv(64)\n"
        "    except ConnectionRefusedError:\n"
        "        print('ECONNREFUSED')\n"
        "        sys.exit(0)\n"
        "    except socket.timeout:\n"
        "        pass\n"
        "print('no answer')\n"
        "sys.exit(1)\n";
    std::vector<std::string> cmd = ns1.In({"/usr/bin/python3", "-c", script});
    Output udp = RunCommand(cmd, 30s);
    EXPECT_EQ(udp.code, 0) << CommandText(cmd) << "\n" << udp.text;
    EXPECT_NE(udp.text.find("ECONNREFUSED"), std::string::npos) << udp.text;
}

}  // namespace
