// TCP over IPv6 in-process: the socket module's IPv6 routines are stood in
// for (what is sent is recorded, the MTU lookup answers what the test says)
// and the test plays the peer through the IPv6 delivery hook.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"
#include "platform/nt/clock.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/unit/stack_under_test.h"
#include "tests/unit/tcp/tcp_segment.h"

namespace quenlo_test {
namespace {

constexpr std::uint16_t kPeerPort = 40000;

// The hooks set in SetUp are lambdas without captures, so what they answer and record has to live
// in static members. These outlast a single test, which is why SetUp resets each of them.
struct Stand6 {
    static inline std::vector<Bytes> sent;  // IPv6 datagrams, from the IPv6 header on
    static inline std::int32_t mtu = 1500;
    static inline Addr6 us{};
};

struct Seg : TcpFields {
    Addr6 src{}, dst{};
};

// Splits a recorded datagram at fixed IPv6 offsets: payload length at 4, next header at 6,
// addresses at 8 and 24, TCP from byte 40. An extension header would shift the TCP part, so the
// next header must be 6. Summing the segment with its own checksum field included must give 0.
Seg Parse(const Bytes& ip) {
    Seg s;
    const std::uint8_t* h = ip.data() + 40;
    const std::int32_t length = IPV4::Get16(ip.data() + 4);
    EXPECT_EQ(ip[6], 6) << "next header";
    // The payload length leaves out the IPv6 header: a bare 20-byte TCP header gives length 20 in
    // a 60-byte datagram.
    EXPECT_EQ(ip.size(), 40u + static_cast<std::size_t>(length));
    std::copy(ip.begin() + 8, ip.begin() + 24, s.src.begin());
    std::copy(ip.begin() + 24, ip.begin() + 40, s.dst.begin());
    ReadTcp(h, h + length, s);
    // The checksum covers the 32 address bytes of the IPv6 header.
    EXPECT_EQ(SOCK_TCP::TCP_CHECKSUM2(h, length, ip.data() + 8, 32), 0);
    return s;
}

class Tcp6 : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the stack starts, so that its first timers already run on this clock. It
        // stands 20 s below the 32-bit limit, and a test that advances further than that crosses
        // the wrap.
        nt::SetSystemTimeMs(0xFFFFFFFFull - 20000);
        ASSERT_TRUE(stack_.Start({.sockets = true}));
        Stand6::sent.clear();
        Stand6::mtu = 1500;
        Stand6::us = us_;
        SOCK_IP::V6.ISLOCAL_V6 = [](const std::uint8_t* a) { return std::memcmp(a, Stand6::us.data(), 16) == 0; };
        // The destination is ignored: whatever the peer, the source is our one address.
        SOCK_IP::V6.FIND_SOURCE_IP_V6 = [](const std::uint8_t*, std::uint8_t* source) {
            std::memcpy(source, Stand6::us.data(), 16);
        };
        // Copies the datagram out of the packet, so the record stays valid whatever becomes of the
        // buffer afterwards. Returning true reports the send as successful.
        SOCK_IP::V6.IP_SEND_V6 = [](PACKET* p, std::uint16_t) {
            Stand6::sent.emplace_back(p->ip(), p->ip() + 40 + IPV4::Get16(p->ip() + 4));
            return true;
        };
        // Reads the value at the time of the call, so a test may change Stand6::mtu after SetUp,
        // as long as it does so before the connection works out its MSS.
        SOCK_IP::V6.FIND_MTU_V6 = [](const std::uint8_t*) { return Stand6::mtu; };
    }
    void TearDown() override {
        // The tests leave their sockets open. They have to go before the count is checked, and
        // pool blocks are counted only after the stack has stopped.
        SOCKS::KILLSOCKETS(0);
        EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
        stack_.Stop();
        EXPECT_EQ(stack_.PoolBlocksLeft(), 0);
    }

    // The peer sends a segment to the stack; `damage` flips a bit of the checksum.
    void Peer(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& data = {},
              const Bytes& options = {}, std::uint16_t dport = 80, bool damage = false) {
        Bytes t = TcpSegment(peer_port_, dport, seq, ack, flags, 16384, options, data);
        // Source then destination, the order they have in the IPv6 header. The peer is the source
        // here.
        std::uint8_t addresses[32];
        std::memcpy(addresses, peer_.data(), 16);
        std::memcpy(addresses + 16, us_.data(), 16);
        std::uint16_t sum = SOCK_TCP::TCP_CHECKSUM2(t.data(), static_cast<std::int32_t>(t.size()), addresses, 32);
        // Flipping this bit shifts the sum by 256, which is no multiple of 65535, so the ones'
        // complement check cannot still come out right.
        if (damage) sum ^= 0x0100;
        IPV4::Put16(&t[16], sum);
        Bytes f = Datagram6(peer_, us_, 6, t);
        SOCK_IP::SockHold hold;
        // The frame starts with a 14-byte link header that the requested size leaves out, while
        // p->length counts it. A bare 20-byte TCP header makes a 74-byte frame and a request for
        // 60.
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(f.size()) - 14);
        ASSERT_NE(p, nullptr);
        std::memcpy(p->frame, f.data(), f.size());
        p->length = static_cast<std::uint16_t>(f.size());
        NET_IP::IP_DELIVER_V6(p);
        // p was non-null before delivery, so a null here means the packet has been taken over.
        // Only one that is still ours is released.
        if (p) RELEASE(p);
    }

    // Returns the segments recorded since the previous call. Calling it and dropping the result
    // clears the way for the next check, and the dropped segments still go through Parse's
    // expectations.
    std::vector<Seg> Sent() {
        std::vector<Seg> out;
        for (; taken_ < Stand6::sent.size(); ++taken_) out.push_back(Parse(Stand6::sent[taken_]));
        return out;
    }

    // Indexes the table unchecked, so s must be a number that _SOCKET or ACCEPT returned.
    static TTcpSocket* T(std::int32_t s) { return SOCK_TCP::AS_TCP(SOCKS::SOCKET_TABLE[s]); }

    // Family in the first byte, port at 2, address at 8 to 23. The rest stays zero, which matters
    // because the tests compare all 24 bytes with what the name calls return.
    static std::array<std::uint8_t, 24> Sa6(const Addr6& a, std::uint16_t port) {
        std::array<std::uint8_t, 24> b{};
        b[0] = 23;
        IPV4::Put16(b.data() + 2, port);
        std::copy(a.begin(), a.end(), b.begin() + 8);
        return b;
    }

    const Addr6 us_ = Ip6("2001:db8:1::2");
    const Addr6 peer_ = Ip6("2001:db8:1::1");
    // Index of the first entry of Stand6::sent not yet returned. It starts at 0 to match the
    // vector that SetUp empties.
    std::size_t taken_ = 0;
    // Source port of the peer's segments. Tests that connect to port 80 set it to 80, or the
    // replies would not match the connection.
    std::uint16_t peer_port_ = kPeerPort;
    StackUnderTest stack_;
};

// The expected MSS is the MTU less 60 (40 for IPv6, 20 for TCP), capped by TCP_MSS and floored at
// MIN_MSS: 1500 gives 1440, while 80 would give 20 and is raised. The 9000 in the rows without a
// lookup must have no effect; used for the peer, it would give 8172 instead of 1440.
TEST_F(Tcp6, SegmentSizeFromTheIpv6MtuLookup) {
    const Addr6 loopback = Ip6("::1");
    struct Row {
        const char* what;
        bool lookup;  // the IPv6 layer's lookup is installed
        std::int32_t mtu;
        std::uint16_t tcp_mss;
        const Addr6* to;
        std::uint16_t mss;
    };
    const Row rows[] = {
        {"Ethernet", true, 1500, 8172, &peer_, 1440},
        {"the IPv6 minimum MTU", true, 1280, 8172, &peer_, 1220},
        {"loopback", true, 8232, 8172, &loopback, 8172},
        {"the setting is lower", true, 1500, 1000, &peer_, 1000},
        {"an MTU too small for the headers is floored", true, 80, 8172, &peer_, SOCK_TCP::MIN_MSS},
        {"no lookup: Ethernet is assumed", false, 9000, 8172, &peer_, 1440},
        {"no lookup, loopback", false, 9000, 8172, &loopback, 8172},
    };
    // TCP_MSS is shared by the whole process, so it is put back for later tests. The loop uses
    // EXPECT rather than ASSERT, so a failing row cannot skip the restore.
    const std::uint16_t saved = SOCK_TCP::TCP_MSS;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Stand6::mtu = r.mtu;
        SOCK_TCP::TCP_MSS = r.tcp_mss;
        auto lookup = SOCK_IP::V6.FIND_MTU_V6;
        if (!r.lookup) SOCK_IP::V6.FIND_MTU_V6 = nullptr;
        EXPECT_EQ(SOCK_TCP::CALC_MSS_V6(r.to->data()), r.mss);
        SOCK_IP::V6.FIND_MTU_V6 = lookup;
    }
    SOCK_TCP::TCP_MSS = saved;
}

TEST_F(Tcp6, ActiveOpenDataDamageAndTheAddressesOfBothEnds) {
    Stand6::mtu = 1280;
    std::int32_t s = SOCKS::_SOCKET(23, 1, 0);
    ASSERT_GT(s, 0);
    SOCKS::SETNONBLOCKING(s, 1);
    auto to = Sa6(peer_, 80);
    // The non-blocking connect reports WSAEWOULDBLOCK, yet its SYN is already out: it is read
    // below without a pass in between.
    EXPECT_EQ(SOCKS::CONNECT(s, to.data(), 24), -1);
    EXPECT_EQ(SOCKS::ERRNO(), WSAEWOULDBLOCK);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN);
    EXPECT_EQ(out[0].mss, 1220) << "the MTU of the path less 60";
    EXPECT_EQ(out[0].src, us_) << "the source for the peer";
    EXPECT_EQ(out[0].dst, peer_);
    EXPECT_EQ(out[0].dport, 80);
    const std::uint32_t iss = out[0].seq;
    const std::uint16_t port = out[0].sport;
    peer_port_ = 80;
    // The option is kind 2, length 4, value 0x03E8 = 1000, which is below our own 1220 and so
    // becomes the connection's MSS. The SYN uses up 5000, so the peer's data starts at 5001.
    Peer(5000, iss + 1, TCP_SYN | TCP_ACK, {}, {2, 4, 0x03, 0xE8}, port);  // MSS 1000
    ASSERT_EQ(T(s)->state, TCPS_ESTABLISHED);
    EXPECT_EQ(T(s)->mss, 1000);
    Sent();

    std::uint8_t name[32];
    std::int32_t len = sizeof name;
    ASSERT_EQ(SOCKS::GETSOCKNAME(s, name, &len), 0);
    EXPECT_EQ(len, 24);
    auto own = Sa6(us_, port);
    EXPECT_EQ(Bytes(name, name + 24), Bytes(own.begin(), own.end()));
    // The length is the buffer size going in and the name's size coming out, so it is set again
    // before each call.
    len = sizeof name;
    ASSERT_EQ(SOCKS::GETPEERNAME(s, name, &len), 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(Bytes(name, name + 24), Bytes(to.begin(), to.end()));

    // More than a segment: the congestion window starts at one segment of
    // the peer's MSS.
    const Bytes data = Pattern(2500, 3);
    EXPECT_EQ(SOCKS::SEND(s, data.data(), 2500, 0), 1000);
    SOCK_TCP::TCP_PROCESS();
    out = Sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].data, Bytes(data.begin(), data.begin() + 1000));
    EXPECT_EQ(out[0].seq, iss + 1);

    // A segment whose checksum does not hold is dropped: no data, no answer.
    Peer(5001, iss + 1, TCP_ACK, Pattern(30, 8), {}, port, true);
    EXPECT_TRUE(Sent().empty());
    std::uint8_t buf[64];
    EXPECT_EQ(SOCKS::RECV(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(SOCKS::ERRNO(), WSAEWOULDBLOCK);
    // The same segment sound is taken and acknowledged (in a later pass).
    Peer(5001, iss + 1, TCP_ACK, Pattern(30, 8), {}, port);
    nt::AdvanceSystemTimeMs(300);
    SOCK_TCP::TCP_PROCESS();
    out = Sent();
    ASSERT_FALSE(out.empty());
    // 5001 plus 30 bytes. Our 1000 bytes are still unacknowledged, so other segments may precede
    // this one; the last is checked.
    EXPECT_EQ(out.back().ack, 5031u);
    EXPECT_EQ(SOCKS::RECV(s, buf, sizeof buf, 0), 30);
    EXPECT_TRUE(std::equal(buf, buf + 30, Pattern(30, 8).begin()));
}

TEST_F(Tcp6, PassiveOpenAndResetsForNoSocket) {
    // A SYN to a port without a listener: the reset goes back with the
    // 16-byte addresses exchanged and acknowledges the SYN.
    Peer(700, 0, TCP_SYN, {}, {}, 9);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, 701u);
    EXPECT_EQ(out[0].src, us_);
    EXPECT_EQ(out[0].dst, peer_);
    EXPECT_EQ(out[0].sport, 9);
    EXPECT_EQ(out[0].dport, kPeerPort);
    // An ACK to it: a plain reset with the acknowledged number as sequence.
    Peer(701, 4242, TCP_ACK, {}, {}, 9);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    EXPECT_EQ(out[0].seq, 4242u);

    // A listener bound to the unspecified address: the child holds the
    // datagram's destination as its local address.
    std::int32_t l = SOCKS::_SOCKET(23, 1, 6);
    ASSERT_GT(l, 0);
    SOCKS::SETNONBLOCKING(l, 1);
    auto any = Sa6(Ip6("::"), 7);
    ASSERT_EQ(SOCKS::BIND(l, any.data(), 24), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 1), 0);
    Peer(7000, 0, TCP_SYN, {}, {2, 4, 0x05, 0x00}, 7);  // MSS 1280
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].ack, 7001u);
    EXPECT_EQ(out[0].mss, 1280) << "the peer's, below the path's 1440";
    EXPECT_EQ(out[0].src, us_);
    // The ACK that completes the handshake also carries 100 bytes, which the child must keep until
    // it is accepted and read.
    Peer(7001, out[0].seq + 1, TCP_ACK, Pattern(100), {}, 7);
    std::uint8_t from[32];
    std::int32_t len = sizeof from;
    std::int32_t c = SOCKS::ACCEPT(l, from, &len);
    ASSERT_GT(c, 0);
    EXPECT_EQ(len, 24);
    auto peer_name = Sa6(peer_, kPeerPort);
    EXPECT_EQ(Bytes(from, from + 24), Bytes(peer_name.begin(), peer_name.end()));
    // The listener and its child; the segments to port 9 left no socket behind.
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 2);
    std::uint8_t name[24];
    len = 24;
    ASSERT_EQ(SOCKS::GETSOCKNAME(c, name, &len), 0);
    auto own = Sa6(us_, 7);
    EXPECT_EQ(Bytes(name, name + 24), Bytes(own.begin(), own.end()));
    std::uint8_t buf[200];
    EXPECT_EQ(SOCKS::RECV(c, buf, sizeof buf, 0), 100);
    EXPECT_EQ(T(c)->family, 23);
}

TEST_F(Tcp6, RetriesAndTheCloseCarryTheIpv6Addresses) {
    // The SYN, unanswered, goes again with its MSS option after 5 s.
    std::int32_t s = SOCKS::_SOCKET(23, 1, 0);
    ASSERT_GT(s, 0);
    SOCKS::SETNONBLOCKING(s, 1);
    auto to = Sa6(peer_, 80);
    SOCKS::CONNECT(s, to.data(), 24);
    std::vector<Seg> syns;
    // Reads before it advances, so the first round collects the SYN sent by CONNECT. Sixty steps
    // of 100 ms allow 6 s, enough for the retry at 5 s.
    for (int step = 0; step < 60 && syns.size() < 2; ++step) {
        for (const Seg& g : Sent()) syns.push_back(g);
        nt::AdvanceSystemTimeMs(100);
        SOCK_TCP::TCP_PROCESS();
    }
    ASSERT_EQ(syns.size(), 2u);
    for (const Seg& g : syns) {
        EXPECT_EQ(g.flags, TCP_SYN);
        EXPECT_EQ(g.mss, 1440);
        EXPECT_EQ(g.seq, syns[0].seq);
        EXPECT_EQ(g.src, us_);
        EXPECT_EQ(g.dst, peer_);
    }
    const std::uint32_t iss = syns[0].seq;
    const std::uint16_t port = syns[0].sport;
    peer_port_ = 80;
    Peer(900, iss + 1, TCP_SYN | TCP_ACK, {}, {2, 4, 0x05, 0xA0}, port);
    ASSERT_EQ(T(s)->state, TCPS_ESTABLISHED);
    Sent();

    // Data that is not acknowledged is sent again, the same bytes from the same place.
    const Bytes data = Pattern(100, 4);
    ASSERT_EQ(SOCKS::SEND(s, data.data(), 100, 0), 100);
    std::vector<Seg> copies;
    // Here the pass comes first, since it sends the queued data. Segments without data are skipped
    // so that only copies of the data count.
    for (int step = 0; step < 200 && copies.size() < 2; ++step) {
        SOCK_TCP::TCP_PROCESS();
        for (const Seg& g : Sent())
            if (!g.data.empty()) copies.push_back(g);
        nt::AdvanceSystemTimeMs(100);
    }
    ASSERT_EQ(copies.size(), 2u);
    for (const Seg& g : copies) {
        EXPECT_EQ(g.seq, iss + 1);
        EXPECT_EQ(g.data, data);
        EXPECT_EQ(g.src, us_);
        EXPECT_EQ(g.dst, peer_);
        EXPECT_EQ(g.ack, 901u);
    }
    // Acknowledges all 100 bytes (iss + 1 + 100), so no retransmission can mix with the FIN, which
    // must be the only segment below.
    Peer(901, iss + 101, TCP_ACK, {}, {}, port);

    // Our close: the FIN from the pass; the peer's FIN and ACK end it in time_wait.
    ASSERT_EQ(SOCKS::CLOSESOCKET(s), 0);
    SOCK_TCP::TCP_PROCESS();
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(out[0].seq, iss + 101);
    // Our FIN takes one sequence number, hence iss + 102. The peer has sent no data, so its own
    // FIN is at 901 and is answered with 902.
    Peer(901, iss + 102, TCP_FIN | TCP_ACK, {}, {}, port);
    out = Sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags, TCP_ACK);
    EXPECT_EQ(out.back().ack, 902u);
    EXPECT_EQ(out.back().dst, peer_);
}

}  // namespace
}  // namespace quenlo_test
