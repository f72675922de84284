// A tunnel interface of the daemon against the Linux kernel over TAP. The
// kernel here has no IP-in-IP module, so the tunnel's far end is a raw peer
// in the test's namespace (scapy), and tshark shows what the stack sends.
// - IPv4 in protocol 4: the tunnel carries IPv6 (the mode every tunnel has),
//   so an IPv4 reply can leave only outside it: plainly on the adapter when
//   the inner sender lies on the adapter's network, not at all when it lies
//   beyond the tunnel.
// - IPv6 in protocol 41, both ways: the peer's wrapped ICMPv6 echo requests
//   to the stack's IPv6 address on the tunnel come back as wrapped replies;
//   the stack's own echo requests (a raw ICMPv6 socket) leave wrapped for the
//   tunnel's remote end, the peer answers them wrapped, and the socket
//   receives the replies. Full-size inner datagrams travel in outer
//   fragments both ways.
// A datagram from an address that is not the tunnel's remote end is not
// unwrapped.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/ipv6_helpers.h"
#include "tests/integration/netns.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTunnelStack = "198.51.100.2";   // the stack's address inside the tunnel
constexpr const char* kTunnelFar = "198.51.100.1";     // a host beyond the tunnel
constexpr const char* kStranger = "192.0.2.9";         // not the tunnel's remote end
constexpr const char* kTunnelStack6 = "2001:db8:6::2";  // the stack's IPv6 address on the tunnel
constexpr const char* kTunnelFar6 = "2001:db8:6::1";    // the peer's, beyond the tunnel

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
    // The exchange runs between two marks the capture has been seen to print.
    ASSERT_TRUE(MarkArp(capture, "192.0.2.99")) << capture.Log();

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
    ASSERT_TRUE(MarkArp(capture, "192.0.2.98")) << capture.Log();
    capture.Interrupt();

    // What scapy saw come back.
    const std::string answered = "reply 1 " + std::string(kLinux) + " 255 " + std::to_string(0x4201) + " True";
    EXPECT_NE(o.text.find(answered), std::string::npos) << "expected \"" << answered << "\" in\n" << o.text;
    for (int seq : {2, 3}) EXPECT_EQ(o.text.find("reply " + std::to_string(seq) + " "), std::string::npos) << o.text;

    // What tshark dissects on the wire.
    const std::vector<std::string> fields = {"eth.src", "ip.src", "ip.dst", "ip.proto", "ip.ttl", "ip.id",
                                             "icmp.type", "icmp.seq", "data.data"};
    Output dissect = TsharkFields(pcap, fields, "ip");
    ASSERT_EQ(dissect.code, 0) << dissect.text;
    // The last field (the data) is missing where a frame has none.
    const auto frames = FieldRows(dissect.text, fields, fields.size() - 1);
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

// The socket calls as the client library makes them (requests of the
// device); the C library's socket headers are in use here.
namespace calls {
constexpr std::uint32_t kSendTo = 14, kSocket = 17, kCloseSocket = 3, kRecvFrom = 11, kSetSockOpt = 15;
constexpr std::uint64_t kSolSocket = 0xFFFF, kRcvTimeo = 0x1006;
constexpr std::uint64_t kFamily6 = 23, kRaw = 3, kIcmp6 = 58;
std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
}  // namespace calls

// The echo data of sequence number `seq`: a pattern of `size` bytes.
std::vector<std::uint8_t> EchoData(int seq, std::size_t size) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(seq * 31 + i * 7);
    return d;
}

// Frames of a capture with the fields named, one map per frame.
std::vector<std::map<std::string, std::string>> Frames(Capture& capture, const std::vector<std::string>& fields,
                                                       const std::string& filter, std::string& text) {
    Output o = capture.Fields(fields, filter);
    EXPECT_EQ(o.code, 0) << o.text;
    text = o.text;
    return FieldRows(o.text, fields, 2);
}

// The tunnel also holds an IPv6 address; the peer's lies beyond it.
class Tunnel6Peer : public TunnelPeer {
protected:
    void SetUp() override {
        TunnelPeer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto address = A6(kTunnelStack6), none = A6("::");
        ASSERT_EQ(wsock32::SockIo(1033, static_cast<std::uint64_t>(tunnel_), Addr(address.data()), 64,
                                  Addr(none.data()), 0)
                      .result,
                  0)
            << Trace();
    }

    // A scapy line that sends `inner` (a scapy expression of an IPv6 packet)
    // wrapped in protocol 41 from `outer_source` to the stack, in outer
    // fragments when it does not fit the link.
    static std::string SendWrapped(const std::string& mac, const std::string& outer_source, const std::string& inner) {
        return "for f in fragment(IP(src='" + outer_source + "', dst='" + std::string(kStack) + "', proto=41) / " +
               inner + ", fragsize=1480):\n"
               "    sendp(Ether(dst='" + mac + "') / f, iface=IFACE)\n";
    }

    // Checks a frame of the stack's (tshark's fields) as one that went
    // through the tunnel: protocol 41 from the local to the remote endpoint,
    // pieces of a fragmented one counted, and inside only echo messages of
    // `type` between the stack's and the peer's tunnel addresses. False for
    // a piece that tshark puts together elsewhere.
    static bool WrappedEcho(const std::map<std::string, std::string>& f, const std::string& type,
                            const std::string& text, int& pieces) {
        EXPECT_EQ(f.at("ip.src"), kStack) << text;
        EXPECT_EQ(f.at("ip.dst"), kLinux) << text;
        EXPECT_EQ(f.at("ip.proto"), "41") << text;
        if (f.at("ip.flags.mf") == "1" || (f.at("ip.frag_offset") != "0" && !f.at("ip.frag_offset").empty())) ++pieces;
        if (f.at("icmpv6.type").empty()) return false;
        EXPECT_EQ(f.at("icmpv6.type"), type) << "no neighbour solicitation into the tunnel:\n" << text;
        EXPECT_EQ(f.at("ipv6.src"), kTunnelStack6) << text;
        EXPECT_EQ(f.at("ipv6.dst"), kTunnelFar6) << text;
        return true;
    }
};

// Scapy: what a sniffed list holds of wrapped echo messages, one line each,
// after the outer fragments are put together: "echo TYPE SEQ outer-src
// outer-dst inner-src inner-dst data-length data-ok checksum-ok".
constexpr const char* kListWrappedEchoes =
    "def wrapped_echoes(packets, data_of):\n"
    "    out = []\n"
    "    for p in defragment([q for q in packets if IP in q]):\n"
    "        if IP not in p or p[IP].proto != 41:\n"
    "            continue\n"
    "        inner = IPv6(bytes(p[IP].payload))\n"
    "        for layer, kind in ((ICMPv6EchoRequest, 128), (ICMPv6EchoReply, 129)):\n"
    "            if layer in inner:\n"
    "                e = inner[layer]\n"
    "                again = IPv6(bytes(inner))\n"
    "                del again[layer].cksum\n"
    "                good = IPv6(bytes(again))[layer].cksum == e.cksum\n"
    "                data = bytes(e.data)\n"
    "                out.append('echo %d %d %s %s %s %s %d %s %s' % (kind, e.seq, p[IP].src, p[IP].dst,\n"
    "                           inner.src, inner.dst, len(data), data == data_of(e.seq, len(data)), good))\n"
    "    return out\n"
    "def data_of(seq, n):\n"
    "    return bytes((seq * 31 + i * 7) & 0xFF for i in range(n))\n";

// The peer sends wrapped ICMPv6 echo requests to the stack's address on the
// tunnel; the stack answers each one from the tunnel's remote end wrapped the
// same way (outer fragments for a full-size inner datagram), sends nothing
// for one from elsewhere, and never looks for a neighbour in the tunnel.
TEST_F(Tunnel6Peer, Ipv6EchoWrappedInProtocol41IsAnsweredWrapped) {
    Capture capture(*ns_, kTap, "ip proto 41 or (ip and ip[6:2] & 0x1fff != 0)", root_.path() + "/in41.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();
    ASSERT_TRUE(MarkFragments(capture)) << capture.Log();

    struct Case {
        const char* what;
        const char* outer_source;
        int seq;
        std::size_t data;
        bool answered;
    };
    const Case cases[] = {
        {"from the tunnel's remote end", kLinux, 1, 56, true},
        {"full size inside: 1500 bytes in, 1520 outside", kLinux, 2, 1452, true},
        {"from another host: not unwrapped", kStranger, 3, 56, false},
    };
    std::string body = std::string(kListWrappedEchoes) +
        "import time\n"
        "sn = AsyncSniffer(iface=IFACE, filter='ip and src host " + std::string(kStack) + "')\n"
        "sn.start()\n"
        "time.sleep(0.5)\n";
    for (const Case& c : cases)
        body += SendWrapped(stack_mac_, c.outer_source,
                            "IPv6(src='" + std::string(kTunnelFar6) + "', dst='" + kTunnelStack6 +
                                "') / ICMPv6EchoRequest(id=0x6161, seq=" + std::to_string(c.seq) + ", data=data_of(" +
                                std::to_string(c.seq) + ", " + std::to_string(c.data) + "))") +
                "time.sleep(0.3)\n";
    body +=
        "time.sleep(4)\n"
        "for line in wrapped_echoes(sn.stop(), data_of):\n"
        "    print(line)\n";
    Output o = Scapy(body);
    ASSERT_EQ(o.code, 0) << o.text;

    // What scapy saw come back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = "echo 129 " + std::to_string(c.seq) + " " + kStack + " " + kLinux + " " +
                                  kTunnelStack6 + " " + kTunnelFar6 + " " + std::to_string(c.data) + " True True";
        if (c.answered)
            EXPECT_NE(o.text.find(reply), std::string::npos) << "expected \"" << reply << "\" in\n" << o.text;
        else
            EXPECT_EQ(o.text.find("echo 129 " + std::to_string(c.seq) + " "), std::string::npos) << o.text;
    }

    // What tshark dissects of the stack's frames: outer protocol 41 from the
    // local to the remote endpoint, inner replies only, the full-size one in
    // two outer fragments.
    std::string text;
    const auto frames = Frames(capture, {"ip.src", "ip.dst", "ip.proto", "ip.flags.mf", "ip.frag_offset",
                                         "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.echo.sequence_number"},
                               std::string("eth.src == ") + stack_mac_, text);
    std::map<std::string, int> replies;
    int pieces = 0;
    for (const auto& f : frames) {
        if (!WrappedEcho(f, "129", text, pieces)) continue;
        ++replies[f.at("icmpv6.echo.sequence_number")];
    }
    EXPECT_EQ(replies["1"], 1) << text;
    EXPECT_EQ(replies["2"], 1) << text;
    EXPECT_EQ(replies.count("3"), 0u) << text;
    EXPECT_EQ(pieces, 2) << "the full-size reply in two outer fragments:\n" << text;
}

// The stack's raw ICMPv6 socket sends echo requests to the peer's address
// beyond the tunnel: they leave wrapped in protocol 41 for the tunnel's
// remote end with no neighbour discovery, the peer answers them wrapped, and
// the stack's IPv6 input takes up the unwrapped replies.
TEST_F(Tunnel6Peer, StackEchoLeavesWrappedAndItsReplyComesBack) {
    Capture capture(*ns_, kTap, "ip proto 41 or (ip and ip[6:2] & 0x1fff != 0)", root_.path() + "/out41.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();

    // The peer answers every wrapped echo request it sees, wrapped.
    const std::string responder_log = root_.path() + "/responder.log";
    std::string script = std::string(
        "import logging, sys\n"
        "logging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
        "from scapy.all import *\n"
        "conf.verb = 0\n"
        "IFACE = '") + kTap + "'\n" +
        "def answer(p):\n"
        "    if IP not in p or p[IP].proto != 41:\n"
        "        return\n"
        "    inner = IPv6(bytes(p[IP].payload))\n"
        "    if ICMPv6EchoRequest not in inner:\n"
        "        return\n"
        "    e = inner[ICMPv6EchoRequest]\n"
        "    print('request', e.seq, len(bytes(e.data)), flush=True)\n"
        "    reply = IP(src=p[IP].dst, dst=p[IP].src, proto=41) / IPv6(src=inner.dst, dst=inner.src) / "
        "ICMPv6EchoReply(id=e.id, seq=e.seq, data=bytes(e.data))\n"
        "    for f in fragment(reply, fragsize=1480):\n"
        "        sendp(Ether(dst='" + stack_mac_ + "') / f, iface=IFACE)\n"
        "sn = AsyncSniffer(iface=IFACE, filter='ip and src host " + kStack + "', session=IPSession, prn=answer)\n"
        "sn.start()\n"
        "time.sleep(0.5)\n"
        "print('ready', flush=True)\n"
        "time.sleep(40)\n"
        "sn.stop()\n";
    Background responder(ns_->In({"/usr/bin/python3", "-c", script}), responder_log);
    ASSERT_TRUE(responder.WaitFor("ready", 60s)) << responder.Log();

    const std::int32_t s = wsock32::SockIo(calls::kSocket, calls::kFamily6, calls::kRaw, calls::kIcmp6).result;
    ASSERT_GE(s, 0);
    const auto socket = static_cast<std::uint64_t>(s);
    auto far = A6(kTunnelFar6);
    std::uint8_t to[24] = {23, 0};  // family 23, port, flow label, address
    std::memcpy(to + 8, far.data(), 16);
    // The IPv6 datagram dump shows what the IPv6 input takes up: the
    // unwrapped replies; the socket then receives each.
    ASSERT_EQ(wsock32::SockIo(2000, 0x8000).result, 0);
    const std::int32_t wait_ms = 5000;
    ASSERT_EQ(wsock32::SockIo(calls::kSetSockOpt, socket, calls::kSolSocket, calls::kRcvTimeo, calls::Ptr(&wait_ms), 4)
                  .result,
              0);

    struct Case {
        const char* what;
        std::uint16_t seq;
        std::size_t data;
    };
    const Case cases[] = {
        {"small", 1, 56},
        {"full size inside: the outer datagram in two fragments", 2, 1452},
    };
    std::string trace;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> m =
            Echo6(128, kTunnelStack6, kTunnelFar6, 0x6262, c.seq, EchoData(c.seq, c.data));
        const std::string reply_in = "IPV6 2001:DB8:6::1->2001:DB8:6::2 paylen " + std::to_string(m.size()) +
                                     " next_hdr 58 hop  64";
        const std::string answered = "request " + std::to_string(c.seq) + " " + std::to_string(c.data);
        // The first request may wait for ARP; a lost one is sent again, a bounded number of times.
        bool got = false;
        for (int attempt = 0; attempt < 3 && !got; ++attempt) {
            auto sent = wsock32::SockIo(calls::kSendTo, socket, calls::Ptr(m.data()), m.size(), 0, calls::Ptr(to),
                                        sizeof to);
            ASSERT_EQ(sent.result, static_cast<std::int32_t>(m.size())) << "error " << sent.error;
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!got && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(100ms);
                trace += Trace();
                got = trace.find(reply_in) != std::string::npos;
            }
        }
        EXPECT_TRUE(got) << "no reply taken up: \"" << reply_in << "\"\n" << responder.Log() << trace;
        // The reply as the raw socket receives it: the ICMPv6 message, from the far end.
        std::vector<std::uint8_t> in(2048);
        std::uint8_t from[24] = {};
        std::int32_t from_len = sizeof from;
        bool echoed = false;
        // Other ICMPv6 traffic of the link (Linux's own solicitations and
        // reports) and earlier attempts' replies may come first.
        for (int i = 0; i < 20 && !echoed; ++i) {
            from_len = sizeof from;
            auto r = wsock32::SockIo(calls::kRecvFrom, socket, calls::Ptr(in.data()), in.size(), 0, calls::Ptr(from),
                                     calls::Ptr(&from_len));
            ASSERT_GT(r.result, 0) << "error " << r.error;
            echoed = static_cast<std::size_t>(r.result) == m.size() && in[0] == 129 && in[6] == (c.seq >> 8) &&
                     in[7] == (c.seq & 0xFF) && std::equal(m.begin() + 8, m.end(), in.begin() + 8);
        }
        if (echoed) {
            EXPECT_EQ(from_len, 24);
            EXPECT_EQ(from[0], 23);
            EXPECT_TRUE(std::equal(far.begin(), far.end(), from + 8));
        }
        EXPECT_TRUE(echoed) << "the socket received no echo reply of sequence " << c.seq;
        EXPECT_NE(responder.Log().find(answered), std::string::npos) << responder.Log();
    }
    wsock32::SockIo(2000, 0);
    wsock32::SockIo(calls::kCloseSocket, socket);
    responder.Interrupt();

    // On the wire: the stack's requests wrapped for the tunnel's remote end,
    // the full-size one in outer fragments, and nothing in the tunnel but echo requests.
    std::string text;
    const auto frames = Frames(capture, {"ip.src", "ip.dst", "ip.proto", "ip.flags.mf", "ip.frag_offset",
                                         "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.echo.sequence_number",
                                         "icmpv6.echo.identifier"},
                               std::string("eth.src == ") + stack_mac_, text);
    std::map<std::string, int> requests;
    int pieces = 0;
    for (const auto& f : frames) {
        if (!WrappedEcho(f, "128", text, pieces)) continue;
        EXPECT_EQ(f.at("icmpv6.echo.identifier"), "0x6262") << text;
        ++requests[f.at("icmpv6.echo.sequence_number")];
    }
    EXPECT_GE(requests["1"], 1) << text;
    EXPECT_GE(requests["2"], 1) << text;
    EXPECT_EQ(pieces % 2, 0) << text;
    EXPECT_GE(pieces, 2) << "the full-size request in two outer fragments:\n" << text;
}

}  // namespace
