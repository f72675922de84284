// Asynchronous select and select in-process: scripts of socket calls and
// engine passes against the entries that request 1034 hands out. The
// protocol thread runs no passes here; each step runs its own, so what a
// step posts is known exactly.
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/net/net_ip.h"
#include "driver/transport/sock_tcp.h"
#include "platform/nt/clock.h"
#include "tests/unit/sockets/socket_fixture.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

std::uint64_t U(std::int64_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); }

struct Entry {
    std::uint32_t a, b, c, d;
    bool operator==(const Entry&) const = default;
};
[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << std::hex << e.a << ", " << e.b << ", " << std::dec << e.c << ", 0x" << std::hex << e.d
              << std::dec << "}";
}

constexpr std::uint32_t kWindow = 0x12345, kMessage = 0x10400;  // stored and posted as their low 16 bits
constexpr std::uint32_t kW = 0x2345, kM = 0x0400;

class SockEvents : public SocketFixture {
protected:
    void SetUp() override {
        SocketFixture::SetUp();
        if (HasFatalFailure()) return;
        TCPTHREAD::SET_ENGINE_PASS(nullptr);
        TCPTHREAD::RUN_ENGINE_PASS();  // waits out a pass the thread may have begun
        VXD_RESET_FOR_TEST();
    }
    void TearDown() override {
        TCPTHREAD::SET_ENGINE_PASS([] { SOCK_TCP::TCP_PROCESS(); });
        SocketFixture::TearDown();
    }

    static void Pass() { SOCK_TCP::TCP_PROCESS(); }

    // Every entry the queue holds, oldest first, as request 1034 returns them.
    static std::vector<Entry> Drain() {
        std::vector<Entry> out;
        for (int i = 0; i < 32; ++i) {
            Entry e{};
            Reply r = Call(1034, {Addr(&e.a), Addr(&e.b), Addr(&e.c), Addr(&e.d), 0});
            if (r.result != 1) break;
            out.push_back(e);
        }
        return out;
    }
    static Reply AsyncSelect(std::int32_t s, std::uint32_t events, std::uint32_t window = kWindow,
                             std::uint32_t message = kMessage) {
        return Call(18, {U(s), window, message, events});
    }
    static Reply Recv(std::int32_t s, std::int32_t n) {
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
        return Call(10, {U(s), Addr(buf.data()), U(n), 0});
    }
    static Reply Select(SOCKS::FD_SET_RECORD* r, SOCKS::FD_SET_RECORD* w, SOCKS::FD_SET_RECORD* e,
                        const SOCKS::TIMEVAL_RECORD* t) {
        return Call(12, {0, Addr(r), Addr(w), Addr(e), Addr(t)});
    }
    static Entry Ev(std::int32_t s, std::uint32_t event, std::uint32_t error = 0, std::uint32_t w = kW,
                    std::uint32_t m = kM) {
        return {w, m, static_cast<std::uint32_t>(s), error << 16 | event};
    }
};

struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Entry> posted;
};

// A raw socket's notifications: once per event, again only when re-armed.
TEST_F(SockEvents, AsyncSelectScriptOnARawSocket) {
    const std::int32_t s = Socket(2, 3, 99).result;
    ASSERT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);
    auto datagram = [&] { PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 99, Pattern(20))); };
    const Step steps[] = {
        {"asynchronous select posts nothing by itself",
         [&] { ASSERT_EQ(AsyncSelect(s, 0x03).result, 0); }, {}},
        {"the next pass: FD_WRITE, a buffer being free", Pass, {Ev(s, 2)}},
        {"another pass: nothing, as nothing was re-armed", Pass, {}},
        {"a datagram: FD_READ", [&] { datagram(); Pass(); }, {Ev(s, 1)}},
        {"a second datagram: nothing", [&] { datagram(); Pass(); }, {}},
        {"a receive that leaves one: FD_READ at once", [&] { EXPECT_EQ(Recv(s, 64).result, 20); }, {Ev(s, 1)}},
        {"the last receive: nothing; non-blocking now",
         [&] {
             EXPECT_EQ(Recv(s, 64).result, 20);
             Reply r = Recv(s, 64);
             EXPECT_EQ(r.error, WSAEWOULDBLOCK);
             Pass();
         },
         {}},
        {"a send too long re-arms FD_WRITE: posted at once",
         [&] {
             std::vector<std::uint8_t> big(9000);
             Addr4 to = V4("127.0.0.1", 0);
             Reply r = Call(14, {U(s), Addr(big.data()), 9000, 0, Addr(to.b), 16});
             EXPECT_EQ(r.error, WSAEMSGSIZE);
         },
         {Ev(s, 2)}},
        {"events 0 ends the notifications",
         [&] {
             ASSERT_EQ(AsyncSelect(s, 0).result, 0);
             datagram();
             Pass();
             EXPECT_EQ(Call(102, {U(s)}).result, 1) << "still non-blocking";
         },
         {}},
        {"a new asynchronous select: both at the next pass, read first",
         [&] {
             ASSERT_EQ(AsyncSelect(s, 0x03).result, 0);
             Pass();
         },
         {Ev(s, 1), Ev(s, 2)}},
        {"connect re-arms the whole mask", [&] { EXPECT_EQ(Connect(s, V4("127.0.0.1", 0)).result, 0); },
         {Ev(s, 1), Ev(s, 2)}},
        {"another window and message", [&] {
             ASSERT_EQ(AsyncSelect(s, 0x01, 0xFFFF0001, 0xABCD8001).result, 0);
             Pass();
         },
         {Ev(s, 1, 0, 0x0001, 0x8001)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(Drain(), step.posted);
    }
}

TEST_F(SockEvents, EventMasksAndWhatASelectChanges) {
    struct Case {
        std::uint32_t events;
        std::int32_t error;
    } cases[] = {{0x40, WSAEINVAL}, {0x80, WSAEINVAL}, {0x100, WSAEINVAL}, {0x10001, WSAEINVAL},
                 {0x80000000u, WSAEINVAL}, {0x3F, 0}, {0x21, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        const std::int32_t s = Socket(2, 3, 1).result;
        ASSERT_EQ(AsyncSelect(s, 0x08).result, 0);
        ASSERT_EQ(Call(101, {U(s), 0}).result, 1);  // blocking again
        Reply r = AsyncSelect(s, c.events, 0xFFFFFFFF, 0x0BAD);
        EXPECT_EQ(r.result, c.error ? -1 : 0);
        TSocket* k = Object(s);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(k->event_mask, 0x08) << "nothing changed";
            EXPECT_EQ(k->window, kW);
            EXPECT_EQ(Call(102, {U(s)}).result, 0);
        } else {
            EXPECT_EQ(k->event_mask, c.events);
            EXPECT_EQ(k->enabled_events, c.events);
            EXPECT_EQ(k->window, 0xFFFF);
            EXPECT_EQ(k->message, 0x0BAD);
            EXPECT_EQ(Call(102, {U(s)}).result, 1);
        }
        EXPECT_EQ(Close(s).result, 0);
    }
    EXPECT_EQ(AsyncSelect(77, 1).error, WSAENOTSOCK);
    EXPECT_TRUE(Drain().empty());
}

// With 16 entries queued an event stays pending and enabled; the first one
// refused holds back the later ones of the pass; a free place takes them in order.
TEST_F(SockEvents, FullQueueHoldsEventsUntilThereIsRoom) {
    const std::int32_t s = Socket(2, 3, 99).result;
    ASSERT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);
    PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 99, Pattern(8)));
    ASSERT_EQ(AsyncSelect(s, 0x03).result, 0);
    for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(VXD_POST_MESSAGE(i, i, i, i));
    TRACE.store(TRACE_MESSAGES);
    DrainRing();

    Pass();
    std::string trace = DrainRing();
    EXPECT_NE(trace.find("Error - event not posted. socket=0001 which=01\r\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("which=02"), std::string::npos) << "the refusal stops the pass's later events";
    EXPECT_EQ(Object(s)->pending_events & 0x03, 0x03);
    EXPECT_EQ(Object(s)->enabled_events & 0x03, 0x03);

    auto take = [] {
        Entry e{};
        return Call(1034, {Addr(&e.a), Addr(&e.b), Addr(&e.c), Addr(&e.d), 0}).result;
    };
    ASSERT_EQ(take(), 1);
    Pass();
    trace = DrainRing();
    EXPECT_NE(trace.find("event detected 01\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("NetMessage(00002345,<00000400 1 0 01>)\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Error - event not posted. socket=0001 which=02\r\n"), std::string::npos) << trace;
    ASSERT_EQ(take(), 1);
    Pass();
    TRACE.store(0);

    std::vector<Entry> want;
    for (std::uint32_t i = 2; i < 16; ++i) want.push_back({i, i, i, i});
    want.push_back(Ev(s, 1));
    want.push_back(Ev(s, 2));
    EXPECT_EQ(Drain(), want);
    Pass();
    EXPECT_TRUE(Drain().empty()) << "each posted once";
}

// TCP over the loopback: connect, accept, data, the peer's close held back
// while data remains, and a refused connect with its error.
class SockEventsTcp : public SockEvents {
protected:
    void SetUp() override {
        SockEvents::SetUp();
        if (HasFatalFailure()) return;
        QUENLO_NEEDS_ROOT("it adds an interface (an administrative request)");
        // The pass takes looped-back datagrams in its walk over the interfaces.
        ASSERT_GE(AddInterface("192.0.2.2", "255.255.255.0"), 1);
        Drain();
    }
    static void Passes() {
        for (int i = 0; i < 8; ++i) Pass();
    }
    static std::vector<Entry> Of(const std::vector<Entry>& all, std::int32_t s) {
        std::vector<Entry> out;
        for (const Entry& e : all)
            if (e.c == static_cast<std::uint32_t>(s)) out.push_back(e);
        return out;
    }
    static std::int32_t Listener() {
        std::int32_t l = Socket(2, 1, 6).result;
        EXPECT_EQ(Bind(l, V4("127.0.0.1", 0)).result, 0);
        EXPECT_EQ(Call(9, {U(l), 5}).result, 0);
        return l;
    }
};

TEST_F(SockEventsTcp, ConnectAcceptDataAndCloseHeldBack) {
    const std::int32_t l = Listener();
    const std::uint16_t port = LocalPort(l);
    ASSERT_EQ(AsyncSelect(l, 0x2B, 0x88, 0x600).result, 0);  // accept, read, write, close
    const std::int32_t c = Socket(2, 1, 6).result;
    ASSERT_EQ(AsyncSelect(c, 0x3F).result, 0);
    Reply r = Connect(c, V4("127.0.0.1", port));
    EXPECT_EQ(r.error, WSAEWOULDBLOCK);
    Passes();
    std::vector<Entry> all = Drain();
    EXPECT_EQ(Of(all, c), (std::vector<Entry>{Ev(c, 0x10), Ev(c, 0x02)}));
    EXPECT_EQ(Of(all, l), (std::vector<Entry>{Ev(l, 0x08, 0, 0x88, 0x600)}));

    // Select on TCP sockets: a waiting connection reads as ready, so does a writable connection.
    SOCKS::TIMEVAL_RECORD zero{0, 0};
    struct Sel {
        const char* what;
        int set;  // 0 read, 1 write, 2 except
        std::int32_t s;
        std::int32_t ready;
    } sels[] = {
        {"listener with a connection waiting", 0, l, 1}, {"connection without data", 0, c, 0},
        {"established connection", 1, c, 1},             {"listener", 1, l, 0},
        {"connection that did not fail", 2, c, 0},
    };
    for (const Sel& q : sels) {
        SCOPED_TRACE(q.what);
        SOCKS::FD_SET_RECORD sets[3] = {};
        sets[q.set] = {1, {static_cast<std::uint32_t>(q.s)}};
        Reply x = Select(q.set == 0 ? &sets[0] : nullptr, q.set == 1 ? &sets[1] : nullptr,
                         q.set == 2 ? &sets[2] : nullptr, &zero);
        EXPECT_EQ(x.result, q.ready);
        EXPECT_EQ(sets[q.set].count, static_cast<std::uint32_t>(q.ready));
    }

    // The accepted socket carries the listener's selection from its first moment with a descriptor.
    const std::int32_t a = Call(1, {U(l), 0, 0}).result;
    ASSERT_GT(a, 0);
    EXPECT_EQ(Drain(), (std::vector<Entry>{Ev(a, 0x02, 0, 0x88, 0x600)}));
    EXPECT_EQ(Call(102, {U(a)}).result, 1);

    // Data, then the peer closes: FD_READ now, FD_CLOSE only once every byte is read.
    Bytes data = Pattern(100);
    ASSERT_EQ(Call(13, {U(a), Addr(data.data()), 100, 0}).result, 100);
    ASSERT_EQ(Close(a).result, 0);
    Passes();
    all = Drain();
    EXPECT_EQ(Of(all, c), (std::vector<Entry>{Ev(c, 0x01)}));
    EXPECT_TRUE(Of(all, a).empty()) << "a socket its user closed notifies nothing";
    EXPECT_EQ(all.size(), Of(all, c).size());
    EXPECT_EQ(Object(c)->pending_events & 0x20, 0x20) << "the close is pending";

    EXPECT_EQ(Recv(c, 60).result, 60);
    EXPECT_EQ(Drain(), (std::vector<Entry>{Ev(c, 0x01)})) << "data remains: FD_READ again, no FD_CLOSE";
    Passes();
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(Recv(c, 60).result, 40);
    EXPECT_EQ(Drain(), (std::vector<Entry>{Ev(c, 0x20)}));
    SOCKS::FD_SET_RECORD rs{1, {static_cast<std::uint32_t>(c)}};
    EXPECT_EQ(Select(&rs, nullptr, nullptr, &zero).result, 1) << "a closed connection reads as ready";
    Passes();
    EXPECT_TRUE(Drain().empty());

    // The application's own close posts nothing, abortive or not, even with every event enabled again.
    ASSERT_EQ(AsyncSelect(c, 0x3F).result, 0);
    {
        SOCK_IP::SockHold hold;
        Object(c)->linger = {1, 0};
    }
    ASSERT_EQ(Close(c).result, 0);
    ASSERT_EQ(Close(l).result, 0);
    Passes();
    EXPECT_TRUE(Drain().empty());
}

TEST_F(SockEventsTcp, RefusedConnectCarriesItsError) {
    const std::int32_t l = Listener();
    const std::uint16_t port = LocalPort(l);
    ASSERT_EQ(Close(l).result, 0);  // nobody listens there now
    Passes();
    const std::int32_t c = Socket(2, 1, 6).result;
    ASSERT_EQ(AsyncSelect(c, 0x30).result, 0);
    EXPECT_EQ(Connect(c, V4("127.0.0.1", port)).error, WSAEWOULDBLOCK);
    Passes();
    EXPECT_EQ(Drain(), (std::vector<Entry>{Ev(c, 0x10, 10061)}));
    SOCKS::TIMEVAL_RECORD zero{0, 0};
    SOCKS::FD_SET_RECORD es{1, {static_cast<std::uint32_t>(c)}};
    EXPECT_EQ(Select(nullptr, nullptr, &es, &zero).result, 1) << "the except set reports the failed connect";
    EXPECT_EQ(Call(103, {U(c), 0x40}).result, 1);
}

// Select's waits on the injected clock, and what ends them.
TEST_F(SockEvents, SelectWaits) {
    const std::int32_t s = Socket(2, 3, 99).result;
    ASSERT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);

    // Nothing to wait for and no time-out could never end.
    SOCKS::FD_SET_RECORD empty{0, {}};
    Reply never = Select(&empty, nullptr, nullptr, nullptr);
    EXPECT_EQ(never.result, -1);
    EXPECT_EQ(never.error, WSAEINVAL);
    EXPECT_EQ(Call(12, {0, 0, 0, 0, 0}).error, WSAEINVAL);
    SOCKS::TIMEVAL_RECORD zero{0, 0};
    EXPECT_EQ(Select(&empty, nullptr, nullptr, &zero).result, 0) << "an empty poll";

    struct Wait {
        const char* what;
        std::function<void()> from_outside;  // done while the select waits
        std::int32_t result, error;
    } waits[] = {
        {"the time-out passes on the clock", [] { nt::AdvanceSystemTimeMs(61000); }, 0, WSAETIMEDOUT},
        {"a datagram arrives",
         [&] { PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 99, Pattern(8))); }, 1, 0},
        {"the socket is closed meanwhile", [&] { Close(s); }, -1, WSAENOTSOCK},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.what);
        SOCKS::FD_SET_RECORD rs{1, {static_cast<std::uint32_t>(s)}};
        SOCKS::TIMEVAL_RECORD minute{60, 0};
        std::atomic<bool> done{false};
        Reply got{};
        std::thread waiter([&] {
            got = Select(&rs, nullptr, nullptr, &minute);
            done = true;
        });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(done.load()) << "still waiting";
        w.from_outside();
        EXPECT_TRUE(Eventually([&] { return done.load(); }));
        waiter.join();
        EXPECT_EQ(got.result, w.result);
        EXPECT_EQ(got.error, w.error);
        if (got.result == 1) {
            EXPECT_EQ(Recv(s, 64).result, 8);
        }
    }
}

}  // namespace
}  // namespace quenlo_test
