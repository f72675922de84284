// TCP in-process: a recording interface stands for the wire and the test plays
// the peer; the clock is injected and starts just below the 32-bit wrap.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/shell/tcpthread.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"
#include "platform/nt/clock.h"
#include "platform/nt/dpc.h"
#include "platform/nt/sync.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/unit/tcp/tcp_fixture.h"

namespace quenlo_test {
namespace {

// ---- Opens, data and closes through the state table

TEST_F(Tcp, ActiveOpenDataAndOrderlyCloseFromThePeer) {
    std::int32_t s = Established(5000);
    TTcpSocket* t = T(s);
    EXPECT_EQ(t->mss, 1460);
    Bytes hello = Pattern(10);
    EXPECT_EQ(SOCKS::SEND(s, hello.data(), 10, 0), 10);
    Pass();  // small data leaves in the first pass with nothing in flight, with PSH
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(out[0].seq, iss_ + 1);
    EXPECT_EQ(out[0].data, hello);
    // Data and FIN in one segment: stored, FIN acknowledged, close_wait.
    Bytes reply = Pattern(20, 9);
    PeerTo(5001, iss_ + 11, TCP_ACK | TCP_FIN, reply);
    EXPECT_EQ(t->state, TCPS_CLOSE_WAIT);
    out = Sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, 5001u + 20 + 1);
    std::uint8_t buf[64];
    EXPECT_EQ(SOCKS::RECV(s, buf, 64, 0), 20);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buf));
    EXPECT_EQ(SOCKS::RECV(s, buf, 64, 0), 0);
    // Our close sends the FIN from the pass; the peer's ACK of it ends the connection.
    EXPECT_EQ(SOCKS::CLOSESOCKET(s), 0);
    Pass();
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    PeerTo(5022, out[0].seq + 1, TCP_ACK);
    Pass();
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
}

TEST_F(Tcp, PassiveOpenAcceptAndHalfCloseReadsToTheEnd) {
    std::int32_t l = NewSocket();
    Addr4 any = V4("0.0.0.0", 7);
    ASSERT_EQ(SOCKS::BIND(l, any.b, 16), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 100), 0);
    EXPECT_EQ(T(l)->backlog, 5);
    Peer(7000, 0, TCP_SYN, {}, 16384, {2, 4, 0x02, 0x18}, 7);  // MSS 536
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].ack, 7001u);
    EXPECT_EQ(out[0].mss, 536);  // the child's own segment size, from its SYN
    Peer(7001, out[0].seq + 1, TCP_ACK, Pattern(100), 16384, {}, 7);
    std::uint8_t addr[16];
    std::int32_t len = 16;
    std::int32_t c = SOCKS::ACCEPT(l, addr, &len);
    ASSERT_GT(c, 0);
    EXPECT_EQ(T(c)->mss, 536);
    EXPECT_EQ(IPV4::Get16(addr + 2), kPeerPort);
    // We shut our side: FIN leaves; the peer's data still arrives and is read to its FIN.
    ASSERT_EQ(SOCKS::SHUTDOWN(c, 1), 0);
    Pass();
    out = Sent();
    auto f = std::find_if(out.begin(), out.end(), [](const Seg& g) { return (g.flags & TCP_FIN) != 0; });
    ASSERT_NE(f, out.end());
    std::uint32_t fin = f->seq;
    Peer(7101, fin + 1, TCP_ACK, Pattern(50, 3), 16384, {}, 7);
    EXPECT_EQ(T(c)->state, TCPS_FIN_WAIT_2);
    Peer(7151, fin + 1, TCP_ACK | TCP_FIN, {}, 16384, {}, 7);
    EXPECT_EQ(T(c)->state, TCPS_CLOSED);
    std::uint8_t buf[256];
    EXPECT_EQ(SOCKS::RECV(c, buf, 256, 0), 150);
    EXPECT_EQ(SOCKS::RECV(c, buf, 256, 0), 0);  // an orderly end, after the data
}

// ---- The fault rows

TEST_F(Tcp, MalformedAndMisaddressedSegmentsAreDroppedUnanswered) {
    std::int32_t l = NewSocket();
    Addr4 a = V4(kUs, 7);
    ASSERT_EQ(SOCKS::BIND(l, a.b, 16), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 1), 0);
    struct Row {
        const char* what;
        const char* to;
        std::uint8_t offset_words;
    };
    const Row rows[] = {
        {"data offset 15 beyond a 20-byte segment", kUs, 15},
        {"data offset 4", kUs, 4},
        {"a broadcast destination", "192.0.2.255", 0},
        {"the limited broadcast", "255.255.255.255", 0},
        {"a multicast destination", "224.0.0.1", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Peer(1, 0, TCP_SYN, {}, 16384, {}, 7, r.to, r.offset_words);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);
    }
    // Bound to one address: a SYN to another address of the host finds no
    // listener (so it gets the no-socket reset), and no child is made.
    wire_->ADD_ADDRESS(Ip("192.0.2.3"), Ip("255.255.255.0"), 0);
    Peer(1, 0, TCP_SYN, {}, 16384, {}, 7, "192.0.2.3");
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, 2u);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);
}

TEST_F(Tcp, NoSocketResetsAndSynSentStrayAck) {
    // SYN with 10 data bytes to a closed port: RST+ACK, ack = seq + 11, seq 0.
    Peer(500, 0, TCP_SYN, Pattern(10), 16384, {}, 9);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, 511u);
    EXPECT_EQ(out[0].seq, 0u);
    Peer(500, 777, TCP_ACK, {}, 16384, {}, 9);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    EXPECT_EQ(out[0].seq, 777u);
    Peer(500, 777, TCP_RST, {}, 16384, {}, 9);
    EXPECT_TRUE(Sent().empty());

    // A connect in syn_sent answers an ACK it never asked for with a reset and carries on.
    std::int32_t s = NewSocket();
    Addr4 a = V4(kPeer, 80);
    SOCKS::CONNECT(s, a.b, 16);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    port_ = out[0].sport;
    iss_ = out[0].seq;
    peer_port_ = 80;
    PeerTo(9, iss_ + 5000, TCP_ACK);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    EXPECT_EQ(T(s)->state, TCPS_SYN_SENT);
    EXPECT_EQ(T(s)->pending_error, 0);
    // A reset with an acceptable ACK refuses it.
    PeerTo(0, iss_ + 1, TCP_RST | TCP_ACK);
    EXPECT_EQ(T(s)->state, TCPS_CLOSED);
    EXPECT_EQ(T(s)->pending_error, 10061);
}

TEST_F(Tcp, MssZeroIsFlooredSoEveryLoopSteps) {
    std::int32_t s = Established(1, 0);
    TTcpSocket* t = T(s);
    EXPECT_EQ(t->mss, SOCK_TCP::MIN_MSS);
    // A SYN-less segment's MSS option changes nothing.
    PeerTo(2, iss_ + 1, TCP_ACK, {}, {2, 4, 0, 0});
    EXPECT_EQ(t->mss, SOCK_TCP::MIN_MSS);
    Bytes d = Pattern(300);
    std::int32_t n = SOCKS::SEND(s, d.data(), 300, 0);
    EXPECT_GT(n, 0);
    Pass();
    auto out = Sent();
    ASSERT_FALSE(out.empty());
    EXPECT_LE(out.size(), 300u / SOCK_TCP::MIN_MSS + 1);
    for (const Seg& g : out) EXPECT_LE(g.data.size(), SOCK_TCP::MIN_MSS);
}

TEST_F(Tcp, FinWaitMovesOnOnlyWhenOurFinIsAcknowledged) {
    std::int32_t s = Established(100);
    TTcpSocket* t = T(s);
    Bytes d = Pattern(10);
    ASSERT_EQ(SOCKS::SEND(s, d.data(), 10, 0), 10);
    Pass();
    Sent();
    PeerTo(101, iss_ + 11, TCP_ACK);  // data acknowledged
    ASSERT_EQ(SOCKS::SHUTDOWN(s, 1), 0);
    Pass();
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    std::uint32_t fin = out[0].seq;
    EXPECT_EQ(t->state, TCPS_FIN_WAIT_1);
    // An ACK below the FIN keeps fin_wait_1; the peer's FIN then leads to closing.
    PeerTo(101, fin, TCP_ACK);
    EXPECT_EQ(t->state, TCPS_FIN_WAIT_1);
    PeerTo(101, fin, TCP_ACK | TCP_FIN);
    EXPECT_EQ(t->state, TCPS_CLOSING);
    Sent();
    // In closing the FIN is sent again at the time-out until it is acknowledged.
    Advance(static_cast<std::int64_t>(t->RTO()) + 50);
    Pass();
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(out[0].seq, fin);
    PeerTo(102, fin + 1, TCP_ACK);
    EXPECT_EQ(t->state, TCPS_CLOSED);
}

TEST_F(Tcp, ResetChildInSynReceivedIsFreedByThePass) {
    std::int32_t l = NewSocket();
    Addr4 any = V4("0.0.0.0", 7);
    ASSERT_EQ(SOCKS::BIND(l, any.b, 16), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 1), 0);
    Peer(3000, 0, TCP_SYN, {}, 16384, {}, 7);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 2);
    Peer(3001, 0, TCP_RST, {}, 16384, {}, 7);
    Pass();
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);
    EXPECT_EQ(T(l)->pending, 0);
    // A child that times out in syn_received goes the same way: 300 s.
    Peer(4000, 0, TCP_SYN, {}, 16384, {}, 7);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 2);
    Advance(299000);
    Pass();
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 2);
    Advance(2000);
    Pass();
    Pass();
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);
}

TEST_F(Tcp, SynReceivedAckReleasesNoByteForTheSyn) {
    std::int32_t l = NewSocket();
    Addr4 any = V4("0.0.0.0", 7);
    ASSERT_EQ(SOCKS::BIND(l, any.b, 16), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 2), 0);
    Peer(3000, 0, TCP_SYN, {}, 16384, {2, 4, 0x05, 0xB4}, 7);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    std::uint32_t child_iss = out[0].seq;
    TTcpSocket* child = SOCK_TCP::AS_TCP(SOCK_IP::SOCKETS.entries[0]);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->state, TCPS_SYN_RECEIVED);
    // Data queued in syn_received is sent at once behind the SYN.
    {
        SOCK_IP::SockHold hold;
        const std::uint8_t d[5] = {1, 2, 3, 4, 5};
        child->send_buf.PUT(d, 5);
        child->unsent = 5;
        child->FLUSH(true, false);
    }
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, child_iss + 1);
    // The peer acknowledges only the SYN: all five bytes stay.
    Peer(3001, child_iss + 1, TCP_ACK, {}, 16384, {}, 7);
    EXPECT_EQ(child->state, TCPS_ESTABLISHED);
    EXPECT_EQ(child->send_buf.count, 5);
    Peer(3001, child_iss + 3, TCP_ACK, {}, 16384, {}, 7);
    EXPECT_EQ(child->send_buf.count, 3);
}

// ---- Reassembly across the wrap of the sequence space

TEST_F(Tcp, SegmentOrdersWithDuplicatesAndOverlapsNearTheWrap) {
    const Bytes stream = Pattern(4000, 5);
    struct Piece {
        std::uint32_t off, len;
    };
    struct Order {
        const char* what;
        std::vector<Piece> pieces;
    };
    const Order orders[] = {
        {"in order", {{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}}},
        {"reversed", {{3000, 1000}, {2000, 1000}, {1000, 1000}, {0, 1000}}},
        {"duplicates", {{1000, 1000}, {1000, 1000}, {0, 1000}, {0, 1000}, {3000, 1000}, {2000, 1000}}},
        {"overlaps", {{2500, 1500}, {800, 1000}, {0, 1000}, {1500, 1200}}},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        // The peer's numbers pass 2^32 inside the stream.
        const std::uint32_t peer_iss = 0xFFFFFFFFu - 1500;
        std::int32_t s = Established(peer_iss);
        for (const Piece& p : o.pieces) {
            Bytes part(stream.begin() + p.off, stream.begin() + p.off + p.len);
            PeerTo(peer_iss + 1 + p.off, iss_ + 1, TCP_ACK, part);
        }
        Bytes got(4000);
        std::int32_t total = 0;
        for (int i = 0; i < 10 && total < 4000; ++i) {
            std::int32_t n = SOCKS::RECV(s, got.data() + total, 4000 - total, 0);
            if (n <= 0) break;
            total += n;
        }
        EXPECT_EQ(total, 4000);
        EXPECT_EQ(got, stream);
        EXPECT_EQ(T(s)->rcv_nxt, peer_iss + 1 + 4000);
        EXPECT_EQ(T(s)->held.count, 0);
        SOCKS::KILLSOCKETS(0);
        Sent();
    }
}

TEST_F(Tcp, HeldSegmentsAreCappedAndAged) {
    std::int32_t s = Established(0);
    TTcpSocket* t = T(s);
    // 800-byte pieces ahead of rcv.nxt: held up to the cap, within the window only.
    for (int i = 1; i <= 19; ++i) PeerTo(1 + 800u * static_cast<std::uint32_t>(i), iss_ + 1, TCP_ACK, Pattern(800));
    EXPECT_LE(t->held.count, SOCK_TCP::MAX_HELD);
    EXPECT_GT(t->held.count, 0);
    Advance(10500);
    Pass();
    EXPECT_EQ(t->held.count, 0);
}

// Segments held by several connections at once never take so much of the
// IP layer's datagram pool that the segment filling a hole can no longer be
// taken in (nor data sent): a reserve of the pool stays free of held ones.
TEST_F(Tcp, HeldSegmentsOfManyConnectionsLeaveThePoolAReserve) {
    std::vector<std::int32_t> conns;
    std::vector<std::uint16_t> ports;
    std::vector<std::uint32_t> isses;
    for (int c = 0; c < 5; ++c) {
        conns.push_back(Established(0));
        ports.push_back(port_);
        isses.push_back(iss_);
    }
    std::int32_t held = 0;
    for (std::size_t c = 0; c < conns.size(); ++c) {
        port_ = ports[c];
        iss_ = isses[c];
        for (std::uint32_t k = 1; k <= 15; ++k) PeerTo(1 + 800 * k, iss_ + 1, TCP_ACK, Pattern(800));
        held += T(conns[c])->held.count;
    }
    EXPECT_GT(held, 0);
    NET_PKT::LOCK();
    const std::int32_t free = NET_IP::IP_Q.nfree;
    NET_PKT::UNLOCK();
    EXPECT_GE(free, SOCK_TCP::HOLD_RESERVE(NET_IP::IP_Q)) << held << " held";
    // Every connection's missing first piece is taken in, and what it held follows.
    for (std::size_t c = 0; c < conns.size(); ++c) {
        SCOPED_TRACE(c);
        port_ = ports[c];
        iss_ = isses[c];
        TTcpSocket* t = T(conns[c]);
        const std::int32_t had = t->held.count;
        PeerTo(1, iss_ + 1, TCP_ACK, Pattern(800));
        EXPECT_EQ(t->rcv_nxt, 1u + 800u * static_cast<std::uint32_t>(had + 1));
        EXPECT_EQ(t->held.count, 0);
    }
}

// ---- Timers

TEST_F(Tcp, SynRetriesAt0_5_15_35_65_95Seconds) {
    std::int32_t s = NewSocket();
    Addr4 a = V4(kPeer, 80);
    const std::uint32_t start = VXD_SEM::MSECS();
    SOCKS::CONNECT(s, a.b, 16);
    std::vector<std::int64_t> at;
    for (int step = 0; step < 1000; ++step) {
        for (const Seg& g : Sent())
            if (g.flags == TCP_SYN) at.push_back(static_cast<std::int32_t>(VXD_SEM::MSECS() - start));
        Advance(100);
        Pass();
    }
    const std::int64_t expected[] = {0, 5000, 15000, 35000, 65000, 95000};
    ASSERT_GE(at.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(at[i], expected[i], 300) << "retry " << i;
}

TEST_F(Tcp, RtoFromSamplesAndCwndGrowth) {
    std::int32_t s = Established();
    TTcpSocket* t = T(s);
    SOCK_IP::SockHold hold;
    EXPECT_EQ(t->RTO(), 5000u);
    t->srtt = 0;
    t->last_send = VXD_SEM::MSECS() - 100;
    t->send_buf.FLUSH();
    const std::uint8_t d[3000] = {};
    t->send_buf.PUT(d, 3000);
    t->snd_una = iss_ + 1;
    t->snd_nxt = iss_ + 3001;
    t->ACKNOWLEDGETO(iss_ + 1 + 1460);
    EXPECT_NEAR(t->srtt, 800, 40);
    EXPECT_NEAR(t->RTO(), 400, 20);
    // A sample of 0 counts as 2 ms; from scratch that gives the 50 ms floor.
    t->srtt = 0;
    t->snd_una = iss_ + 1 + 1460;
    t->last_send = VXD_SEM::MSECS();
    t->ACKNOWLEDGETO(iss_ + 1 + 1500);
    EXPECT_EQ(t->RTO(), 50u);
    // After a time-out cwnd is one mss; 2920 new bytes double it twice.
    t->cwnd = 1460;
    t->snd_wnd = 16384;
    t->snd_una = iss_ + 1;
    t->send_buf.FLUSH();
    const std::uint8_t more[6000] = {};
    t->send_buf.PUT(more, 6000);
    t->snd_nxt = iss_ + 6001;
    t->ACKNOWLEDGETO(iss_ + 1 + 2920);
    EXPECT_EQ(t->cwnd, 5840);
    EXPECT_EQ(t->send_buf.count, 6000 - 2920);
}

TEST_F(Tcp, BackgroundCloseIsResetAfter30Seconds) {
    std::int32_t s = Established();
    Bytes d = Pattern(100);
    ASSERT_EQ(SOCKS::SEND(s, d.data(), 100, 0), 100);
    Pass();
    Sent();
    ASSERT_EQ(SOCKS::CLOSESOCKET(s), 0);  // returns at once; never acknowledged
    Advance(29000);
    Pass();
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);
    bool reset = false;
    for (int i = 0; i < 20 && SOCK_IP::SOCKETS.count; ++i) {
        Advance(100);
        Pass();
    }
    for (const Seg& g : Sent()) reset = reset || (g.flags & TCP_RST);
    EXPECT_TRUE(reset);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
}

TEST_F(Tcp, SettingsRequestsAndRefusedOperations) {
    std::int32_t s = NewSocket();
    Addr4 bc = V4("255.255.255.255", 80);
    EXPECT_EQ(SOCKS::CONNECT(s, bc.b, 16), -1);
    EXPECT_EQ(SOCKS::ERRNO(), WSAEINVAL);
    std::int32_t l = NewSocket();
    EXPECT_EQ(SOCKS::LISTEN(l, 1), -1);  // unbound
    EXPECT_EQ(SOCKS::ERRNO(), WSAEINVAL);
    std::uint8_t b[4];
    EXPECT_EQ(SOCKS::SEND(s, b, -5, 0), -1);
    EXPECT_EQ(SOCKS::ERRNO(), WSAEINVAL);
    // Two connects in a row share no predictable step between their numbers.
    std::int32_t a1 = NewSocket(), a2 = NewSocket();
    Addr4 p = V4(kPeer, 80);
    SOCKS::CONNECT(a1, p.b, 16);
    SOCKS::CONNECT(a2, p.b, 16);
    EXPECT_NE(T(a1)->iss & 0xFFFF, 0u);
    EXPECT_NE(T(a2)->iss - T(a1)->iss, 0u);
}



// ---- Segment size and half-open children

// A child's segment size: its SYN's MSS option when smaller than the path's,
// whatever other options come with it; without the option, the smaller of
// the setting and the path's (never 8172 over a 1500-byte Ethernet).
TEST_F(Tcp, ChildSegmentSizeFromItsSynAndThePath) {
    struct Case {
        const char* what;
        Bytes options;
        std::uint16_t tcp_mss;
        std::int32_t expect;
    };
    const Case cases[] = {
        {"no option", {}, 8172, 1460},
        {"no option, TCP_MSS 1000", {}, 1000, 1000},
        {"MSS 536 alone", {2, 4, 0x02, 0x18}, 8172, 536},
        {"MSS 9000 over Ethernet", {2, 4, 0x23, 0x28}, 8172, 1460},
        {"MSS 1200 among SACK-permitted, timestamps and window scale",
         {2, 4, 0x04, 0xB0, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, 8172, 1200},
    };
    const std::int32_t l = NewSocket();
    Addr4 any = V4("0.0.0.0", 7);
    ASSERT_EQ(SOCKS::BIND(l, any.b, 16), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 5), 0);
    std::uint16_t port = 41000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SOCK_TCP::TCP_MSS = c.tcp_mss;
        peer_port_ = ++port;
        Peer(1000, 0, TCP_SYN, {}, 16384, c.options, 7);
        auto out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].mss, c.expect) << "the SYN-ACK offers the child's size";
        SOCK_IP::SockHold hold;
        TTcpSocket* child = SOCK_TCP::AS_TCP(SOCK_IP::SOCKETS.entries[0]);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->mss, c.expect);
    }
    SOCK_TCP::TCP_MSS = 8172;
}

// ---- Blocked calls and other threads

// A close by another thread, or the caller's process going, ends a blocked
// accept, receive or send at once, without a segment from the peer and on a
// frozen clock; the connection itself then finishes in the background. A
// send that had queued part of its data answers that part, so that the
// program does not send it twice.
TEST_F(Tcp, CloseOrCallerGoneEndsBlockedAcceptReceiveAndSend) {
    enum class Op { kAccept, kReceive, kSend };
    enum class By { kClose, kCallerGone };
    struct Case {
        const char* what;
        Op op;
        By by;
        std::int32_t error;  // 0: the bytes queued before the wait are answered
    };
    const Case cases[] = {
        {"accept, closed", Op::kAccept, By::kClose, WSAEWOULDBLOCK},
        {"receive, closed", Op::kReceive, By::kClose, WSAEINTR},
        {"receive, caller gone", Op::kReceive, By::kCallerGone, WSAEINTR},
        {"send, closed", Op::kSend, By::kClose, 0},
        {"send, caller gone", Op::kSend, By::kCallerGone, 0},
    };
    const Bytes big = Pattern(100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t s;
        if (c.op == Op::kAccept) {
            s = NewSocket(false);
            Addr4 any = V4("0.0.0.0", 7);
            ASSERT_EQ(SOCKS::BIND(s, any.b, 16), 0);
            ASSERT_EQ(SOCKS::LISTEN(s, 5), 0);
        } else {
            s = Established();
            SOCKS::SETNONBLOCKING(s, 0);
        }
        nt::CancelToken token;
        std::atomic<bool> done{false};
        std::int32_t result = 0, error = 0;
        std::thread t([&] {
            nt::SetCurrentCancelToken(&token);
            std::uint8_t buf[64];
            std::int32_t len = 16;
            switch (c.op) {
            case Op::kAccept: result = SOCKS::ACCEPT(s, buf, &len); break;
            case Op::kReceive: result = SOCKS::RECV(s, buf, 64, 0); break;
            case Op::kSend: result = SOCKS::SEND(s, big.data(), static_cast<std::int32_t>(big.size()), 0); break;
            }
            error = SOCKS::ERRNO();
            nt::SetCurrentCancelToken(nullptr);
            done.store(true);
        });
        ASSERT_TRUE(Within([&] { return Waiters(s) == 1; }, 20000));
        std::int32_t queued = 0;
        if (c.op != Op::kAccept) {
            SOCK_IP::SockHold hold;
            queued = T(s)->send_buf.count;
        }
        if (c.by == By::kClose)
            EXPECT_EQ(SOCKS::CLOSESOCKET(s), 0);
        else
            token.Cancel();
        const bool ended = Within([&] { return done.load(); }, 5000);
        if (!ended) SOCKS::KILLSOCKETS(0);  // frees the thread, so that the case can fail cleanly
        t.join();
        EXPECT_TRUE(ended) << "the blocked call outlived its interruption";
        if (c.error != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_GT(queued, 0);
            EXPECT_EQ(result, queued) << "the part queued before the wait";
        }
        // Nothing the blocked send still held back was queued after the close.
        if (c.op == Op::kSend && c.by == By::kClose && ended) {
            SOCK_IP::SockHold hold;
            ASSERT_EQ(SOCK_IP::SOCKETS.count, 1);
            TTcpSocket* bg = SOCK_TCP::AS_TCP(SOCK_IP::SOCKETS.entries[0]);
            ASSERT_NE(bg, nullptr);
            EXPECT_EQ(bg->send_buf.count, queued);
        }
        SOCKS::KILLSOCKETS(0);
        EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
        Sent();
    }
}

// Sockets made by another thread while an accept waits take the descriptors
// that were free; the accepted child gets one of its own, and the table and
// the list stay whole.
TEST_F(Tcp, BlockedAcceptWhileAnotherThreadMakesSockets) {
    const std::int32_t l = NewSocket(false);
    Addr4 any = V4("0.0.0.0", 7);
    ASSERT_EQ(SOCKS::BIND(l, any.b, 16), 0);
    ASSERT_EQ(SOCKS::LISTEN(l, 5), 0);
    std::int32_t accepted = 0;
    std::thread t([&] {
        std::uint8_t a[16];
        std::int32_t len = 16;
        accepted = SOCKS::ACCEPT(l, a, &len);
    });
    ASSERT_TRUE(Within([&] { return Waiters(l) == 1; }, 20000));
    std::vector<std::int32_t> made;
    std::thread maker([&] {
        for (int i = 0; i < 20; ++i) {
            std::int32_t s = SOCKS::_SOCKET(2, 1, 6);
            if (s > 0 && i % 2) SOCKS::CLOSESOCKET(s);
            else if (s > 0) made.push_back(s);
        }
    });
    maker.join();
    ASSERT_EQ(made.size(), 10u);
    Peer(7000, 0, TCP_SYN, {}, 16384, {2, 4, 0x05, 0xB4}, 7);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    Peer(7001, out[0].seq + 1, TCP_ACK, {}, 16384, {}, 7);
    t.join();
    ASSERT_GT(accepted, 0) << SOCKS::ERRNO();
    EXPECT_EQ(std::count(made.begin(), made.end(), accepted), 0);
    EXPECT_EQ(T(accepted)->state, TCPS_ESTABLISHED);
    EXPECT_EQ(T(accepted)->descriptor, accepted);
    for (std::int32_t s : made) EXPECT_EQ(T(s)->state, TCPS_CLOSED) << s;
    SOCK_IP::SockHold hold;
    EXPECT_TRUE(SOCK_IP::SOCKETS.VERIFY());
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 12);
}


// ---- Sending at speed

// The application refills the send buffer after every acknowledgement, as a
// blocked sender does: the congestion window opens to the peer's window and
// the sender keeps that much in flight, whether the peer acknowledges each
// segment or the whole flight at once. Each acknowledgement's window is taken
// before the congestion step: what the refill queued against the old window
// must not cap the congestion window, down to one segment a round trip.
TEST_F(Tcp, CongestionWindowOpensWhileTheSenderKeepsTheBufferFull) {
    struct Case {
        const char* what;
        bool each_segment;
        int acks;
        std::size_t settled;  // acknowledgements until the window is open
    };
    const Case cases[] = {
        {"an acknowledgement for each segment", true, 200, 20},
        {"one acknowledgement for the whole flight", false, 40, 5},
    };
    const Bytes data = Pattern(1000000);
    // One connection's run; `timed_out` when the machine stalled the test
    // beyond a retransmission time-out, which closes the window by design.
    auto run = [&](const Case& c, bool& timed_out) {
        Sent();
        const std::int32_t s = Established();
        TTcpSocket* t = T(s);
        std::size_t queued = 0;
        auto refill = [&] {
            const auto n = SOCKS::SEND(s, data.data() + queued, static_cast<std::int32_t>(data.size() - queued), 0);
            if (n > 0) queued += static_cast<std::size_t>(n);
        };
        refill();
        Pass();
        std::deque<Seg> wire;
        std::uint32_t next = iss_ + 1;
        std::vector<std::uint32_t> flight;
        for (int i = 0; i < c.acks; ++i) {
            timed_out = t->retransmitting;
            if (timed_out) return;
            for (Seg& g : Sent())
                if (!g.data.empty() && g.sport == port_) wire.push_back(std::move(g));
            ASSERT_FALSE(wire.empty()) << "nothing in flight after " << i << " acknowledgements";
            do {
                const Seg g = std::move(wire.front());
                wire.pop_front();
                ASSERT_EQ(g.seq, next);
                ASSERT_TRUE(std::equal(g.data.begin(), g.data.end(), data.begin() + (g.seq - (iss_ + 1))));
                next += static_cast<std::uint32_t>(g.data.size());
            } while (!c.each_segment && !wire.empty());
            PeerTo(1001, next, TCP_ACK);
            ASSERT_EQ(t->snd_una, next);
            refill();
            Pass();
            flight.push_back(t->snd_nxt - t->snd_una);
        }
        timed_out = t->retransmitting;
        if (timed_out) return;
        // Once open, all but at most a segment of the peer's 16384-byte
        // window is in flight after every refill.
        std::uint32_t least = 0xFFFFFFFF;
        for (std::size_t i = c.settled; i < flight.size(); ++i) least = std::min(least, flight[i]);
        EXPECT_GE(least, 16384u - 1460u) << "in flight: " << ::testing::PrintToString(flight);
        EXPECT_EQ(t->cwnd, 16384);
        SOCKS::CLOSESOCKET(s);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool timed_out = true;
        for (int attempt = 0; attempt < 3 && timed_out; ++attempt) ASSERT_NO_FATAL_FAILURE(run(c, timed_out));
        EXPECT_FALSE(timed_out) << "every attempt was stalled into a retransmission";
    }
}

// Every pass the protocol thread runs is this one, so that the test can hold
// it inside its pass and see when the next one comes.
struct ThreadPass {
    enum Phase : int { kIdle, kArmed, kSkipped, kRelease, kLeft, kTimed };
    static inline std::atomic<int> phase{kIdle};
    static inline std::atomic<bool> skipped{false};
    static inline std::atomic<std::int64_t> gap_us{-1};
    static inline std::atomic<std::int64_t> calls{0};
    static inline std::chrono::steady_clock::time_point left{};

    static void Run() {
        ++calls;
        switch (phase.load()) {
        case kArmed: {
            skipped.store(!SOCK_TCP::TCP_PROCESS());
            phase.store(kSkipped);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (phase.load() != kRelease && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            left = std::chrono::steady_clock::now();
            phase.store(kLeft);
            break;
        }
        case kLeft:
            gap_us.store(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                 left)
                             .count());
            phase.store(kTimed);
            break;
        default: break;
        }
    }
};

// The protocol thread finds a receive call's pass running and skips its own;
// when that pass ends it wakes the thread for the pass that was skipped, so
// that frames that came meanwhile are not left for the thread's next 10-ms
// tick. The wake-up has been delivered before the thread leaves the skipped
// cycle, so its next pass follows at once rather than after a 10-ms wait;
// a try counts only when the thread was not held up for as long as a tick.
TEST_F(Tcp, SkippedPassIsRunAgainWithoutWaitingForTheTick) {
    TCPTHREAD::InitTcpDpc();
    ASSERT_TRUE(TCPTHREAD::InitEvents());
    TCPTHREAD::SET_ENGINE_PASS(&ThreadPass::Run);
    ASSERT_TRUE(TCPTHREAD::StartThread());
    std::vector<std::int64_t> gaps;
    bool rerun = false;
    for (int attempt = 0; attempt < 5 && !rerun; ++attempt) {
        ThreadPass::gap_us.store(-1);
        // The receive call's pass holds the stack: it has taken the pass and waits for the socket lock.
        std::optional<SOCK_IP::SockHold> hold;
        hold.emplace();
        std::atomic<bool> ran{false};
        std::thread receiver([&] { ran.store(SOCK_TCP::TCP_PROCESS()); });
        ASSERT_TRUE(Within([] { return SOCK_TCP::TCP_BUSY.load() == 1; }, 20000));
        ThreadPass::phase.store(ThreadPass::kArmed);
        ASSERT_TRUE(Within([] { return ThreadPass::phase.load() == ThreadPass::kSkipped; }, 20000));
        EXPECT_TRUE(ThreadPass::skipped.load());
        hold.reset();
        receiver.join();
        EXPECT_TRUE(ran.load());
        nt::FlushDpcs();  // the wake-up, if any, has reached the thread's event
        ThreadPass::phase.store(ThreadPass::kRelease);
        ASSERT_TRUE(Within([] { return ThreadPass::phase.load() == ThreadPass::kTimed; }, 20000));
        gaps.push_back(ThreadPass::gap_us.load());
        // Without the wake-up the thread waits out its full 10 ms here.
        rerun = ThreadPass::gap_us.load() < 8000;
        ThreadPass::phase.store(ThreadPass::kIdle);
        // Two more cycles: any event left over is used up before the next try.
        const std::int64_t seen = ThreadPass::calls.load();
        ASSERT_TRUE(Within([&] { return ThreadPass::calls.load() >= seen + 2; }, 20000));
    }
    EXPECT_TRUE(rerun) << "every try waited for the tick; gaps (us): " << ::testing::PrintToString(gaps);
    EXPECT_TRUE(TCPTHREAD::StopThread());
    TCPTHREAD::SET_ENGINE_PASS(nullptr);
    TCPTHREAD::DoneTcpDpc();
    TCPTHREAD::DoneEvents();
}

// The segment checksum, summed several bytes at a time, against a plain
// ones' complement sum of 16-bit words: every length from 0 to 70 and some
// long ones, each start alignment, both address sizes, words of 0xFFFF that
// carry at every step, zeros, and random bytes.
std::uint16_t ReferenceChecksum(const std::uint8_t* segment, std::int32_t length, const std::uint8_t* addresses,
                                std::int32_t address_bytes) {
    Bytes all(addresses, addresses + address_bytes);
    all.insert(all.end(), {0, 6, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    all.insert(all.end(), segment, segment + length);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < all.size(); i += 2) {
        const std::uint32_t hi = all[i];
        const std::uint32_t lo = i + 1 < all.size() ? all[i + 1] : 0;
        sum += hi << 8 | lo;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

TEST(TcpChecksum, MatchesAPlainSumOverLengthsAlignmentsAndCarries) {
    enum class Fill { kOnes, kZeros, kRandom, kAlternating };
    struct Case {
        const char* what;
        Fill fill;
    };
    const Case cases[] = {
        {"all 0xFF: a carry at every word", Fill::kOnes},
        {"all zero", Fill::kZeros},
        {"random", Fill::kRandom},
        {"0xFF 0x00 alternating", Fill::kAlternating},
    };
    std::vector<std::int32_t> lengths;
    for (std::int32_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::int32_t n : {1459, 1460, 1461, 8191, 8192, 65515}) lengths.push_back(n);
    std::mt19937 random(20261219);
    std::vector<std::uint8_t> store(65515 + 64 + 8);
    std::uint8_t addresses[32 + 8];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t i = 0; i < store.size(); ++i) {
            switch (c.fill) {
            case Fill::kOnes: store[i] = 0xFF; break;
            case Fill::kZeros: store[i] = 0; break;
            case Fill::kRandom: store[i] = static_cast<std::uint8_t>(random()); break;
            case Fill::kAlternating: store[i] = i % 2 ? 0x00 : 0xFF; break;
            }
        }
        for (std::size_t i = 0; i < sizeof addresses; ++i)
            addresses[i] = c.fill == Fill::kRandom ? static_cast<std::uint8_t>(random()) : store[i];
        for (std::int32_t address_bytes : {8, 32}) {
            for (std::int32_t n : lengths) {
                for (std::size_t align = 0; align < 8; ++align) {
                    const std::uint8_t* seg = store.data() + align;
                    const std::uint8_t* addr = addresses + (align % 8);
                    ASSERT_EQ(SOCK_TCP::TCP_CHECKSUM2(seg, n, addr, address_bytes),
                              ReferenceChecksum(seg, n, addr, address_bytes))
                        << "length " << n << ", start " << align << ", addresses " << address_bytes;
                }
            }
        }
    }
    // A segment that carries its own checksum sums to 0, whatever its alignment.
    for (std::size_t align = 0; align < 4; ++align) {
        Bytes seg(21 + align, 0xFF);
        std::uint8_t* h = seg.data() + align;
        h[16] = h[17] = 0;
        const std::uint16_t sum = SOCK_TCP::TCP_CHECKSUM2(h, 21, addresses, 8);
        h[16] = static_cast<std::uint8_t>(sum >> 8);
        h[17] = static_cast<std::uint8_t>(sum);
        EXPECT_EQ(SOCK_TCP::TCP_CHECKSUM2(h, 21, addresses, 8), 0) << "start " << align;
    }
}

}  // namespace
}  // namespace quenlo_test
