// The Linux kernel as an Ethernet peer of the stack: the daemon runs inside a
// network namespace of the test's own and opens a TAP device there as an NDIS
// adapter (interface kind 1); the namespace's kernel is the host on the other
// end of the wire. Linux pings the stack, the two resolve each other by ARP
// (checked as tshark dissects the frames), and frames for another host's MAC
// never reach the stack's IP layer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/netns.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStackSecond = "192.0.2.3";
constexpr const char* kLinuxSecond = "192.0.2.5";

struct PingCase {
    const char* what;
    std::vector<std::string> args;  // after "ping -n"
    std::vector<std::string> expect;
};

const char* const kDamage[] = {"wrong data byte", "DUP!", "BAD CHECKSUM", "truncated"};

class TapPeer : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The adapter's address is one the layer makes up, not the TAP netdev's.
        ASSERT_NE(stack_mac_, linux_mac_);
    }

    void Ping(const PingCase& c) const {
        std::vector<std::string> args = {"/bin/ping", "-n"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Output o = InNs(args);
        std::string problems;
        if (o.code != 0) problems += "exit status " + std::to_string(o.code) + "\n";
        for (const auto& e : c.expect)
            if (o.text.find(e) == std::string::npos) problems += "missing \"" + e + "\"\n";
        for (const char* d : kDamage)
            if (o.text.find(d) != std::string::npos) problems += "damaged reply: \"" + std::string(d) + "\"\n";
        EXPECT_TRUE(problems.empty()) << c.what << ":\n" << problems << CommandText(ns_->In(args)) << "\n" << o.text;
    }

};

TEST_F(TapPeer, LinuxPingsTheStackAndLearnsItsMac) {
    // 1472 bytes fill the 1500-byte MTU exactly; 4000 travel as three fragments each way.
    const PingCase cases[] = {
        {"plain echo", {"-c", "3", "-W", "2", kStack},
         {"3 packets transmitted, 3 received", "64 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
        {"a full frame", {"-c", "3", "-W", "2", "-s", "1472", "-M", "do", kStack},
         {"3 packets transmitted, 3 received", "1480 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
        {"4000 bytes in fragments", {"-c", "3", "-W", "2", "-s", "4000", kStack},
         {"3 packets transmitted, 3 received", "4008 bytes from 192.0.2.2: icmp_seq=1 ttl=255 "}},
    };
    for (const PingCase& c : cases) Ping(c);

    // Linux resolved the stack by ARP: its neighbour entry holds the adapter's MAC.
    Output neigh = InNs({"ip", "neigh", "show", kStack, "dev", kTap});
    EXPECT_NE(neigh.text.find("lladdr " + stack_mac_), std::string::npos)
        << "stack MAC " << stack_mac_ << "\n" << neigh.text;
}

// One ARP frame as tshark dissects it.
struct ArpFrame {
    std::map<std::string, std::string> f;
    std::string Text() const {
        std::string s;
        for (const auto& [k, v] : f) s += k + "=" + v + " ";
        return s;
    }
};

TEST_F(TapPeer, ArpBothWaysAsTsharkDissectsIt) {
    // A second Linux address the stack has never heard of: an echo request
    // from it makes the stack ask for it, after Linux has asked for the stack.
    ASSERT_NO_FATAL_FAILURE(
        Must({"ip", "-n", ns_->name(), "addr", "add", std::string(kLinuxSecond) + "/24", "dev", kTap}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "neigh", "flush", "dev", kTap}));
    const std::string pcap = root_.path() + "/arp.pcap";
    const std::string log = root_.path() + "/tshark.log";
    // tshark says it captures a moment before it does, so the exchange runs
    // between two marks that the capture has been seen to print: Linux's own
    // requests for addresses nobody has.
    Background capture(ns_->In({"tshark", "-n", "-l", "-P", "-i", kTap, "-f", "arp", "-a", "duration:120", "-w", pcap}),
                       log);
    ASSERT_TRUE(capture.WaitFor("Capturing on")) << capture.Log();
    ASSERT_TRUE(MarkArp(capture, "192.0.2.99")) << capture.Log();

    Ping({"Linux asks first", {"-c", "1", "-W", "3", kStack}, {"1 packets transmitted, 1 received"}});
    Ping({"the stack asks back", {"-c", "1", "-W", "3", "-I", kLinuxSecond, kStack},
          {"1 packets transmitted, 1 received"}});
    ASSERT_TRUE(MarkArp(capture, "192.0.2.98")) << capture.Log();
    capture.Interrupt();
    const std::vector<std::string> fields = {"frame.len", "eth.src", "eth.dst", "arp.hw.type", "arp.proto.type",
                                             "arp.hw.size", "arp.proto.size", "arp.opcode", "arp.src.hw_mac",
                                             "arp.src.proto_ipv4", "arp.dst.hw_mac", "arp.dst.proto_ipv4"};
    Output dissect = TsharkFields(pcap, fields);
    ASSERT_EQ(dissect.code, 0) << dissect.text;
    std::vector<ArpFrame> frames;
    for (auto& f : FieldRows(dissect.text, fields, fields.size())) frames.push_back({std::move(f)});

    const std::string zero = "00:00:00:00:00:00";
    const std::string all = "ff:ff:ff:ff:ff:ff";
    // Linux sends 42-byte frames on the TAP device; the stack's are padded to 60.
    struct Expected {
        const char* what;
        std::map<std::string, std::string> f;
    };
    const Expected expected[] = {
        {"Linux's request for the stack",
         {{"frame.len", "42"}, {"eth.src", linux_mac_}, {"eth.dst", all}, {"arp.opcode", "1"},
          {"arp.src.hw_mac", linux_mac_}, {"arp.src.proto_ipv4", kLinux}, {"arp.dst.hw_mac", zero},
          {"arp.dst.proto_ipv4", kStack}}},
        {"the stack's reply",
         {{"frame.len", "60"}, {"eth.src", stack_mac_}, {"eth.dst", linux_mac_}, {"arp.opcode", "2"},
          {"arp.src.hw_mac", stack_mac_}, {"arp.src.proto_ipv4", kStack}, {"arp.dst.hw_mac", linux_mac_},
          {"arp.dst.proto_ipv4", kLinux}}},
        {"the stack's request for Linux's second address",
         {{"frame.len", "60"}, {"eth.src", stack_mac_}, {"eth.dst", all}, {"arp.opcode", "1"},
          {"arp.src.hw_mac", stack_mac_}, {"arp.src.proto_ipv4", kStack}, {"arp.dst.hw_mac", zero},
          {"arp.dst.proto_ipv4", kLinuxSecond}}},
        {"Linux's reply",
         {{"frame.len", "42"}, {"eth.src", linux_mac_}, {"eth.dst", stack_mac_}, {"arp.opcode", "2"},
          {"arp.src.hw_mac", linux_mac_}, {"arp.src.proto_ipv4", kLinuxSecond}, {"arp.dst.hw_mac", stack_mac_},
          {"arp.dst.proto_ipv4", kStack}}},
    };
    std::string seen = capture.Log() + dissect.text + "\n";
    for (const ArpFrame& a : frames) seen += a.Text() + "\n";
    for (const Expected& e : expected) {
        bool found = false;
        for (const ArpFrame& a : frames) {
            bool match = a.f.at("arp.hw.type") == "1" && a.f.at("arp.proto.type") == "0x0800" &&
                         a.f.at("arp.hw.size") == "6" && a.f.at("arp.proto.size") == "4";
            for (const auto& [k, v] : e.f) match = match && a.f.at(k) == v;
            found = found || match;
        }
        EXPECT_TRUE(found) << e.what << " not among the captured frames:\n" << seen;
    }
}

TEST_F(TapPeer, AnswersArpForEachOfItsAddresses) {
    ASSERT_GE(wsock32::SockIo(1037, static_cast<std::uint64_t>(slot_), inet_addr(kStackSecond),
                              inet_addr("255.255.255.0"), 0).result, 1);
    // Who-has from Linux's address for each address; a foreign one stays unanswered.
    Output o = Scapy(
        "me = get_if_hwaddr(IFACE)\n"
        "for target in ['192.0.2.2', '192.0.2.3', '192.0.2.9']:\n"
        "    q = Ether(dst='ff:ff:ff:ff:ff:ff', src=me) / ARP(op=1, hwsrc=me, psrc='192.0.2.1', pdst=target)\n"
        "    a = srp1(q, iface=IFACE, timeout=3)\n"
        "    if a is None or ARP not in a:\n"
        "        print(target, 'none')\n"
        "    else:\n"
        "        r = a[ARP]\n"
        "        print(target, r.op, r.hwsrc, r.psrc, r.hwdst, r.pdst, len(a))\n");
    ASSERT_EQ(o.code, 0) << o.text;
    for (const char* address : {kStack, kStackSecond}) {
        std::string line = std::string(address) + " 2 " + stack_mac_ + " " + address + " " + linux_mac_ + " " +
                           kLinux + " 60";
        EXPECT_NE(o.text.find(line), std::string::npos) << "expected \"" << line << "\" in\n" << o.text;
    }
    EXPECT_NE(o.text.find("192.0.2.9 none"), std::string::npos) << o.text;
}

TEST_F(TapPeer, FramesForAnotherMacAreNotIndicated) {
    // Linux knows the stack (and the stack Linux) before the frames go out.
    Ping({"resolve", {"-c", "1", "-W", "3", kStack}, {"1 packets transmitted, 1 received"}});
    // The same echo request in frames to various destination MACs. The
    // adapter's filter is directed, broadcast and (the stack's multicast
    // membership set it so) all multicast: a frame for another host's MAC
    // never reaches the stack, whose IP layer would answer it.
    struct Case {
        const char* what;
        std::string mac;
        bool answered;
    };
    const Case cases[] = {
        {"the stack's own MAC", stack_mac_, true},
        {"another host's unicast MAC", "02:00:5e:10:20:30", false},
        {"broadcast", "ff:ff:ff:ff:ff:ff", true},
        {"a multicast MAC", "01:00:5e:00:00:fb", true},
    };
    std::string body = "me = get_if_hwaddr(IFACE)\nfor i, dst in enumerate([";
    for (const Case& c : cases) body += "'" + c.mac + "', ";
    body +=
        "]):\n"
        "    q = Ether(dst=dst, src=me) / IP(src='192.0.2.1', dst='192.0.2.2') / ICMP(id=0x5151, seq=i) / (b'q' * 32)\n"
        "    a = srp1(q, iface=IFACE, timeout=3)\n"
        "    ok = a is not None and ICMP in a and a[ICMP].type == 0 and a[ICMP].seq == i\n"
        "    print(dst, 'answered' if ok else 'silent')\n";
    Output o = Scapy(body);
    ASSERT_EQ(o.code, 0) << o.text;
    for (const Case& c : cases) {
        std::string line = c.mac + (c.answered ? " answered" : " silent");
        EXPECT_NE(o.text.find(line), std::string::npos) << c.what << ": expected \"" << line << "\" in\n" << o.text;
    }
}

// The TAP device is deleted under the stack: the loss shows in the trace, the
// interface reports the state of a link that is down, and a send through it
// fails at once rather than vanish.
TEST_F(TapPeer, DeviceDeletedUnderTheStackIsDown) {
    Ping({"resolve", {"-c", "1", "-W", "3", kStack}, {"1 packets transmitted, 1 received"}});
    const auto slot = static_cast<std::uint64_t>(slot_);
    ASSERT_EQ(wsock32::SockIo(1022, slot).result, 1) << "online while the device is there";
    const std::int32_t s = wsock32::SockIo(17, 2, 2, 0).result;
    ASSERT_GE(s, 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = inet_addr(kLinux);
    const char data[] = "gone";
    const auto us = static_cast<std::uint64_t>(s);
    ASSERT_EQ(wsock32::SockIo(14, us, Addr(data), 4, 0, Addr(&to), sizeof to).result, 4);

    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "link", "del", kTap}));
    std::int32_t state = -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while ((state = wsock32::SockIo(1022, slot).result) != 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state, 2) << "the state of a link that is down\n" << Trace();
    EXPECT_NE(Trace().find("NDIS: adapter quenlo0 lost"), std::string::npos);
    wsock32::Result sent = wsock32::SockIo(14, us, Addr(data), 4, 0, Addr(&to), sizeof to);
    EXPECT_EQ(sent.result, -1);
    EXPECT_EQ(sent.error, 10050) << "WSAENETDOWN";
    EXPECT_EQ(wsock32::SockIo(3, us).result, 0);
}

// Linux's side of the TAP device set to an MTU above what the adapter's
// frames carry: the open says so in the trace, and the interface's MTU stays
// at what a frame carries whatever request 1005 asks for.
TEST_F(TapPeer, LinkMtuAboveTheFramesIsTracedAndNotTaken) {
    ASSERT_EQ(wsock32::SockIo(1017, static_cast<std::uint64_t>(slot_)).result, 0);
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "link", "set", kTap, "mtu", "9000"}));
    Trace();
    std::uint8_t name[256] = {static_cast<std::uint8_t>(std::strlen(kTap))};
    std::memcpy(name + 1, kTap, name[0]);
    const std::int32_t slot = wsock32::SockIo(1016, Addr(name), 1, 32).result;
    ASSERT_GE(slot, 1) << Trace();
    const std::string t = Trace();
    EXPECT_NE(t.find("NDIS: adapter quenlo0 link MTU 9000 above 1500: its longer frames are lost"), std::string::npos)
        << t;
    const auto s = static_cast<std::uint64_t>(slot);
    ASSERT_EQ(wsock32::SockIo(1005, s, inet_addr(kStack), inet_addr("255.255.255.0"), 0, 9000).result, 0);
    std::uint32_t address = 0, mask = 0, gateway = 0, mtu = 0;
    ASSERT_EQ(wsock32::SockIo(1006, s, Addr(&address), Addr(&mask), Addr(&gateway), Addr(&mtu)).result, 0);
    EXPECT_EQ(mtu, 1500u);
}

TEST_F(TapPeer, StarOpensTheFirstAdapterOfTheHexNames) {
    for (const char* dev : {"0002", "0003"})
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "tuntap", "add", "dev", dev, "mode", "tap"}));
    std::uint8_t star[256] = {1, '*'};
    const int slot = wsock32::SockIo(1016, Addr(star), 1, 8).result;
    ASSERT_GE(slot, 1) << Trace();
    std::int32_t kind = 0;
    std::uint8_t name[256] = {};
    ASSERT_EQ(wsock32::SockIo(1018, static_cast<std::uint64_t>(slot), Addr(&kind), Addr(name)).result, 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "0002");
    EXPECT_EQ(wsock32::SockIo(1017, static_cast<std::uint64_t>(slot)).result, 0);
}

}  // namespace
