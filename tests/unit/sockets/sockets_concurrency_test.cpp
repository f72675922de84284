// Blocked calls and the threads that end them: a close by another thread, a
// kill of the process's sockets, and the caller going away. Run under the
// address and thread sanitizers, a touch of a freed socket shows.
#include <atomic>
#include <thread>

#include "platform/nt/sync.h"
#include "tests/unit/sockets/socket_fixture.h"

namespace quenlo_test {
namespace {

class SocketThreads : public SocketFixture {
protected:
    // Callers waiting inside the socket's operations.
    static std::uint32_t Waiters(std::int32_t s) {
        SOCK_IP::SockHold hold;
        TSocket* k = SOCKS::SOCKET_TABLE[s];
        return k && SOCK_IP::ISSOCKET(k) ? k->refs : 0;
    }
    static std::int32_t BoundRaw() {
        std::int32_t s = Socket(2, 3, 1).result;
        EXPECT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);
        return s;
    }
};

std::uint64_t U(std::int64_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); }

// Two threads blocked in a receive on one socket: a third closes it, both wake
// with WSAEINTR and the object is freed once, by the last one out.
TEST_F(SocketThreads, CloseWakesEveryBlockedReceive) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::int32_t s = BoundRaw();
        Reply got[2];
        BoundedThread t[2];
        for (int i = 0; i < 2; ++i)
            t[i] = BoundedThread([&, i] {
                std::uint8_t buf[64];
                got[i] = Call(10, {U(s), Addr(buf), sizeof buf, 0});
            });
        ASSERT_TRUE(Eventually([&] { return Waiters(s) == 2; }));
        const auto blocks = nt::PoolOutstandingBlocks();
        EXPECT_EQ(Close(s).result, 0);
        for (auto& th : t) th.Join();
        for (const Reply& r : got) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.error, WSAEINTR);
        }
        EXPECT_LT(nt::PoolOutstandingBlocks(), blocks) << "the socket was freed";
        EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
    }
}

// The descriptor of a socket closed during a receive may be reused at once;
// the woken receive fails without touching the new socket.
TEST_F(SocketThreads, DescriptorReusedWhileAReceiveWakes) {
    const std::int32_t s = BoundRaw();
    Reply got{};
    BoundedThread t([&] {
        std::uint8_t buf[64];
        got = Call(10, {U(s), Addr(buf), sizeof buf, 0});
    });
    ASSERT_TRUE(Eventually([&] { return Waiters(s) == 1; }));
    std::int32_t again;
    {
        // The close and the new socket in one hold: the receive wakes only after both.
        SOCK_IP::SockHold hold;
        ASSERT_EQ(Close(s).result, 0);
        again = BoundRaw();
        PutRecord(again, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(4)));
    }
    t.Join();
    EXPECT_EQ(again, s);
    EXPECT_EQ(got.error, WSAEINTR);
    EXPECT_EQ(Call(103, {U(again), 1}).result, 1) << "the new socket's datagram is untouched";
}

TEST_F(SocketThreads, KillSocketsDuringBlockedCalls) {
    const std::int32_t r = BoundRaw(), w = Socket(2, 3, 1).result;
    Reply got_recv{}, got_select{};
    BoundedThread receiver([&] {
        std::uint8_t buf[16];
        got_recv = Call(10, {U(r), Addr(buf), sizeof buf, 0});
    });
    BoundedThread selector([&] {
        SOCKS::FD_SET_RECORD set{1, {static_cast<std::uint32_t>(r)}};
        (void)w;
        got_select = Call(12, {0, Addr(&set), 0, 0, 0});
    });
    // Both asleep in their calls, so the kill is what wakes them.
    ASSERT_TRUE(Eventually([&] { return Waiters(r) == 1 && SOCKS::SELECT_SLEEPERS() == 1; }));
    Call(1002, {static_cast<std::uint64_t>(getpid())});
    receiver.Join();
    selector.Join();
    EXPECT_EQ(got_recv.error, WSAEINTR);
    EXPECT_EQ(got_select.result, -1);
    EXPECT_EQ(got_select.error, WSAENOTSOCK);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
}

TEST_F(SocketThreads, ReceiveTimeOutAndSelectWokenByData) {
    const std::int32_t s = BoundRaw();
    {
        SOCK_IP::SockHold hold;
        Object(s)->receive_timeout = 100;
    }
    std::uint8_t buf[16];
    auto start = SteadyClock::now();
    Reply timed = Call(10, {U(s), Addr(buf), sizeof buf, 0});
    EXPECT_EQ(timed.error, WSAETIMEDOUT);
    EXPECT_GE(MsSince(start), 95);
    EXPECT_LT(MsSince(start), 10000);

    Reply got{};
    BoundedThread selector([&] {
        SOCKS::FD_SET_RECORD set{1, {static_cast<std::uint32_t>(s)}};
        got = Call(12, {0, Addr(&set), 0, 0, 0});
        EXPECT_EQ(set.count, 1u);
    });
    ASSERT_TRUE(Eventually([] { return SOCKS::SELECT_SLEEPERS() == 1; })) << "the select never slept";
    PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(4)));
    selector.Join();
    EXPECT_EQ(got.result, 1);
}

// A caller that goes away (its waits cancelled, as the platform does for a
// process that ended) leaves a blocked select and receive at once.
TEST_F(SocketThreads, CallerGoneEndsBlockedSelectAndReceive) {
    const std::int32_t s = BoundRaw();
    nt::CancelToken tokens[2];
    Reply got[2];
    BoundedThread t0([&] {
        nt::SetCurrentCancelToken(&tokens[0]);
        SOCKS::FD_SET_RECORD set{1, {static_cast<std::uint32_t>(s)}};
        got[0] = Call(12, {0, Addr(&set), 0, 0, 0});
        nt::SetCurrentCancelToken(nullptr);
    });
    BoundedThread t1([&] {
        nt::SetCurrentCancelToken(&tokens[1]);
        std::uint8_t buf[16];
        got[1] = Call(10, {U(s), Addr(buf), sizeof buf, 0});
        nt::SetCurrentCancelToken(nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return Waiters(s) == 1 && SOCKS::SELECT_SLEEPERS() == 1; }));
    tokens[0].Cancel();
    tokens[1].Cancel();
    t0.Join();
    t1.Join();
    for (const Reply& r : got) {
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, WSAEINTR);
    }
    EXPECT_EQ(Call(106, {U(s)}).result, 2) << "the socket itself stays";
}

// A listener type for the accept frame: its ACCEPT waits until a child is
// handed to it, as a stream listener does.
std::atomic<bool> child_ready{false};
class WaitingListener : public TSocket {
public:
    TSocket* ACCEPT(std::uint8_t*, std::int32_t*) override {
        read_event.START(0);
        while (!child_ready.load()) {
            if (!WAIT_ON(read_event)) {
                SOCKS::ERROR(WSAEINTR);
                return nullptr;
            }
        }
        TSocket* child = SOCK_IP::NEW_SOCKET<TSocket>();
        child->INIT(2, 6);
        child->ATTACH(true);
        return child;
    }
};
static_assert(sizeof(WaitingListener) == sizeof(TSocket));

// A socket made while the listener waits takes the descriptor that was free
// when the accept began; the accepted socket gets the next one, never that one.
TEST_F(SocketThreads, AcceptTakesTheLowestFreeDescriptorAfterItsWait) {
    child_ready.store(false);
    SOCKS::SET_MAKER(1, [](std::uint16_t family) -> TSocket* {
        WaitingListener* s = SOCK_IP::NEW_SOCKET<WaitingListener>();
        if (s) s->INIT(family, 6);
        return s;
    });
    const std::int32_t listener = Socket(2, 1, 0).result;
    ASSERT_EQ(listener, 1);
    // A stream socket listens only once bound (the base type itself never listens).
    EXPECT_EQ(Call(9, {U(listener), 5}).error, WSAEINVAL);
    ASSERT_EQ(Bind(listener, V4("0.0.0.0", 0)).result, 0);
    EXPECT_EQ(Call(9, {U(listener), 5}).error, WSAEOPNOTSUPP);
    Reply accepted{};
    std::uint8_t address[16];
    std::int32_t length = 16;
    BoundedThread t([&] { accepted = Call(1, {U(listener), Addr(address), Addr(&length)}); });
    ASSERT_TRUE(Eventually([&] { return Waiters(listener) == 1; }));
    const std::int32_t made = Socket(2, 3, 1).result;
    EXPECT_EQ(made, 2);
    child_ready.store(true);
    t.Join();
    EXPECT_EQ(accepted.result, 3);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(Call(106, {U(made)}).result, 2);
    EXPECT_EQ(SOCKS::SOCKET_TABLE[3]->descriptor, 3);
    EXPECT_EQ(Call(7, {U(3), Addr(address), Addr(&length)}).result, 0);
}

// Sockets made and closed by many threads at once keep the list and the table whole.
TEST_F(SocketThreads, ConcurrentCreateAndClose) {
    std::vector<BoundedThread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                Reply r = Socket(2, 3, 1);
                if (r.result < 1) {
                    failures.fetch_add(1);
                    continue;
                }
                Bind(r.result, V4("0.0.0.0", 0));
                if (Close(r.result).result != 0) failures.fetch_add(1);
            }
        });
    for (auto& t : threads) t.Join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
    EXPECT_TRUE(SOCK_IP::SOCKETS.VERIFY());
}

}  // namespace
}  // namespace quenlo_test
