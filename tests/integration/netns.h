// Helpers for tests with the Linux kernel as the stack's peer: bounded
// command runs, network namespaces of the test's own, programs in the
// background (tshark, servers), and a fixture that starts the daemon inside a
// namespace with a TAP device as its Ethernet adapter.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/daemon.h"
#include "tests/integration/process.h"
#include "tests/needs_root.h"
#include "winsock/device.h"
#include "winsock/winsock.h"

namespace quenlo_test {

using namespace std::chrono_literals;

// The SHA-256 of a file, in hex.
inline std::string Sha256(const std::string& path) {
    Output o = RunCommand({"sha256sum", path});
    return o.code == 0 ? o.text.substr(0, o.text.find(' ')) : "sha256sum failed: " + o.text;
}

inline std::string MacText(const std::uint8_t mac[6]) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// A network namespace of this test, removed at the end (with any TAP device
// in it). `tap`, when given, is a persistent TAP device made inside it. The
// first one of a test process also removes those of killed test processes.
class Netns {
public:
    static constexpr const char* kPrefix = "quenlo-t-";

    explicit Netns(const std::string& tap = "") {
        static const bool swept = RemoveStale();
        (void)swept;
        static int counter = 0;
        name_ = OwnedName(kPrefix) + std::to_string(++counter);
        std::vector<std::vector<std::string>> cmds = {
            {"ip", "netns", "add", name_},
            {"ip", "-n", name_, "link", "set", "lo", "up"},
        };
        if (!tap.empty()) cmds.push_back({"ip", "-n", name_, "tuntap", "add", "dev", tap, "mode", "tap"});
        for (const auto& cmd : cmds) {
            Output o = RunCommand(cmd);
            if (o.code != 0) {
                why_ = CommandText(cmd) + "\n" + o.text;
                return;
            }
        }
        ok_ = true;
    }
    ~Netns() { RunCommand({"ip", "netns", "del", name_}); }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    // `ip netns list` prints "NAME" or "NAME (id: N)" per line.
    static bool RemoveStale() {
        Output o = RunCommand({"ip", "netns", "list"});
        for (const std::string& line : Split(o.text, '\n')) {
            const std::string name = line.substr(0, line.find(' '));
            if (Stale(name, kPrefix)) RunCommand({"ip", "netns", "del", name});
        }
        return true;
    }

    const std::string& name() const { return name_; }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    // The command line that runs args inside this namespace.
    std::vector<std::string> In(std::vector<std::string> args) const { return InNetns(name_, std::move(args)); }

private:
    std::string name_;
    bool ok_ = false;
    std::string why_;
};

// A program running in the background with its output in a file; stopped
// with SIGINT.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::string& log) : log_(log) {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) dup2(null_fd, 0);
            ExecArgs(args);
        }
    }
    ~Background() { KillAndReap(pid_); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // True once its output holds `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ReadFile(log_).find(text) != std::string::npos) return true;
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = ExitOf(status);
                pid_ = -1;
                return ReadFile(log_).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // tshark then writes out what it has captured.
    Exit Interrupt() {
        if (pid_ <= 0) return {};
        kill(pid_, SIGINT);
        Exit e = WaitExit(pid_, 30s);
        pid_ = -1;
        return e;
    }
    // Waits for it to end by itself.
    Exit Wait(std::chrono::milliseconds limit = 60s) {
        if (pid_ <= 0) return {};
        Exit e = WaitExit(pid_, limit);
        pid_ = -1;
        return e;
    }
    std::string Log() const { return ReadFile(log_); }
    pid_t pid() const { return pid_; }
    // How it ended when WaitFor found it gone.
    Exit Ended() const { return ended_; }

private:
    std::string log_;
    pid_t pid_ = -1;
    Exit ended_;
};

// tshark's dissection of a capture file: one line per frame (of those the
// display filter keeps), the fields separated by '|'.
inline Output TsharkFields(const std::string& pcap, const std::vector<std::string>& fields,
                           const std::string& display_filter = "") {
    std::vector<std::string> cmd = {"tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=|"};
    if (!display_filter.empty()) {
        cmd.push_back("-Y");
        cmd.push_back(display_filter);
    }
    for (const auto& f : fields) {
        cmd.push_back("-e");
        cmd.push_back(f);
    }
    return RunCommand(cmd, 120s);
}

// The frames of such a dissection, each a map from field name to value. A
// line of fewer than `least` values is one of tshark's own remarks; missing
// trailing values are empty.
inline std::vector<std::map<std::string, std::string>> FieldRows(const std::string& text,
                                                                 const std::vector<std::string>& fields,
                                                                 std::size_t least) {
    std::vector<std::map<std::string, std::string>> frames;
    for (const std::string& line : Split(text, '\n')) {
        std::vector<std::string> values = Split(line, '|');
        if (values.size() < least) continue;
        values.resize(fields.size());
        std::map<std::string, std::string> f;
        for (std::size_t i = 0; i < fields.size(); ++i) f[fields[i]] = values[i];
        frames.push_back(f);
    }
    return frames;
}

// The frames of a capture that the display filter keeps, one vector of the
// fields' values per frame. A last field of its own follows the asked ones:
// tshark's remarks on standard error may end up behind it, and a line without
// it whole is not a frame.
inline std::vector<std::vector<std::string>> FieldLists(const std::string& pcap, const std::vector<std::string>& fields,
                                                        const std::string& display_filter) {
    std::vector<std::string> with_number = fields;
    with_number.push_back("frame.number");
    Output o = TsharkFields(pcap, with_number, display_filter);
    EXPECT_EQ(o.code, 0) << o.text;
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : Split(o.text, '\n')) {
        std::vector<std::string> f = Split(line, '|');
        if (f.size() != fields.size() + 1) continue;
        f.pop_back();
        out.push_back(f);
    }
    return out;
}

// A tshark capture on an interface of a namespace, written to a file, with a
// summary line per frame in its log; the exchange to capture runs once it has
// started and shown a mark.
class Capture {
public:
    Capture(const Netns& ns, const std::string& dev, const std::string& filter, const std::string& pcap)
        : pcap_(pcap),
          tshark_(ns.In({"tshark", "-n", "-l", "-P", "-i", dev, "-f", filter, "-a", "duration:300", "-w", pcap}),
                  pcap + ".log") {}
    bool Started() { return tshark_.WaitFor("Capturing on"); }
    // tshark reports capturing a moment before it does: a frame its filter
    // keeps is sent until its summary shows `shows` (at most 30 tries), and
    // from then on the capture surely takes in what follows.
    bool Mark(const std::function<void()>& send, const std::string& shows) {
        for (int i = 0; i < 30; ++i) {
            send();
            if (tshark_.WaitFor(shows, 1s)) return true;
        }
        return false;
    }
    // Stops the capture and dissects it: one line per frame, the fields
    // separated by '|'.
    Output Fields(const std::vector<std::string>& fields, const std::string& display_filter = "") {
        tshark_.Interrupt();
        return TsharkFields(pcap_, fields, display_filter);
    }
    std::string Log() const { return tshark_.Log(); }
    const std::string& path() const { return pcap_; }

private:
    std::string pcap_;
    Background tshark_;
};

// Starts a daemon on `root` inside the namespace (through the wrapper that
// ZELK_NT_PATH names) and this process's Winsock against it.
inline void StartDaemonInNetns(const TempRoot& root, const Netns& ns, std::unique_ptr<Daemon>& daemon) {
    setenv("QUENLO_ROOT", root.path().c_str(), 1);
    setenv("QUENLO_TEST_NETNS", ns.name().c_str(), 1);
    wsock32::CloseProcessDevice();
    daemon = std::make_unique<Daemon>(root.path());
    ASSERT_TRUE(daemon->Start()) << daemon->ErrorText();
    wsock32::WSADATA data;
    ASSERT_EQ(wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data), 0);
}

// The daemon inside a namespace of the test's own, with the namespace's TAP
// device opened as an Ethernet adapter (kind 1) holding the stack's address;
// Linux holds the other address on the same /24. The daemon is started
// through the zelk_nt_in_netns wrapper (ZELK_NT_PATH), which reads the
// namespace's name from QUENLO_TEST_NETNS.
class TapPeerTest : public ::testing::Test {
protected:
    static constexpr const char* kTap = "quenlo0";
    static constexpr const char* kLinux = "192.0.2.1";
    static constexpr const char* kStack = "192.0.2.2";

    void SetUp() override {
        QUENLO_REQUIRE(MissingPrerequisite());
        ns_ = std::make_unique<Netns>(kTap);
        ASSERT_TRUE(ns_->ok()) << ns_->why();
        ASSERT_NO_FATAL_FAILURE(
            Must({"ip", "-n", ns_->name(), "addr", "add", std::string(kLinux) + "/24", "dev", kTap}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "link", "set", kTap, "up"}));
        linux_mac_ = LinuxMac();
        ASSERT_EQ(linux_mac_.size(), 17u);

        ASSERT_NO_FATAL_FAILURE(StartDaemonInNetns(root_, *ns_, daemon_));

        std::uint8_t name[256] = {static_cast<std::uint8_t>(std::strlen(kTap))};
        std::memcpy(name + 1, kTap, name[0]);
        slot_ = wsock32::SockIo(1016, Addr(name), 1, 32).result;
        ASSERT_GE(slot_, 1) << Trace();
        ASSERT_EQ(wsock32::SockIo(1005, static_cast<std::uint64_t>(slot_), inet_addr(kStack),
                                  inet_addr("255.255.255.0"), 0, 1500).result, 0);
        std::uint8_t mac[6] = {};
        ASSERT_EQ(wsock32::SockIo(1008, static_cast<std::uint64_t>(slot_), Addr(mac)).result, 0);
        stack_mac_ = MacText(mac);
    }

    void TearDown() override {
        if (daemon_ && daemon_->pid() > 0) {
            if (HasFailure()) printf("--- trace ring:\n%s\n", Trace().c_str());
            wsock32::WSACleanup();
            wsock32::CloseProcessDevice();
            Exit e = daemon_->Stop();
            EXPECT_TRUE(e.exited) << "signal " << e.signal;
            // Non-zero: pool blocks of the stack did not come back.
            EXPECT_EQ(e.code, 0) << daemon_->ErrorText();
        }
        wsock32::CloseProcessDevice();
        ns_.reset();
        unsetenv("QUENLO_TEST_NETNS");
    }

    static std::string MissingPrerequisite() {
        if (geteuid() != 0) return "needs root for network namespaces and TAP devices";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
        if (access("/bin/ping", X_OK) != 0) return "needs /bin/ping (iputils-ping)";
        if (RunCommand({"ip", "-V"}).code != 0) return "needs ip (iproute2)";
        if (RunCommand({"tshark", "-v"}).code != 0) return "needs tshark";
        if (RunCommand({"/usr/bin/python3", "-c", "import scapy.all"}).code != 0)
            return "needs /usr/bin/python3 with scapy (python3-scapy)";
        return "";
    }

    static std::uint64_t Addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

    static void Must(const std::vector<std::string>& args) {
        Output o = RunCommand(args);
        ASSERT_EQ(o.code, 0) << CommandText(args) << "\n" << o.text;
    }

    Output InNs(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) const {
        return RunCommand(ns_->In(args), limit);
    }

    // A capture of the TAP device has surely begun, and has taken in all
    // before, once it shows Linux asking for `nobody`, an address nobody has
    // (tshark reports capturing a moment before it does).
    bool MarkArp(Background& capture, const std::string& nobody) const {
        for (int i = 0; i < 30; ++i) {
            InNs({"/bin/ping", "-n", "-c", "1", "-W", "1", nobody}, 10s);
            if (capture.WaitFor("Who has " + nobody + "?", 1s)) return true;
        }
        return false;
    }

    // Marks to a multicast group nobody joined, which need no neighbour
    // discovery and teach the stack nothing: for a capture that keeps IPv6 a
    // UDP datagram (the stack answers no echo in it), for one that keeps only
    // ICMPv6 a ping.
    bool MarkIpv6(Capture& capture) const {
        return capture.Mark(
            [this] {
                Python(std::string("import socket\ns = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                                   "s.sendto(b'mark', socket.getaddrinfo('ff02::99%") + kTap +
                           "', 9, socket.AF_INET6, socket.SOCK_DGRAM)[0][4])\n",
                       10s);
            },
            "ff02::99");
    }
    bool MarkIcmpv6(Capture& capture) const {
        return capture.Mark(
            [this] { InNs({"/bin/ping", "-6", "-n", "-c", "1", "-W", "1", std::string("ff02::99%") + kTap}, 10s); },
            "ff02::99");
    }
    // A mark for a capture that keeps IPv4 fragments: Linux sends the stack a
    // datagram in fragments, to a port nobody listens on.
    bool MarkFragments(Capture& capture) const {
        return capture.Mark(
            [this] {
                Python(std::string("import socket\nsocket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'm' * 3000, ('") +
                           kStack + "', 9))\n",
                       10s);
            },
            "Fragmented IP protocol");
    }

    // Gives Linux `address`/64 on the TAP device (without duplicate-address
    // detection) and waits until its link-local address has settled.
    void AddLinuxIpv6(const std::string& address) const {
        ASSERT_NO_FATAL_FAILURE(
            Must({"ip", "-n", ns_->name(), "-6", "addr", "add", address + "/64", "dev", kTap, "nodad"}));
        ASSERT_TRUE(LinuxIpv6Settled()) << InNs({"ip", "-6", "addr", "show", "dev", kTap}).text;
    }

    // A python3 program of Linux's side with its arguments, in the background
    // in the namespace; its output in a log of the root folder.
    std::unique_ptr<Background> PythonPeer(const char* program, const std::vector<std::string>& args) const {
        static int n = 0;
        std::vector<std::string> cmd = {"/usr/bin/python3", "-c", program};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return std::make_unique<Background>(ns_->In(cmd), root_.path() + "/peer" + std::to_string(++n) + ".log");
    }

    // A file of the root folder holding `data`; its path.
    std::string DataFile(const std::string& name, const std::string& data) const {
        std::string path = root_.path() + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        return path;
    }

    // Linux's IPv6 link-local address on the TAP device has left its
    // duplicate-address detection.
    bool LinuxIpv6Settled() const {
        for (int i = 0; i < 100; ++i) {
            Output o = InNs({"ip", "-6", "addr", "show", "dev", kTap});
            if (o.code == 0 && o.text.find("fe80::") != std::string::npos && o.text.find("tentative") == std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // ip netns exec mounts the namespace's own /sys.
    std::string LinuxMac() const {
        Output o = InNs({"cat", "/sys/class/net/" + std::string(kTap) + "/address"});
        std::string text = o.code == 0 ? o.text : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    // Everything the stack's trace ring holds now (request 2002).
    static std::string Trace() {
        std::string text;
        char chunk[255];
        for (int i = 0; i < 1000; ++i) {
            auto r = wsock32::SockIo(2002, Addr(chunk), sizeof chunk);
            if (r.result <= 0) break;
            text.append(chunk, static_cast<std::size_t>(r.result));
        }
        return text;
    }

    // A python3 script with scapy, run inside the namespace; its output.
    Output Scapy(const std::string& body) const {
        std::string script =
            "import logging\n"
            "logging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
            "from scapy.all import *\n"
            "conf.verb = 0\n"
            "IFACE = '" + std::string(kTap) + "'\n" + body;
        return InNs({"/usr/bin/python3", "-c", script}, 120s);
    }

    // A plain python3 script run inside the namespace (Linux's own sockets).
    Output Python(const std::string& script, std::chrono::milliseconds limit = 120s) const {
        return InNs({"/usr/bin/python3", "-c", script}, limit);
    }

    TempRoot root_;
    std::unique_ptr<Netns> ns_;
    std::unique_ptr<Daemon> daemon_;
    int slot_ = -1;
    std::string linux_mac_;
    std::string stack_mac_;
};

}  // namespace quenlo_test
