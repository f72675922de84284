// TCP at its limits, in-process on the injected clock: segments held ahead of
// a hole and what they may take of the pools, the duplicate acknowledgement,
// the edges of the window check, connections whose peer has gone, floods of
// SYNs nobody completes and the socket-list entries kept for administrators.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"
#include "platform/nt/caller.h"
#include "tests/unit/tcp/tcp_fixture.h"

namespace quenlo_test {
namespace {

std::int32_t FreeOf(const PACKET_POOL& pool) {
    NET_PKT::LOCK();
    const std::int32_t n = pool.nfree;
    NET_PKT::UNLOCK();
    return n;
}

// ---- Held segments

// Segments held ahead of a hole keep the pool they came from: frames up to
// 1500 bytes the small pool, longer ones the large pool (reassembly's too).
// Either pool keeps its reserve, so that the segment filling the hole, data
// to send and reassembly still find a buffer; what was held then follows.
TEST_F(Tcp, HeldSegmentsLeaveThePoolTheyCameFromItsReserve) {
    struct Case {
        const char* what;
        std::uint32_t size;
        const PACKET_POOL* pool;
    };
    const Case cases[] = {
        {"800-byte segments, small pool", 800, &NET_IP::IP_Q},
        {"1600-byte segments, large pool", 1600, &NET_IP::LARGE_Q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t s = Established(0);
        TTcpSocket* t = T(s);
        for (std::uint32_t k = 1; k <= 9; ++k) PeerTo(1 + c.size * k, iss_ + 1, TCP_ACK, Pattern(c.size));
        const std::int32_t held = t->held.count;
        EXPECT_GT(held, 0);
        EXPECT_GE(FreeOf(*c.pool), SOCK_TCP::HOLD_RESERVE(*c.pool)) << held << " held";
        PeerTo(1, iss_ + 1, TCP_ACK, Pattern(c.size));
        EXPECT_EQ(t->rcv_nxt, 1 + c.size * static_cast<std::uint32_t>(held + 1));
        EXPECT_EQ(t->held.count, 0);
        EXPECT_EQ(FreeOf(*c.pool), c.pool->allocated);
        SOCKS::KILLSOCKETS(0);
        Sent();
    }
}

// A segment ahead of rcv.nxt is acknowledged at once with an acknowledgement
// of rcv.nxt (a duplicate acknowledgement, from which the sender learns of
// the loss before its time-out) and held whatever its size; once the hole is
// filled, held segments that are still ahead are not acknowledged again.
TEST_F(Tcp, OutOfOrderSegmentsAreAcknowledgedAtOnceAndHeldWhateverTheirSize) {
    const std::uint32_t sizes[] = {1460, 500, 1};
    for (const std::uint32_t size : sizes) {
        SCOPED_TRACE(size);
        const std::int32_t s = Established(0);
        TTcpSocket* t = T(s);
        const std::uint32_t hole = 1000;
        // Two segments ahead: each draws one duplicate acknowledgement.
        for (const std::uint32_t at : {1 + hole, 1 + 5000u}) {
            PeerTo(at, iss_ + 1, TCP_ACK, Pattern(size));
            const auto out = Sent();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, TCP_ACK);
            EXPECT_EQ(out[0].ack, 1u) << "rcv.nxt";
            EXPECT_TRUE(out[0].data.empty());
        }
        EXPECT_EQ(t->held.count, 2);
        // The hole is filled: the first held segment follows, the second stays
        // ahead, and one acknowledgement covers it all at the end of the pass.
        PeerTo(1, iss_ + 1, TCP_ACK, Pattern(hole));
        EXPECT_EQ(t->rcv_nxt, 1 + hole + size);
        EXPECT_EQ(t->held.count, 1);
        EXPECT_TRUE(Sent().empty()) << "no duplicate acknowledgement while held segments are offered again";
        Pass();
        const auto out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, 1 + hole + size);
        SOCKS::KILLSOCKETS(0);
        Sent();
    }
}

// ---- The window check and resets

// The edges of the window (rcv.nxt .. rcv.nxt + rcv.wnd - 1) for segments
// with and without data and for resets: a reset outside the window never
// ends an established connection, one inside it does.
TEST_F(Tcp, WindowEdgesDecideWhatIsTakenAndWhatResets) {
    struct Case {
        const char* what;
        std::int64_t from_right_edge;  // SEG.SEQ - (rcv.nxt + rcv.wnd); 0 is just beyond
        std::uint32_t length;
        std::uint8_t flags;
        bool resets;
        bool held;
    };
    const Case cases[] = {
        {"reset at the right edge, outside", 0, 0, TCP_RST, false, false},
        {"reset far beyond the window", 100000, 0, TCP_RST, false, false},
        {"reset behind rcv.nxt", -20000, 0, TCP_RST, false, false},
        {"reset on the last byte of the window", -1, 0, TCP_RST, true, false},
        {"one byte at the right edge, outside", 0, 1, TCP_ACK, false, false},
        {"one byte on the last byte of the window", -1, 1, TCP_ACK, false, true},
        {"ten bytes ending on the last byte of the window", -10, 10, TCP_ACK, false, true},
        {"ten bytes crossing the right edge", -5, 10, TCP_ACK, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t s = Established(0);
        TTcpSocket* t = T(s);
        const std::uint32_t right = t->rcv_nxt + t->rcv_wnd;
        PeerTo(right + static_cast<std::uint32_t>(c.from_right_edge), iss_ + 1, c.flags, Pattern(c.length));
        EXPECT_EQ(t->state, c.resets ? TCPS_CLOSED : TCPS_ESTABLISHED);
        if (c.resets) {
            EXPECT_EQ(t->pending_error, WSAECONNRESET);
        }
        EXPECT_EQ(t->held.count, c.held ? 1 : 0);
        if (!c.resets && c.flags != TCP_RST) {
            // Held or not, a segment with data beyond rcv.nxt draws an acknowledgement of rcv.nxt.
            const auto out = Sent();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].ack, 1u);
        }
        SOCKS::KILLSOCKETS(0);
        Sent();
    }
}

// In syn_sent an acknowledgement of the initial sequence number itself (or
// anything before it) acknowledges nothing we sent: it neither completes nor
// refuses the connection; the first acceptable one is iss + 1.
TEST_F(Tcp, SynSentTakesNoAcknowledgementOfTheInitialSequenceNumber) {
    struct Case {
        const char* what;
        std::int32_t ack_from_iss;
        std::uint8_t flags;
        std::uint8_t state;
    };
    const Case cases[] = {
        {"SYN-ACK acknowledging iss", 0, TCP_SYN | TCP_ACK, TCPS_SYN_SENT},
        {"SYN-ACK acknowledging iss - 1", -1, TCP_SYN | TCP_ACK, TCPS_SYN_SENT},
        {"RST-ACK acknowledging iss", 0, TCP_RST | TCP_ACK, TCPS_SYN_SENT},
        {"SYN-ACK acknowledging iss + 1", 1, TCP_SYN | TCP_ACK, TCPS_ESTABLISHED},
        {"RST-ACK acknowledging iss + 1", 1, TCP_RST | TCP_ACK, TCPS_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t s = Connecting();
        PeerTo(5000, iss_ + static_cast<std::uint32_t>(c.ack_from_iss), c.flags);
        EXPECT_EQ(T(s)->state, c.state);
        if (c.state == TCPS_SYN_SENT) {
            EXPECT_EQ(T(s)->pending_error, 0);
            EXPECT_EQ(T(s)->snd_una, iss_);
        }
        SOCKS::KILLSOCKETS(0);
        Sent();
    }
}

// ---- A peer that has gone

// Retransmissions nobody answers end the connection: not before 100 s of
// them, and not later than a bound; the peer is told with a reset, and a
// blocked receive or send (one that had queued nothing) fails with
// WSAETIMEDOUT. A connect nobody answers gives up too, without a reset.
TEST_F(Tcp, UnansweredRetransmissionsAbortTheConnection) {
    enum class Op { kReceive, kSend, kConnect };
    struct Case {
        const char* what;
        Op op;
    };
    const Case cases[] = {
        {"blocked receive", Op::kReceive},
        {"blocked send", Op::kSend},
        {"non-blocking connect", Op::kConnect},
    };
    const Bytes data = Pattern(20000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t s;
        if (c.op == Op::kConnect) {
            s = Connecting();
        } else {
            s = Established();
            // Data in flight that is never acknowledged; the window is then full.
            ASSERT_GT(SOCKS::SEND(s, data.data(), static_cast<std::int32_t>(data.size()), 0), 0);
            SOCKS::SETNONBLOCKING(s, 0);
        }
        const std::uint32_t start = VXD_SEM::MSECS();
        std::atomic<bool> done{false};
        std::int32_t result = 0, error = 0;
        std::thread blocked;
        if (c.op != Op::kConnect) {
            blocked = std::thread([&] {
                std::uint8_t buf[64];
                result = c.op == Op::kReceive ? SOCKS::RECV(s, buf, 64, 0)
                                              : SOCKS::SEND(s, data.data(), static_cast<std::int32_t>(data.size()), 0);
                error = SOCKS::ERRNO();
                done.store(true);
            });
            ASSERT_TRUE(Within([&] { return Waiters(s) == 1; }, 20000));
        }
        std::int32_t resends = 0;
        bool reset = false;
        std::int64_t ended_at = -1;
        for (int step = 0; step < 2000 && ended_at < 0; ++step) {
            Advance(500);
            Pass();
            for (const Seg& g : Sent()) {
                if (g.flags & TCP_RST) reset = true;
                else ++resends;
            }
            SOCK_IP::SockHold hold;
            if (T(s)->state == TCPS_CLOSED) ended_at = static_cast<std::int32_t>(VXD_SEM::MSECS() - start);
        }
        if (blocked.joinable()) {
            const bool ended = Within([&] { return done.load(); }, 5000);
            if (!ended) SOCKS::KILLSOCKETS(0);
            blocked.join();
            EXPECT_TRUE(ended);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, WSAETIMEDOUT);
        }
        ASSERT_GT(ended_at, 0) << "still retransmitting after 1000 s";
        EXPECT_GE(ended_at, static_cast<std::int64_t>(SOCK_TCP::GIVE_UP_SECS) * 1000);
        EXPECT_LE(ended_at, 600000);
        EXPECT_GE(resends, static_cast<std::int32_t>(SOCK_TCP::MAX_RETRANSMISSIONS));
        EXPECT_EQ(reset, c.op != Op::kConnect);
        EXPECT_EQ(T(s)->pending_error, WSAETIMEDOUT);
        SOCKS::KILLSOCKETS(0);
        Sent();
    }
}

// An acknowledgement of new data starts the count again: a peer that answers
// slowly but answers is never given up on.
TEST_F(Tcp, AnAcknowledgementBetweenTimeOutsKeepsTheConnection) {
    const std::int32_t s = Established(0);
    TTcpSocket* t = T(s);
    const Bytes data = Pattern(1460 * 40);
    std::uint32_t acked = iss_ + 1;
    std::size_t queued = 0;
    for (int step = 0; step < 1200; ++step) {
        if (queued < data.size()) {
            const std::int32_t n = SOCKS::SEND(s, data.data() + queued, static_cast<std::int32_t>(data.size() - queued), 0);
            if (n > 0) queued += static_cast<std::size_t>(n);
        }
        Advance(500);
        Pass();
        Sent();
        // Every 90 s the peer acknowledges one more segment.
        if (step % 180 == 179 && acked != t->snd_nxt) {
            acked += std::min<std::uint32_t>(1460, t->snd_nxt - acked);
            PeerTo(1, acked, TCP_ACK);
        }
        ASSERT_EQ(t->state, TCPS_ESTABLISHED) << "given up after " << step / 2 << " s";
    }
}

// ---- SYN floods and the socket list

class TcpFlood : public Tcp {
protected:
    std::int32_t Listener(std::uint16_t port) {
        const std::int32_t l = NewSocket();
        Addr4 any = V4("0.0.0.0", port);
        EXPECT_EQ(SOCKS::BIND(l, any.b, 16), 0);
        EXPECT_EQ(SOCKS::LISTEN(l, 5), 0);
        return l;
    }
    // A SYN from a fresh peer port to `port`: its SYN-ACK, if one was sent.
    std::vector<Seg> Syn(std::uint16_t port) {
        peer_port_ = next_port_++;
        Peer(1000, 0, TCP_SYN, {}, 16384, {}, port);
        return Sent();
    }
    static std::int32_t HalfOpen() {
        SOCK_IP::SockHold hold;
        std::int32_t n = 0;
        for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
            TTcpSocket* c = SOCK_TCP::AS_TCP(SOCK_IP::SOCKETS.entries[i]);
            if (c && c->parent && c->state == TCPS_SYN_RECEIVED) ++n;
        }
        return n;
    }
    std::uint16_t next_port_ = 42000;
};

// One listener flooded: each SYN beyond MAX_HALF_OPEN is answered and its
// child replaces the oldest half-open one, so that a real client's SYN is
// never simply lost; the replaced peer's late ACK is reset.
TEST_F(TcpFlood, ANewSynAtAFullListenerReplacesTheOldestHalfOpenChild) {
    const std::int32_t l = Listener(7);
    std::vector<Seg> first;
    for (std::int32_t i = 0; i < SOCK_TCP::MAX_HALF_OPEN + 16; ++i) {
        const auto out = Syn(7);
        ASSERT_EQ(out.size(), 1u) << "SYN " << i << " unanswered";
        EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
        if (i < 16) first.push_back(out[0]);
    }
    EXPECT_EQ(HalfOpen(), SOCK_TCP::MAX_HALF_OPEN);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1 + SOCK_TCP::MAX_HALF_OPEN);
    // The first peer's handshake comes too late: its child is gone.
    peer_port_ = first[0].dport;
    Peer(1001, first[0].seq + 1, TCP_ACK, {}, 16384, {}, 7);
    const auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    // The newest one completes and is accepted.
    const auto last = Syn(7);
    ASSERT_EQ(last.size(), 1u);
    Peer(1001, last[0].seq + 1, TCP_ACK, {}, 16384, {}, 7);
    EXPECT_EQ(T(l)->pending, 1);
}

// Four listeners flooded: half-open children together never hold more than a
// quarter of the socket list, every listener keeps answering, and sockets can
// still be made.
TEST_F(TcpFlood, HalfOpenChildrenOfAllListenersHoldAtMostAQuarterOfTheList) {
    const std::uint16_t ports[] = {7, 8, 9, 10};
    for (std::uint16_t p : ports) Listener(p);
    for (int i = 0; i < 400; ++i) {
        const auto out = Syn(ports[i % 4]);
        ASSERT_EQ(out.size(), 1u) << "SYN " << i << " unanswered";
        ASSERT_LE(HalfOpen(), SOCK_TCP::MAX_HALF_OPEN_ALL);
    }
    EXPECT_EQ(HalfOpen(), TSocketList::MAX / 4);
    // The socket list has room for everyone else.
    std::int32_t made = 0;
    for (int i = 0; i < 100; ++i)
        if (SOCKS::_SOCKET(2, 1, 6) > 0) ++made;
    EXPECT_EQ(made, 100);
}

// A half-open child is freed once its SYN-ACK retransmissions are used up,
// about a minute after its SYN (the SYN-ACK goes at 0, 5, 15 and 35 s), not
// after the 300-s connection time-out.
TEST_F(TcpFlood, AHalfOpenChildIsFreedWhenItsSynAckRetriesRunOut) {
    Listener(7);
    const std::uint32_t start = VXD_SEM::MSECS();
    ASSERT_EQ(Syn(7).size(), 1u);
    std::vector<std::int64_t> synacks = {0};
    std::int64_t freed_at = -1;
    for (int step = 0; step < 1000 && freed_at < 0; ++step) {
        Advance(100);
        Pass();
        for (const Seg& g : Sent())
            if (g.flags == (TCP_SYN | TCP_ACK)) synacks.push_back(static_cast<std::int32_t>(VXD_SEM::MSECS() - start));
        if (SOCK_IP::SOCKETS.count == 1) freed_at = static_cast<std::int32_t>(VXD_SEM::MSECS() - start);
    }
    const std::int64_t expected[] = {0, 5000, 15000, 35000};
    ASSERT_EQ(synacks.size(), std::size(expected)) << ::testing::PrintToString(synacks);
    for (std::size_t i = 0; i < synacks.size(); ++i) EXPECT_NEAR(synacks[i], expected[i], 300) << i;
    EXPECT_NEAR(freed_at, 65000, 400);
}

// The last RESERVED entries of the socket list are for root and the
// administration group: a process that takes every other entry leaves them
// room to see and end its sockets; listeners' children never take them.
TEST_F(TcpFlood, TheLastEntriesOfTheListAreKeptForAdministrators) {
    Listener(7);
    // An ordinary user's process takes all it may.
    nt::SetCurrentCaller(std::make_shared<nt::Caller>(getpid(), 65534, 65534, std::vector<gid_t>{}, -1));
    std::int32_t made = 1;
    for (int i = 0; i < TSocketList::MAX; ++i)
        if (SOCKS::_SOCKET(2, 1, 6) > 0) ++made;
    const std::int32_t refused = SOCKS::ERRNO();
    nt::SetCurrentCaller(nullptr);
    EXPECT_EQ(made, TSocketList::MAX - TSocketList::RESERVED);
    EXPECT_EQ(refused, WSAENOBUFS);
    // A SYN finds no room either: the child is the stack's, not an administrator's.
    EXPECT_TRUE(Syn(7).empty());
    // An administrator still gets the reserved entries, up to the last.
    nt::SetCurrentCaller(std::make_shared<nt::Caller>(getpid(), 0, 0, std::vector<gid_t>{}, -1));
    std::int32_t admin = 0;
    for (int i = 0; i < TSocketList::RESERVED + 1; ++i)
        if (SOCKS::_SOCKET(2, 1, 6) > 0) ++admin;
    nt::SetCurrentCaller(nullptr);
    EXPECT_EQ(admin, TSocketList::RESERVED);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, TSocketList::MAX);
}

}  // namespace
}  // namespace quenlo_test
