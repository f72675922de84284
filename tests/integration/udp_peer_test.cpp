// UDP and raw datagrams between the stack and the Linux kernel over a TAP
// adapter. The test process is the stack's client and uses the Winsock calls;
// Linux's side is python3 (its sockets, and scapy for damaged datagrams);
// tshark shows what went over the wire.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/netns.h"
#include "tests/integration/udp_peer_client.h"

namespace quenlo_test {
namespace {

using udp_client::Bytes;
namespace client = udp_client;

constexpr int kDatagram = 2, kRaw = 3;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

// The one's-complement sum of big-endian words.
std::uint32_t Sum(const Bytes& b, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < b.size(); i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Data of even length n whose datagram between the two addresses and ports
// has a computed checksum of 0: the whole sums to 0xFFFF. Sums do not depend
// on the direction, so Linux's echo has the same property.
Bytes ZeroSumData(const char* a, std::uint16_t pa, const char* b, std::uint16_t pb, std::size_t n) {
    Bytes data = Pattern(n, 7);
    data[n - 2] = data[n - 1] = 0;
    Bytes all(12 + 8);
    std::uint32_t x = ntohl(inet_addr(a)), y = ntohl(inet_addr(b));
    for (int i = 0; i < 4; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
        all[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(y >> (24 - 8 * i));
    }
    const std::uint16_t length = static_cast<std::uint16_t>(8 + n);
    all[9] = 17;
    all[10] = all[16] = static_cast<std::uint8_t>(length >> 8);
    all[11] = all[17] = static_cast<std::uint8_t>(length);
    all[12] = static_cast<std::uint8_t>(pa >> 8);
    all[13] = static_cast<std::uint8_t>(pa);
    all[14] = static_cast<std::uint8_t>(pb >> 8);
    all[15] = static_cast<std::uint8_t>(pb);
    all.insert(all.end(), data.begin(), data.end());
    const std::uint16_t fill = static_cast<std::uint16_t>(0xFFFF - Sum(all));
    data[n - 2] = static_cast<std::uint8_t>(fill >> 8);
    data[n - 1] = static_cast<std::uint8_t>(fill);
    return data;
}

std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

class UdpPeer : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Both sides know each other's MAC address before the first datagram.
        Output o = InNs({"/bin/ping", "-n", "-c", "1", "-W", "10", kStack});
        ASSERT_EQ(o.code, 0) << o.text;
    }

    // tshark says it captures a moment before it does, so what is to be
    // captured runs between two marks seen in its output: Linux's ARP
    // requests for addresses nobody has.
    bool Mark(Background& capture, const std::string& nobody) const {
        for (int i = 0; i < 30; ++i) {
            InNs({"/bin/ping", "-n", "-c", "1", "-W", "1", nobody}, 10s);
            if (capture.WaitFor("Who has " + nobody + "?", 1s)) return true;
        }
        return false;
    }
    std::unique_ptr<Background> StartCapture(const std::string& filter, const std::string& pcap) const {
        auto capture = std::make_unique<Background>(
            ns_->In({"tshark", "-n", "-l", "-P", "-i", kTap, "-f", "arp or " + filter, "-a", "duration:300", "-w",
                     pcap}),
            pcap + ".log");
        if (!capture->WaitFor("Capturing on") || !Mark(*capture, "192.0.2.99")) return nullptr;
        return capture;
    }
    // The captured frames other than ARP, one vector of fields each.
    std::vector<std::vector<std::string>> Dissect(Background& capture, const std::string& pcap,
                                                  const std::vector<std::string>& fields) const {
        EXPECT_TRUE(Mark(capture, "192.0.2.98")) << capture.Log();
        capture.Interrupt();
        std::vector<std::string> cmd = {"tshark", "-n", "-r", pcap, "-Y", "not arp", "-T", "fields", "-E",
                                        "separator=|"};
        for (const auto& f : fields) {
            cmd.push_back("-e");
            cmd.push_back(f);
        }
        Output o = RunCommand(cmd, 120s);
        EXPECT_EQ(o.code, 0) << o.text;
        std::vector<std::vector<std::string>> frames;
        for (const std::string& line : Split(o.text, '\n')) {
            auto values = Split(line, '|');
            while (values.size() < fields.size() && !line.empty() && line.find('|') != std::string::npos)
                values.push_back("");  // empty trailing fields
            if (values.size() == fields.size()) frames.push_back(values);  // not tshark's own remarks
        }
        return frames;
    }

    static void TraceWord(std::uint16_t bits) { wsock32::SockIo(2000, bits); }
};

// ---- Both ways, with a checksum computed as 0 and a datagram in fragments

TEST_F(UdpPeer, DatagramsBothWaysWithChecksumFFFFAndFragments) {
    const std::string pcap = root_.path() + "/udp.pcap";
    auto wire = StartCapture("udp or (ip[6:2] & 0x3fff != 0)", pcap);
    ASSERT_TRUE(wire);
    // Linux echoes every datagram to its sender and reports what it got.
    Background echo(ns_->In({"/usr/bin/python3", "-u", "-c",
                             "import socket\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('192.0.2.1', 6000))\n"
                             "s.settimeout(60)\n"
                             "print('ready')\n"
                             "for i in range(3):\n"
                             "    d, a = s.recvfrom(65536)\n"
                             "    print('got %d %s:%d %s' % (len(d), a[0], a[1], d.hex()))\n"
                             "    s.sendto(d, a)\n"}),
                    root_.path() + "/echo.log");
    ASSERT_TRUE(echo.WaitFor("ready")) << echo.Log();

    const std::uint32_t s = client::Open(kDatagram, 17);
    ASSERT_NE(s, 0u) << client::LastError();
    ASSERT_EQ(client::Bind(s, "0.0.0.0", 5000), 0);
    const Bytes zero = ZeroSumData(kStack, 5000, kLinux, 6000, 32);
    const Bytes payloads[] = {Pattern(100, 1), zero, Pattern(8184, 3)};
    for (const Bytes& p : payloads) {
        SCOPED_TRACE(p.size());
        ASSERT_EQ(client::SendTo(s, p, kLinux, 6000), static_cast<int>(p.size()));
        ASSERT_TRUE(echo.WaitFor("got " + std::to_string(p.size()) + " 192.0.2.2:5000 " + Hex(p))) << echo.Log();
        client::From from;
        Bytes back;
        ASSERT_TRUE(client::Receive(s, back, &from, 20s));
        EXPECT_EQ(back, p);
        EXPECT_EQ(from.address, kLinux);
        EXPECT_EQ(from.port[0] << 8 | from.port[1], 6000);
    }
    EXPECT_EQ(echo.Wait().code, 0) << echo.Log();
    client::Close(s);

    // What tshark saw: checksums, and the large datagram in fragments both ways.
    auto frames = Dissect(*wire, pcap, {"ip.src", "ip.flags.mf", "ip.frag_offset", "udp.length", "udp.checksum"});
    int ffff_from_stack = 0, ffff_from_linux = 0, fragments_from_stack = 0, fragments_from_linux = 0;
    std::string seen;
    for (const auto& f : frames) {
        seen += f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4] + "\n";
        const bool from_stack = f[0] == kStack;
        if (f[4] == "0xffff") ++(from_stack ? ffff_from_stack : ffff_from_linux);
        const bool more = f[1] == "1" || f[1] == "True";
        if (more || (!f[2].empty() && f[2] != "0")) ++(from_stack ? fragments_from_stack : fragments_from_linux);
    }
    EXPECT_EQ(ffff_from_stack, 1) << seen;
    EXPECT_EQ(ffff_from_linux, 1) << seen;
    // 8192 bytes of IP payload at 1480 bytes a fragment.
    EXPECT_EQ(fragments_from_stack, 6) << seen;
    EXPECT_EQ(fragments_from_linux, 6) << seen;
}

// ---- Port unreachable: to Linux's connected socket, never for broadcasts

TEST_F(UdpPeer, PortUnreachableRefusesLinuxButNotForBroadcasts) {
    const std::string pcap = root_.path() + "/icmp.pcap";
    auto wire = StartCapture("icmp", pcap);
    ASSERT_TRUE(wire);
    Output o = Python(
        "import socket, time\n"
        "b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "b.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
        "b.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'quenlo0')\n"
        "for to in ('192.0.2.255', '255.255.255.255'):\n"
        "    b.sendto(b'nobody here', (to, 7777))\n"
        "time.sleep(1)\n"
        "c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "c.connect(('192.0.2.2', 7777))\n"
        "c.settimeout(10)\n"
        "c.send(b'hello')\n"
        "try:\n"
        "    c.recv(100)\n"
        "    print('answered')\n"
        "except ConnectionRefusedError:\n"
        "    print('refused')\n"
        "except socket.timeout:\n"
        "    print('timeout')\n");
    EXPECT_EQ(o.code, 0) << o.text;
    EXPECT_NE(o.text.find("refused"), std::string::npos) << o.text;
    // Exactly one ICMP message: the port unreachable for the unicast.
    auto frames = Dissect(*wire, pcap, {"ip.src", "icmp.type", "icmp.code", "udp.dstport"});
    std::string seen;
    for (const auto& f : frames) seen += f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "\n";
    // The outer source is the stack, the quoted one Linux.
    EXPECT_EQ(seen, std::string(kStack) + "," + kLinux + "|3|3|7777\n");
}

// ---- A raw ICMP echo from the stack's client to Linux and back

TEST_F(UdpPeer, RawIcmpEchoToLinuxAndBack) {
    const std::uint32_t s = client::Open(kRaw, 1);
    ASSERT_NE(s, 0u) << client::LastError();
    Bytes echo = {8, 0, 0, 0, 0x42, 0x42, 0, 1};
    Bytes data = Pattern(32, 9);
    echo.insert(echo.end(), data.begin(), data.end());
    const std::uint16_t c = static_cast<std::uint16_t>(~Sum(echo));
    echo[2] = static_cast<std::uint8_t>(c >> 8);
    echo[3] = static_cast<std::uint8_t>(c);
    ASSERT_EQ(client::SendTo(s, echo, kLinux, 0), static_cast<int>(echo.size()));
    client::From from;
    Bytes reply;
    ASSERT_TRUE(client::Receive(s, reply, &from, 20s));
    ASSERT_EQ(reply.size(), echo.size());
    EXPECT_EQ(reply[0], 0) << "an echo reply";
    EXPECT_EQ(Sum(reply), 0xFFFFu) << "its checksum holds";
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), echo.begin() + 4)) << "identifier, sequence and data";
    EXPECT_EQ(from.address, kLinux);
    EXPECT_EQ(from.port[0], 1) << "the protocol in the port field";
    EXPECT_EQ(from.port[1], 0);
    client::Close(s);
}

// ---- Damaged datagrams are dropped and counted; the receiver gets only the sound one

TEST_F(UdpPeer, DamagedDatagramsAreDroppedAndCounted) {
    const std::uint32_t s = client::Open(kDatagram, 17);
    ASSERT_NE(s, 0u) << client::LastError();
    ASSERT_EQ(client::Bind(s, kStack, 5000), 0);
    TraceWord(0x0080);  // TRACE_UDP
    Trace();            // what start-up wrote
    Output o = Scapy("e = Ether(src='" + linux_mac_ + "', dst='" + stack_mac_ +
                     "') / IP(src='192.0.2.1', dst='192.0.2.2')\n"
                     "bad = [UDP(sport=4000, dport=5000, len=0) / Raw(b'0123456789'),\n"
                     "       UDP(sport=4000, dport=5000, len=7) / Raw(b'0123456789'),\n"
                     "       UDP(sport=4000, dport=5000, len=200) / Raw(b'0123456789'),\n"
                     "       UDP(sport=4000, dport=5000, chksum=0x1234) / Raw(b'0123456789')]\n"
                     "for u in bad:\n"
                     "    sendp(e / u, iface=IFACE)\n"
                     "sendp(e / UDP(sport=4000, dport=5000) / Raw(b'sound'), iface=IFACE)\n"
                     "print('sent')\n");
    ASSERT_EQ(o.code, 0) << o.text;
    client::From from;
    Bytes got;
    ASSERT_TRUE(client::Receive(s, got, &from, 20s));
    EXPECT_EQ(std::string(got.begin(), got.end()), "sound");
    EXPECT_EQ(from.port[0] << 8 | from.port[1], 4000);
    // Nothing else arrives.
    EXPECT_FALSE(client::Receive(s, got, nullptr, 500ms)) << got.size() << " more bytes";
    std::string trace = Trace();
    auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("UDP length error "), 3) << trace;
    EXPECT_EQ(count("UDP checksum error "), 1) << trace;
    TraceWord(0);
    client::Close(s);
}

}  // namespace
}  // namespace quenlo_test
