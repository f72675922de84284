// A tunnel interface of the daemon against the Linux kernel over TAP. The
// kernel here has no IP-in-IP module, so the tunnel's far end is a raw
// sender in the test's namespace (scapy): it wraps ICMP echo requests in
// protocol 4 from its address to the stack's, and tshark shows what the
// stack answers. The tunnel carries IPv6 (the mode every tunnel has), so an
// IPv4 reply can leave only outside it: plainly on the adapter when the inner
// sender lies on the adapter's network, not at all when it lies beyond the
// tunnel; a datagram from an address that is not the tunnel's remote end is
// not unwrapped.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/netns.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTunnelStack = "198.51.100.2";   // the stack's address inside the tunnel
constexpr const char* kTunnelFar = "198.51.100.1";     // a host beyond the tunnel
constexpr const char* kStranger = "192.0.2.9";         // not the tunnel's remote end

std::string Lower(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class TunnelPeer : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::uint8_t name[256] = {4, 't', 'u', 'n', '0'};
        tunnel_ = wsock32::SockIo(1016, Addr(name), 16, 8).result;
        ASSERT_GE(tunnel_, 1) << Trace();
        const auto slot = static_cast<std::uint64_t>(tunnel_);
        ASSERT_EQ(wsock32::SockIo(1047, slot, inet_addr(kStack), inet_addr(kLinux)).result, 0);
        std::uint32_t local = 0, remote = 0;
        ASSERT_EQ(wsock32::SockIo(1048, slot, Addr(&local), Addr(&remote)).result, 0);
        EXPECT_EQ(local, inet_addr(kStack));
        EXPECT_EQ(remote, inet_addr(kLinux));
        ASSERT_EQ(wsock32::SockIo(1005, slot, inet_addr(kTunnelStack),
                                  inet_addr("255.255.255.0"), 0, 1500).result, 0);
    }

    int tunnel_ = -1;
};

TEST_F(TunnelPeer, EchoWrappedInProtocol4IsAnsweredAsTheModeAllows) {
    const std::string pcap = root_.path() + "/tunnel.pcap";
    Background capture(
        ns_->In({"tshark", "-n", "-l", "-P", "-i", kTap, "-f", "ip or arp", "-a", "duration:120", "-w", pcap}),
        root_.path() + "/tshark.log");
    ASSERT_TRUE(capture.WaitFor("Capturing on")) << capture.Log();
    // tshark reports capturing a moment before it does: the exchange runs
    // between two frames it has been seen to print, Linux's requests for
    // addresses nobody has.
    auto mark = [&](const std::string& nobody) {
        for (int i = 0; i < 30; ++i) {
            InNs({"/bin/ping", "-n", "-c", "1", "-W", "1", nobody}, 10s);
            if (capture.WaitFor("Who has " + nobody + "?", 1s)) return true;
        }
        return false;
    };
    ASSERT_TRUE(mark("192.0.2.99")) << capture.Log();

    // Echo requests told apart by their sequence number.
    struct Case {
        const char* what;
        const char* outer_source;
        const char* inner_source;
        int seq;
        bool answered;
    };
    const Case cases[] = {
        {"inner sender on the adapter's network: answered outside the tunnel", kLinux, kLinux, 1, true},
        {"inner sender beyond the tunnel: an IPv6 tunnel takes no IPv4 reply", kLinux, kTunnelFar, 2, false},
        {"outer source not the tunnel's remote end: not unwrapped", kStranger, kLinux, 3, false},
    };
    std::string body =
        "import time\n"
        "payload = bytes(range(40))\n"
        "sn = AsyncSniffer(iface=IFACE, filter='icmp and src host " + std::string(kTunnelStack) + "')\n"
        "sn.start()\n"
        "time.sleep(0.5)\n";
    for (const Case& c : cases)
        body += "sendp(Ether(dst='" + stack_mac_ + "') / IP(src='" + c.outer_source + "', dst='" + kStack +
                "') / IP(src='" + c.inner_source + "', dst='" + kTunnelStack +
                "', id=" + std::to_string(0x4200 + c.seq) + ") / ICMP(id=0x5151, seq=" + std::to_string(c.seq) +
                ") / payload, iface=IFACE)\n";
    body +=
        "time.sleep(4)\n"
        "for p in sn.stop():\n"
        "    if IP in p and ICMP in p and p[ICMP].type == 0:\n"
        "        print('reply', p[ICMP].seq, p[IP].dst, p[IP].ttl, p[IP].id, bytes(p[ICMP].payload) == payload)\n";
    Output o = Scapy(body);
    ASSERT_EQ(o.code, 0) << o.text;
    ASSERT_TRUE(mark("192.0.2.98")) << capture.Log();
    capture.Interrupt();

    // What scapy saw come back.
    const std::string answered = "reply 1 " + std::string(kLinux) + " 255 " + std::to_string(0x4201) + " True";
    EXPECT_NE(o.text.find(answered), std::string::npos) << "expected \"" << answered << "\" in\n" << o.text;
    for (int seq : {2, 3}) EXPECT_EQ(o.text.find("reply " + std::to_string(seq) + " "), std::string::npos) << o.text;

    // What tshark dissects on the wire.
    const std::vector<std::string> fields = {"eth.src", "ip.src", "ip.dst", "ip.proto", "ip.ttl", "ip.id",
                                             "icmp.type", "icmp.seq", "data.data"};
    std::vector<std::string> cmd = {"tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=|", "-Y", "ip"};
    for (const auto& f : fields) {
        cmd.push_back("-e");
        cmd.push_back(f);
    }
    Output dissect = RunCommand(cmd, 120s);
    ASSERT_EQ(dissect.code, 0) << dissect.text;
    std::vector<std::map<std::string, std::string>> frames;
    for (const std::string& line : Split(dissect.text, '\n')) {
        std::vector<std::string> values = Split(line, '|');
        if (values.size() < fields.size() - 1) continue;  // tshark's own remarks
        values.resize(fields.size());
        std::map<std::string, std::string> f;
        for (std::size_t i = 0; i < fields.size(); ++i) f[fields[i]] = values[i];
        frames.push_back(f);
    }
    std::string payload_hex;
    for (int i = 0; i < 40; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", i);
        payload_hex += b;
    }
    int wrapped_in = 0, from_stack = 0;
    std::map<std::string, int> replies;  // by sequence number
    for (const auto& f : frames) {
        if (f.at("eth.src") == linux_mac_ && f.at("ip.proto") == "4,1") ++wrapped_in;
        if (f.at("eth.src") != stack_mac_ || f.at("ip.proto") == "17") continue;  // its RIP announcements aside
        ++from_stack;
        EXPECT_EQ(f.at("ip.proto"), "1") << "the stack wraps nothing: " << dissect.text;
        if (f.at("icmp.type") == "0") ++replies[f.at("icmp.seq")];
        if (f.at("icmp.seq") == "1") {
            EXPECT_EQ(f.at("ip.src"), kTunnelStack);
            EXPECT_EQ(f.at("ip.dst"), kLinux);
            EXPECT_EQ(f.at("ip.ttl"), "255");
            EXPECT_EQ(Lower(f.at("data.data")), payload_hex);
        }
    }
    EXPECT_EQ(wrapped_in, 3) << dissect.text;
    EXPECT_EQ(from_stack, 1) << dissect.text;
    EXPECT_EQ(replies["1"], 1) << dissect.text;
    EXPECT_EQ(replies.count("2") + replies.count("3"), 0u) << dissect.text;
}

}  // namespace
