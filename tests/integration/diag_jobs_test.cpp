// The manager's diagnostic jobs through the stack against Linux: ping and
// trace route over IPv4 and IPv6 (two hops through a Linux router, then
// "Port unreachable"), DNS queries and a zone transfer to nsd, and stops at
// every stage of every job.
//
//   stack 192.0.2.2 / 2001:db8:1::2 -- TAP -- Linux 192.0.2.1 / 2001:db8:1::1
//     (router, and nsd on 192.0.2.1) -- veth -- host 198.51.100.2 / 2001:db8:2::2
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager/tcputils.h"
#include "tests/integration/ipv6_helpers.h"
#include "tests/integration/netns.h"
#include "tests/integration/nsd_config.h"
#include "tests/unit/manager/util_capture.h"
#include "winsock/extensions.h"
#include "winsock/resolver.h"

namespace {

using namespace quenlo_test;
using tcputils::TUtilJob;

constexpr const char* kRouterFar = "198.51.100.1";
constexpr const char* kFar = "198.51.100.2";
constexpr const char* kFar6 = "2001:db8:2::2";
constexpr const char* kRouterFar6 = "2001:db8:2::1";
constexpr const char* kSilent = "192.0.2.3";  // takes DNS queries and never answers
constexpr const char* kStackId6 = "2001:db8:1::2";
constexpr std::uint8_t kStackEui[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x53, 0x02};

std::string ZoneText(int hosts) {
    std::string z =
        "$ORIGIN example.org.\n$TTL 3600\n"
        "@     IN SOA   ns1.example.org. hostmaster.example.org. ( 2026121901 7200 900 1209600 300 )\n"
        "@     IN NS    ns1\n"
        "ns1   IN A     192.0.2.1\n"
        "www   IN A     192.0.2.80\n"
        "www   IN AAAA  2001:db8::80\n"
        "@     IN MX    10 www\n";
    // Long TXT texts keep the names from compressing the messages small.
    for (int i = 0; i < hosts; ++i) {
        z += "host" + std::to_string(i) + " IN TXT \"" + std::string(40, static_cast<char>('a' + i % 26)) + "\"\n";
    }
    return z;
}

const char* const kReverseZone =
    "$ORIGIN 2.0.192.in-addr.arpa.\n$TTL 3600\n"
    "@   IN SOA ns1.example.org. hostmaster.example.org. ( 1 7200 900 1209600 300 )\n"
    "@   IN NS  ns1.example.org.\n"
    "80  IN PTR www.example.org.\n";

// A zone whose transfer fits one message: the closing SOA is a later answer
// of the first message.
const char* const kSmallZone =
    "$ORIGIN small.example.\n$TTL 60\n"
    "@   IN SOA ns1 hostmaster ( 7 7200 900 1209600 300 )\n"
    "@   IN NS  ns1\n"
    "ns1 IN A   192.0.2.1\n";

constexpr int kZoneHosts = 400;

// A question line as the query job prints it (class IN).
std::string Question(const std::string& name, const std::string& type) {
    std::string n = name + ".", t = type;
    n.resize(std::max<std::size_t>(n.size(), 30), ' ');
    t.resize(6, ' ');
    return ";;  " + n + t + "      1";
}

class DiagPeer : public TapPeerTest {
protected:
    void SetUp() override {
        setenv("QUENLO_HOME", (root_.path() + "/home").c_str(), 1);
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (RunCommand({"nsd", "-v"}).code != 0) {
            if (InCi()) FAIL() << "needs nsd";
            GTEST_SKIP() << "needs nsd";
        }
        const std::string& ns = ns_->name();
        // The far host behind Linux, which routes between the two.
        far_ = std::make_unique<Netns>();
        ASSERT_TRUE(far_->ok()) << far_->why();
        const std::string& fn = far_->name();
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "link", "add", "r0", "type", "veth", "peer", "name", "r1", "netns", fn}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "addr", "add", std::string(kRouterFar) + "/24", "dev", "r0"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "-6", "addr", "add", std::string(kRouterFar6) + "/64", "dev", "r0", "nodad"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "link", "set", "r0", "up"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", fn, "addr", "add", std::string(kFar) + "/24", "dev", "r1"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", fn, "-6", "addr", "add", std::string(kFar6) + "/64", "dev", "r1", "nodad"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", fn, "link", "set", "r1", "up"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", fn, "route", "add", "default", "via", kRouterFar}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", fn, "-6", "route", "add", "default", "via", kRouterFar6}));
        for (const std::string& n : {ns, fn}) {
            for (const char* s : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1", "net.ipv4.icmp_ratelimit=0",
                                  "net.ipv6.icmp.ratelimit=0"})
                ASSERT_NO_FATAL_FAILURE(Must({"ip", "netns", "exec", n, "sysctl", "-q", "-w", s}));
        }
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "addr", "add", std::string(kSilent) + "/24", "dev", kTap}));

        // The stack: a route to the far network through Linux, both versions.
        ASSERT_GT(wsock32::SockIo(1035, inet_addr("198.51.100.0"), inet_addr("255.255.255.0"), inet_addr(kLinux),
                                  static_cast<std::uint64_t>(slot_))
                      .result,
                  0);
        ASSERT_NO_FATAL_FAILURE(AddLinuxIpv6("2001:db8:1::1"));
        ASSERT_EQ(wsock32::SockIo(1044, static_cast<std::uint64_t>(slot_), Addr(kStackEui)).result, 0);
        auto address = A6(kStackId6), none = A6("::"), prefix = A6("2001:db8:2::"), gateway = A6("2001:db8:1::1");
        ASSERT_EQ(wsock32::SockIo(1033, static_cast<std::uint64_t>(slot_), Addr(address.data()), 64, Addr(none.data()), 0)
                      .result,
                  0);
        ASSERT_GE(wsock32::SockIo(1039, Addr(prefix.data()), Addr(gateway.data()), 64, static_cast<std::uint64_t>(slot_))
                      .result,
                  1);
        // Names for the reverse lookups of trace route, from the hosts file.
        ASSERT_NO_FATAL_FAILURE(Must({"mkdir", "-p", root_.path() + "/home"}));
        std::ofstream(wsock32::resolver::HostsPath()) << "127.0.0.1 localhost\n"
                                                      << "192.0.2.1 router.example\n"
                                                      << "198.51.100.2 far.example\n"
                                                      << "2001:db8:1::1 router6.example\n"
                                                      << "2001:db8:2::2 far6.example\n";
    }

    void TearDown() override {
        if (nsd_) nsd_->Interrupt();  // nsd ends its own children
        nsd_.reset();
        silent_.reset();
        TapPeerTest::TearDown();
        far_.reset();
        unsetenv("QUENLO_HOME");
    }

    void StartNsd() {
        const std::string dir = root_.path() + "/nsd";
        ASSERT_NO_FATAL_FAILURE(Must({"mkdir", "-p", dir}));
        std::ofstream(dir + "/example.org.zone") << ZoneText(kZoneHosts);
        std::ofstream(dir + "/reverse.zone") << kReverseZone;
        std::ofstream(dir + "/small.zone") << kSmallZone;
        std::ofstream(dir + "/nsd.conf") << NsdConfig(dir, kLinux,
                                                      {{"example.org", "example.org.zone", true},
                                                       {"2.0.192.in-addr.arpa", "reverse.zone"},
                                                       {"small.example", "small.zone", true}});
        nsd_ = std::make_unique<Background>(ns_->In({"nsd", "-d", "-c", dir + "/nsd.conf"}), dir + "/nsd.log");
        ASSERT_TRUE(nsd_->WaitFor("nsd started")) << nsd_->Log();
    }

    // A UDP socket of Linux on kSilent:53 that reads and never answers.
    void StartSilentServer() {
        silent_ = PythonPeer(
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind((sys.argv[1], 53))\n"
            "print('listening', flush=True)\n"
            "while True: s.recv(2048)\n",
            {kSilent});
        ASSERT_TRUE(silent_->WaitFor("listening")) << silent_->Log();
    }

    // A capture on the TAP device that has surely begun: marked by Linux
    // asking for an address nobody has (IPv4) or by a ping to a group.
    void StartCapture(std::unique_ptr<Capture>& cap, const char* filter, const char* name, bool v6) {
        cap = std::make_unique<Capture>(*ns_, kTap, filter, root_.path() + "/" + name + (v6 ? "6" : "4") + ".pcap");
        ASSERT_TRUE(cap->Started());
        ASSERT_TRUE(Mark(*cap, v6, "192.0.2.250"));
    }
    // The capture has taken in everything before once a second mark shows;
    // then it stops.
    void StopCapture(Capture& cap, bool v6) {
        EXPECT_TRUE(Mark(cap, v6, "192.0.2.251"));
        cap.Fields({});
    }
    bool Mark(Capture& cap, bool v6, const std::string& nobody) {
        if (v6) return MarkIcmpv6(cap);
        return cap.Mark([&] { InNs({"/bin/ping", "-n", "-c", "1", "-W", "1", nobody}, 10s); },
                        "Who has " + nobody + "?");
    }

    // Runs a job to its end (at most `limit`); its output.
    static void RunToEnd(TUtilJob& job, tcputils::JobRoutine routine, UtilCapture& capture,
                         std::chrono::milliseconds limit) {
        job.StatusProc = capture.Status();
        std::thread t = tcputils::StartJob(job, routine);
        const bool done = capture.WaitForDone(1, limit);
        if (!done) tcputils::StopJob(job);
        t.join();
        EXPECT_TRUE(done) << capture.Text();
        EXPECT_EQ(job.State.load(), tcputils::kJobFinished);
    }

    static int Count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    std::unique_ptr<Netns> far_;
    std::unique_ptr<Background> nsd_;
    std::unique_ptr<Background> silent_;
};

// Echoes of 7 data bytes (an odd size, summed with a pad byte) to Linux:
// replies counted and timed, the echoes on the wire with good checksums.
TEST_F(DiagPeer, PingBothVersions) {
    const struct {
        const char* host;
        const char* address_text;
        bool v6;
    } cases[] = {{"192.0.2.1", "192.0.2.1", false}, {"2001:db8:1::1", "2001:DB8:1::1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::unique_ptr<Capture> cap;
        ASSERT_NO_FATAL_FAILURE(StartCapture(cap, "ip or ip6 or arp", "ping", c.v6));
        UtilCapture capture;
        TUtilJob job;
        job.Host = c.host;
        job.Interval = 100;
        job.DataSize = 7;
        job.DoneMessage = tcputils::WM_PINGDONE;
        job.StatusProc = capture.Status();
        std::thread t = tcputils::StartJob(job, tcputils::PingThread);
        ASSERT_TRUE(capture.WaitForStatus(std::string("Trying ") + c.address_text + "...", 10s));
        // Three replies, then stop.
        EXPECT_TRUE(capture.WaitForStatusCount(" bytes from ", 3, 20s));
        tcputils::StopJob(job);
        t.join();
        ASSERT_EQ(capture.DoneMessages().size(), 1u);
        const std::vector<std::string> lines = capture.Lines();
        EXPECT_EQ(Count(lines, std::string("Ping to ") + c.host + " (" + c.address_text + ") completed."), 1)
            << capture.Text();
        EXPECT_EQ(Count(lines, "Statistics: min rtt = "), 1) << capture.Text();
        EXPECT_EQ(Count(lines, "check sum error"), 0) << capture.Text();
        const std::string first_reply = c.v6 ? std::string("15 bytes from ") + c.address_text + " id = 0 rtt = "
                                             : "15 bytes from 192.0.2.1      id = 0 rtt = ";
        EXPECT_TRUE(capture.WaitForStatus(first_reply, 0ms)) << first_reply;

        const std::string request =
            c.v6 ? "icmpv6.type == 128 and ipv6.src == 2001:db8:1::2" : "icmp.type == 8 and ip.src == 192.0.2.2";
        const std::vector<std::string> fields =
            c.v6 ? std::vector<std::string>{"ipv6.src", "ipv6.hlim", "icmpv6.checksum.status", "data.len", "icmpv6.echo.sequence_number"}
                 : std::vector<std::string>{"ip.src", "ip.ttl", "icmp.checksum.status", "data.len", "icmp.seq"};
        StopCapture(*cap, c.v6);
        const auto frames = FieldLists(cap->path(), fields, request);
        ASSERT_GE(frames.size(), 3u) << cap->Log() << capture.Text();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i][0], c.v6 ? kStackId6 : kStack);
            EXPECT_NE(frames[i][1], "0");
            EXPECT_EQ(frames[i][2], "1") << "checksum of echo " << i;
            EXPECT_EQ(frames[i][3], "7");
            EXPECT_EQ(frames[i][4], std::to_string(i));
        }
    }
}

// Two hops through Linux: time exceeded from the router, then port
// unreachable from the far host; probes with TTL 1 and 2 to ports 33434 and
// 33435, their UDP checksums good.
TEST_F(DiagPeer, TraceRouteTwoHopsBothVersions) {
    const struct {
        const char* host;
        const char* hop1;
        const char* hop2;
        bool v6;
    } cases[] = {{kFar, "192.0.2.1       router.example", "198.51.100.2    far.example", false},
                 {kFar6, "2001:DB8:1::1 router6.example", "2001:DB8:2::2 far6.example", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::unique_ptr<Capture> cap;
        ASSERT_NO_FATAL_FAILURE(StartCapture(cap, "ip or ip6 or arp", "trace", c.v6));
        UtilCapture capture;
        TUtilJob job;
        job.Host = c.host;
        job.WaitTime = 3;
        job.Hops = 30;
        job.DoneMessage = tcputils::WM_TRACEDONE;
        RunToEnd(job, tcputils::TraceThread, capture, 30s);
        const std::vector<std::string> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 4u) << capture.Text();
        EXPECT_EQ(lines[0].rfind(std::string(" 1. ") + c.hop1, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind(std::string(" 2. ") + c.hop2, 0), 0u) << lines[1];
        EXPECT_NE(lines[0].find(" ms) "), std::string::npos) << lines[0];
        EXPECT_EQ(lines[2], "");
        EXPECT_EQ(lines[3], "Trace route finished - Port unreachable");

        StopCapture(*cap, c.v6);
        const std::vector<std::string> fields = {c.v6 ? "ipv6.hlim" : "ip.ttl", "udp.dstport", "udp.checksum.status",
                                                 "udp.length"};
        const auto probes = FieldLists(cap->path(), fields,
                                       std::string("udp and not icmp and not icmpv6 and ") +
                                           (c.v6 ? "ipv6.dst == " : "ip.dst == ") + c.host,
                                       {"udp.check_checksum:TRUE"});
        ASSERT_EQ(probes.size(), 2u) << cap->Log();
        EXPECT_EQ(probes[0], (std::vector<std::string>{"1", "33434", "1", "9"}));
        EXPECT_EQ(probes[1], (std::vector<std::string>{"2", "33435", "1", "9"}));
    }
}

// A hop that nobody answers: "*** ", then the next hop; with the hops run
// out, "aborted.".
TEST_F(DiagPeer, TraceRouteHopsRunOut) {
    UtilCapture capture;
    TUtilJob job;
    job.Host = "203.0.113.9";  // no route in the stack
    job.WaitTime = 1;
    job.Hops = 2;
    job.DoneMessage = tcputils::WM_TRACEDONE;
    RunToEnd(job, tcputils::TraceThread, capture, 10s);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{" 1. *** ", " 2. *** ", "aborted."})) << capture.Text();
}

// An echo reply that reaches the raw socket while a hop waits does not end
// the hop: only an ICMP error of a counting type does.
TEST_F(DiagPeer, TraceRouteHopIgnoresEchoReplies) {
    UtilCapture capture;
    TUtilJob job;
    job.Host = "203.0.113.9";
    job.WaitTime = 8;  // scapy takes a while to start
    job.Hops = 1;
    job.DoneMessage = tcputils::WM_TRACEDONE;
    job.StatusProc = capture.Status();
    std::thread t = tcputils::StartJob(job, tcputils::TraceThread);
    ASSERT_TRUE(capture.WaitForText(" 1. ", 5s));
    // Linux sends the stack echo replies nobody asked for.
    Scapy("for i in range(5): send(IP(src='192.0.2.1', dst='192.0.2.2')/ICMP(type=0, id=7, seq=i)/b'x', iface=IFACE)\n");
    EXPECT_FALSE(capture.WaitForDone(1, 0ms)) << "the hop still waits";
    ASSERT_TRUE(capture.WaitForDone(1, 15s));
    t.join();
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{" 1. *** ", "aborted."})) << capture.Text();
}

TEST_F(DiagPeer, EmptyTargetIsALookupFailure) {
    for (tcputils::JobRoutine routine : {tcputils::PingThread, tcputils::TraceThread}) {
        UtilCapture capture;
        TUtilJob job;
        job.Host = "";
        job.Hops = 2;
        job.WaitTime = 1;
        RunToEnd(job, routine, capture, 5s);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"unable to look up \"\""})) << capture.Text();
        EXPECT_FALSE(capture.WaitForStatus("Trying", 0ms));
    }
}

// Queries to nsd: an A, AAAA and ANY question, a PTR for an address typed
// as the host, and an unknown type word asked as A.
TEST_F(DiagPeer, QueriesToNsd) {
    ASSERT_NO_FATAL_FAILURE(StartNsd());
    const struct {
        const char* host;
        const char* type;
        std::vector<std::string> expect;
    } cases[] = {
        {"www.example.org", "A",
         {Question("www.example.org", "A"), "www.example.org.                    3600  A       192.0.2.80"}},
        {"www.example.org", "AAAA",
         {Question("www.example.org", "AAAA"), "www.example.org.                    3600  AAAA    2001:DB8::80"}},
        // nsd answers ANY with one of the name's record sets.
        {"www.example.org", "ANY", {Question("www.example.org", "ANY"), ";; ANSWERS:", "www.example.org.  "}},
        {"192.0.2.80", "A", {Question("80.2.0.192.IN-ADDR.ARPA", "PTR"), "3600  PTR     www.example.org."}},
        {"www.example.org", "bogus", {Question("www.example.org", "A"), "3600  A       192.0.2.80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.type);
        UtilCapture capture;
        TUtilJob job;
        job.Host = c.host;
        job.ResourceType = c.type;
        job.DnsServer = " 192.0.2.1 ";
        job.DoneMessage = tcputils::WM_DIGDONE;
        RunToEnd(job, tcputils::DigThread, capture, 30s);
        const std::string text = capture.Text();
        EXPECT_EQ(capture.Lines().at(0), "server = 192.0.2.1");
        for (const std::string& e : c.expect) EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << text;
        EXPECT_EQ(text.find(";; DNS format error"), std::string::npos) << text;
        EXPECT_TRUE(capture.WaitForStatus("sending request to 192.0.2.1 attempt 1", 0ms));
        EXPECT_EQ(capture.StatusTexts().back(), "");
    }
}

// A zone of some 400 records in several TCP messages over 1024 bytes: every
// record printed once, the closing SOA found wherever it stands; the first
// and the last message with their headers, the ones between without.
TEST_F(DiagPeer, ZoneTransferFromNsd) {
    ASSERT_NO_FATAL_FAILURE(StartNsd());
    UtilCapture capture;
    TUtilJob job;
    job.Host = "example.org";
    job.ResourceType = "axfr";
    job.DnsServer = "192.0.2.1";
    job.DoneMessage = tcputils::WM_DIGDONE;
    RunToEnd(job, tcputils::DigThread, capture, 60s);
    const std::vector<std::string> lines = capture.Lines();
    const int messages = Count(lines, ";; size = ");
    EXPECT_EQ(Count(lines, ";; id="), std::min(messages, 2)) << capture.Text();
    EXPECT_GE(messages, 1);
    int largest = 0;
    for (const std::string& l : lines)
        if (l.rfind(";; size = ", 0) == 0) largest = std::max(largest, std::stoi(l.substr(10)));
    EXPECT_GT(largest, 1024) << "a message over the UDP limit";
    EXPECT_EQ(Count(lines, "  SOA     ns1.example.org. ("), 2) << "opening and closing SOA";
    EXPECT_EQ(Count(lines, "  TXT     "), kZoneHosts);
    EXPECT_EQ(Count(lines, ";; DNS format error"), 0);
    for (int i : {0, 137, kZoneHosts - 1})
        EXPECT_EQ(Count(lines, "host" + std::to_string(i) + ".example.org. "), 1) << i;
    EXPECT_TRUE(capture.WaitForStatus("contacting 192.0.2.1", 0ms));
    EXPECT_GE(messages, 2) << "the closing SOA in a later message";
}

TEST_F(DiagPeer, ZoneTransferInOneMessage) {
    ASSERT_NO_FATAL_FAILURE(StartNsd());
    UtilCapture capture;
    TUtilJob job;
    job.Host = "small.example";
    job.ResourceType = "AXFR";
    job.DnsServer = "192.0.2.1";
    RunToEnd(job, tcputils::DigThread, capture, 20s);
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_EQ(Count(lines, ";; id="), 1) << capture.Text();
    EXPECT_EQ(Count(lines, ";; size = "), 1);
    EXPECT_EQ(Count(lines, "  SOA     ns1.small.example. ("), 2) << capture.Text();
}

TEST_F(DiagPeer, QueryFailures) {
    // A server nobody answers on: ten tries, then "Timed out". (Port
    // unreachable comes back at once, so this takes little time.)
    {
        UtilCapture capture;
        TUtilJob job;
        job.Host = "www.example.org";
        job.ResourceType = "A";
        job.DnsServer = "192.0.2.1";
        RunToEnd(job, tcputils::DigThread, capture, 40s);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"server = 192.0.2.1", "Timed out"})) << capture.Text();
        int tries = 0;
        for (const std::string& s : capture.StatusTexts())
            if (s.rfind("sending request to 192.0.2.1 attempt ", 0) == 0) ++tries;
        EXPECT_EQ(tries, 10);
        EXPECT_TRUE(capture.WaitForStatus("attempt 10", 0ms));
    }
    // An empty server is no server; a name that cannot be written is
    // refused and nothing is sent.
    {
        UtilCapture capture;
        TUtilJob job;
        job.Host = "www.example.org";
        job.DnsServer = "";
        RunToEnd(job, tcputils::DigThread, capture, 5s);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"unable to look up \"\"", "Bad DNS Host."}));
    }
    {
        UtilCapture capture;
        TUtilJob job;
        job.Host = ShortString(std::string(64, 'x') + ".example.org");
        job.DnsServer = "192.0.2.1";
        RunToEnd(job, tcputils::DigThread, capture, 5s);
        ASSERT_EQ(capture.Lines().size(), 2u) << capture.Text();
        EXPECT_EQ(capture.Lines()[1].rfind(";; bad query name", 0), 0u);
        EXPECT_FALSE(capture.WaitForStatus("sending request", 0ms)) << "nothing sent";
    }
}

// The stop table: each job stopped before its first step, while a lookup
// blocks (the resolver's server never answers) and while it runs; each ends
// and posts its done message within 2 seconds.
TEST_F(DiagPeer, StopsAtEveryStage) {
    ASSERT_NO_FATAL_FAILURE(StartSilentServer());
    ASSERT_EQ(wsock32::SetDNS(1, inet_addr(kSilent)), 0);
    enum Stage { kBeforeStart, kDuringLookup, kRunning };
    const struct {
        const char* name;
        tcputils::JobRoutine routine;
        const char* running_host;  // what it runs against
        const char* running_sign;  // a status text that shows it runs
    } jobs[] = {
        {"ping", tcputils::PingThread, "192.0.2.1", " bytes from "},
        {"trace", tcputils::TraceThread, "203.0.113.9", " 1. "},
        {"query", tcputils::DigThread, "www.example.org", "sending request to 192.0.2.3 attempt 1"},
    };
    for (const auto& j : jobs) {
        for (Stage stage : {kBeforeStart, kDuringLookup, kRunning}) {
            SCOPED_TRACE(std::string(j.name) + " stage " + std::to_string(stage));
            UtilCapture capture;
            TUtilJob job;
            job.Interval = 100;
            job.DataSize = 10;
            job.WaitTime = 5;
            job.Hops = 30;
            job.ResourceType = "A";
            job.DoneMessage = 0x7EA;
            job.StatusProc = capture.Status();
            const bool query = j.routine == tcputils::DigThread;
            // The lookup that blocks: the target, or the query's server.
            job.Host = stage == kDuringLookup && !query ? "blocked.example" : j.running_host;
            job.DnsServer = stage == kDuringLookup ? "blocked.example" : kSilent;
            std::thread t;
            if (stage == kBeforeStart) {
                job.State = tcputils::kJobSetUp;
                tcputils::UTIL_JOB_CANCEL = false;
                tcputils::RequestStop(job);
                t = std::thread(j.routine, &job);
            } else {
                t = tcputils::StartJob(job, j.routine);
                const char* sign = stage == kDuringLookup ? "Looking up blocked.example" : j.running_sign;
                ASSERT_TRUE(capture.WaitForAny(sign, 15s)) << capture.Text();
                // The lookup alone would take 4 s, a run longer still.
                EXPECT_NE(job.State.load(), tcputils::kJobFinished);
            }
            const auto stop = std::chrono::steady_clock::now();
            tcputils::StopJob(job);
            const bool done = capture.WaitForDone(1, 2s);
            const auto took = std::chrono::steady_clock::now() - stop;
            t.join();
            EXPECT_TRUE(done);
            EXPECT_LT(took, 2s);
            EXPECT_EQ(job.State.load(), tcputils::kJobFinished);
            EXPECT_EQ(capture.DoneMessages().size(), 1u);
            if (stage == kDuringLookup) {
                EXPECT_FALSE(capture.WaitForAny("Trying", 0ms)) << "the lookup failed";
                EXPECT_FALSE(capture.WaitForAny("sending request", 0ms)) << "the lookup failed";
            }
        }
    }
}

}  // namespace
