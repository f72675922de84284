// The call trace of the Winsock requests in-process: the lines before and
// after every call, the argument formatters, long sets and lines, caller
// pointers that cannot be read, who may switch the trace on, and callers
// tracing at the same time.
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/services/hex.h"
#include "driver/services/tracestream.h"
#include "driver/shell/sockio_trace.h"
#include "driver/transport/socks.h"
#include "driver_fixture.h"
#include "platform/nt/caller.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

class CallTrace : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        VXD_RESET_FOR_TEST();
        TRACE.store(TRACE_SOCKETS);
        SOCKS::ERRNO() = 0;
    }
    void TearDown() override {
        TRACE.store(0);
        nt::SetCurrentCaller(nullptr);
        nt::SetAdministrationGroup(static_cast<gid_t>(-1));
        DriverFixture::TearDown();
    }
};

std::string Hex8(std::uint64_t p) { return HEX::HEX8(static_cast<std::uint32_t>(p)).str(); }
std::string Hex8(const void* p) { return Hex8(Addr(p)); }
std::string Bad(std::uint64_t p) { return "<?" + Hex8(p) + ">"; }

// "[thread] " of the calling thread.
std::string Me() { return "[" + Hex8(VXD_GET_THREADID()) + "] "; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start != text.size()) lines.push_back("(unterminated) " + text.substr(start));
    return lines;
}

struct Traced {
    Reply reply;
    std::vector<std::string> lines;
};

Traced CallTraced(std::uint32_t n, std::array<std::uint64_t, 6> p) {
    DrainRing();
    SOCKS::ERRNO() = 0;
    Reply r = Call(n, p);
    return {r, Lines(DrainRing())};
}

struct FdSet {
    std::uint32_t count;
    std::uint32_t fds[64];
};

FdSet Set(std::initializer_list<std::uint32_t> fds) {
    FdSet s{};
    for (std::uint32_t fd : fds) s.fds[s.count++] = fd;
    return s;
}

// Caller memory the requests point at.
struct Args {
    // IPv4: port 0x0050, address 10.0.0.1.
    std::uint8_t v4[16] = {2, 0, 0x00, 0x50, 10, 0, 0, 1};
    // IPv6: port 8080, flow label bytes 1 2 3 4, read as an IPv4 address.
    std::uint8_t v6[24] = {23, 0, 0x1F, 0x90, 1, 2, 3, 4, 0x20, 0x01, 0x0D, 0xB8};
    std::int32_t len16 = 16;
    std::int32_t neg = -5;
    std::int32_t len4 = 4;
    std::int32_t value = 8192;
    std::uint32_t word = 0;
    std::uint8_t buf[128] = {};
    std::uint8_t from[24] = {};
    FdSet three_seventeen = Set({3, 17});
    FdSet empty = Set({});
    FdSet one = Set({1});
    FdSet one_too = Set({1});
    std::int32_t tv_1_5[2] = {1, 500000};
    std::int32_t tv_0[2] = {0, 0};
};

// Every Winsock call with its call line and return lines, in one run: the
// socket of row "socket" is the one that the select rows and the last
// closesocket use. Descriptor 7 is never a socket.
TEST_F(CallTrace, LinesOfEveryRequest) {
    Args a;
    const std::uint64_t big = 0x123456789ull;
    struct Case {
        std::uint32_t n;
        std::array<std::uint64_t, 6> p;
        std::string call;                  // after "[thread] "
        std::vector<std::string> returned;  // after "[thread] "
        std::int32_t result;
        std::int32_t error;
    };
    const std::string notsock = "returned -1 10038";
    const Case cases[] = {
        {1, {7, Addr(a.buf), Addr(&a.len16)}, "accept(7," + Hex8(a.buf) + ",<16>)", {notsock}, -1, 10038},
        {1, {7, 0, 0}, "accept(7,00000000,<NULL>)", {notsock}, -1, 10038},
        {2, {7, Addr(a.v4), 16}, "bind(7,<10.0.0.1:80>,16)", {notsock}, -1, 10038},
        {2, {7, 0, 16}, "bind(7,<NULL>,16)", {notsock}, -1, 10038},
        {3, {7}, "closesocket(7)", {notsock}, -1, 10038},
        {4, {7, Addr(a.v6), 24}, "connect(7,<1.2.3.4:8080>,24)", {notsock}, -1, 10038},
        {5, {7, 0x4004667F, Addr(&a.word)},
         "ioctlsocket(7,4004667F," + std::to_string(static_cast<std::int32_t>(Addr(&a.word))) + ")", {notsock}, -1,
         10038},
        {6, {7, 0, 0}, "getpeername(7,00000000,<NULL>)", {notsock}, -1, 10038},
        {7, {7, Addr(a.buf), Addr(&a.neg)}, "getsockname(7," + Hex8(a.buf) + ",<-5>)", {notsock}, -1, 10038},
        {8, {7, 65535, 4104, Addr(&a.value), Addr(&a.len4)}, "getsockopt(7,65535,4104,<8192>,<4>)", {notsock}, -1,
         10038},
        {9, {7, 0xFFFFFFFF}, "listen(7,-1)", {notsock}, -1, 10038},
        {10, {7, Addr(a.buf), 100, 2}, "recv(7," + Hex8(a.buf) + ",100,2)", {notsock}, -1, 10038},
        {11, {7, Addr(a.buf), 100, 0, Addr(a.from), Addr(&a.len16)},
         "recvfrom(7," + Hex8(a.buf) + ",100,0," + Hex8(a.from) + ",<16>)", {notsock}, -1, 10038},
        {12, {0, Addr(&a.three_seventeen), Addr(&a.empty), 0, Addr(a.tv_1_5)}, "select(0,<3 17>,<>,<NULL>,1.5)",
         {"returned(<3 17>,<>,<NULL>)", notsock}, -1, 10038},
        {13, {7, Addr(a.buf), 10, 0}, "send(7," + Hex8(a.buf) + ",10,0)", {notsock}, -1, 10038},
        {14, {7, Addr(a.buf), 10, 0, Addr(a.v4), 16}, "sendto(7," + Hex8(a.buf) + ",10,0,<10.0.0.1:80>,16)",
         {notsock}, -1, 10038},
        {15, {7, 6, 1, Addr(&a.value), 4}, "setsockopt(7,6,1," + Hex8(&a.value) + ",00000004)", {notsock}, -1, 10038},
        {16, {7, 2}, "shutdown(7,2)", {notsock}, -1, 10038},
        {18, {7, 0xDEADBEEF, 0x12345, 0xABCDE}, "AsyncSelect(7,DEADBEEF,00012345,BCDE)", {notsock}, -1, 10038},
        // A raw socket: always ready to write, never to read until a datagram comes.
        {17, {2, 3, 1}, "socket(2,3,1)", {"returned 1 0"}, 1, 0},
        // Select as the call left the sets: the read set lost the socket that was not ready.
        {12, {0, Addr(&a.one), Addr(&a.one_too), 0, Addr(a.tv_0)}, "select(0,<1>,<1>,<NULL>,0)",
         {"returned(<>,<1>,<NULL>)", "returned 1 0"}, 1, 0},
        {3, {1}, "closesocket(1)", {"returned 0 0"}, 0, 0},
        // Numbers below 100 that no call has take the general form.
        {0, {1, 0xFFFFFFFF, big, 0, 0, 0}, "sock_io(0,<00000001,FFFFFFFF,23456789,00000000,00000000,00000000>)",
         {"returned 0 0"}, 0, 0},
        {19, {}, "sock_io(19,<00000000,00000000,00000000,00000000,00000000,00000000>)", {"returned 0 0"}, 0, 0},
        {50, {0, 0, 0, 0, 0, 0xABCDEF01}, "sock_io(50,<00000000,00000000,00000000,00000000,00000000,ABCDEF01>)",
         {"returned 0 0"}, 0, 0},
        {99, {}, "sock_io(99,<00000000,00000000,00000000,00000000,00000000,00000000>)", {"returned 0 0"}, 0, 0},
    };
    const std::string me = Me();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Traced t = CallTraced(c.n, c.p);
        EXPECT_EQ(t.reply.result, c.result);
        EXPECT_EQ(t.reply.error, c.error);
        std::vector<std::string> want{me + c.call};
        for (const std::string& r : c.returned) want.push_back(me + r);
        EXPECT_EQ(t.lines, want);
    }
    // Requests from 100 on are not traced.
    for (std::uint32_t n : {100u, 106u, 107u, 1004u, 2001u, 2004u}) {
        Traced t = CallTraced(n, {7});
        EXPECT_TRUE(t.lines.empty()) << n;
    }
}

struct Word2 {
    std::int32_t a, b;
};

// The four formatters on caller memory: the cases of each in one table.
TEST_F(CallTrace, Formatters) {
    using Fn = ShortString (*)(std::uint64_t);
    struct Case {
        const char* what;
        Fn fn;
        std::vector<std::uint8_t> bytes;
        std::string want;
    };
    auto tv = [](std::int32_t s, std::int32_t us) {
        std::vector<std::uint8_t> b(8);
        std::memcpy(b.data(), &s, 4);
        std::memcpy(b.data() + 4, &us, 4);
        return b;
    };
    auto i32 = [](std::int32_t v) {
        std::vector<std::uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto set = [](std::uint32_t count, std::vector<std::uint32_t> fds) {
        std::vector<std::uint8_t> b(4 + 4 * fds.size());
        std::memcpy(b.data(), &count, 4);
        if (!fds.empty()) std::memcpy(b.data() + 4, fds.data(), 4 * fds.size());
        return b;
    };
    const Case cases[] = {
        {"time 5 s", SOCKIO::CVTTIME, tv(5, 0), "5"},
        {"time 1.5 s", SOCKIO::CVTTIME, tv(1, 500000), "1.5"},
        {"time 250 us", SOCKIO::CVTTIME, tv(0, 250), "0.00025"},
        {"time 10 s", SOCKIO::CVTTIME, tv(10, 0), "10"},
        {"time 0", SOCKIO::CVTTIME, tv(0, 0), "0"},
        {"time 100.1 s", SOCKIO::CVTTIME, tv(100, 100000), "100.1"},
        {"time 0.999999 s", SOCKIO::CVTTIME, tv(0, 999999), "0.999999"},
        {"time -1.5 s", SOCKIO::CVTTIME, tv(-1, 500000), "-1.5"},
        {"time largest", SOCKIO::CVTTIME, tv(INT_MAX, 999999), "2147483647.999999"},
        {"time cut to 20", SOCKIO::CVTTIME, tv(INT_MIN, INT_MIN), "-2147483648.-2147483"},
        // Microseconds outside a fraction keep their zeros: 1500000 is not 15.
        {"time 1500000 us", SOCKIO::CVTTIME, tv(1, 1500000), "1.1500000"},
        {"time -10 us", SOCKIO::CVTTIME, tv(1, -10), "1.-00010"},
        {"int", SOCKIO::CVTINT, i32(16), "<16>"},
        {"int most negative", SOCKIO::CVTINT, i32(INT_MIN), "<-2147483648>"},
        {"address", SOCKIO::CVTADDRESS, {2, 0, 0x00, 0x50, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "<10.0.0.1:80>"},
        {"address top", SOCKIO::CVTADDRESS, {2, 0, 0xFF, 0xFF, 255, 255, 255, 255}, "<255.255.255.255:65535>"},
        {"set empty", SOCKIO::CVTFDSET, set(0, {}), "<>"},
        {"set 3 17", SOCKIO::CVTFDSET, set(2, {3, 17}), "<3 17>"},
        {"set largest descriptor", SOCKIO::CVTFDSET, set(1, {0xFFFFFFFF}), "<4294967295>"},
        {"set count below its entries", SOCKIO::CVTFDSET, set(1, {3, 17}), "<3>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fn(Addr(c.bytes.data())).str(), c.want) << c.what;
        EXPECT_EQ(c.fn(0).str(), "<NULL>") << c.what;
    }
}

// The formatters read what they show and no more: a set at the end of the
// readable memory is read whole when it fits, and shows as unreadable when
// its count needs more; a count past 64 reads 64 descriptors.
TEST_F(CallTrace, FdSetsAtTheEdgeAndPast64) {
    FaultPages pages;
    ASSERT_TRUE(pages.ok());
    auto place = [&](std::uint32_t count, const std::vector<std::uint32_t>& fds) {
        std::uint8_t* at = pages.EndingAtBoundary(4 + 4 * fds.size());
        std::memcpy(at, &count, 4);
        if (!fds.empty()) std::memcpy(at + 4, fds.data(), 4 * fds.size());
        return Addr(at);
    };
    std::vector<std::uint32_t> small(64), large(64);
    std::string small_text = "<", large_text = "<";
    for (std::uint32_t i = 0; i < 64; ++i) {
        small[i] = i + 1;
        large[i] = 1000 + i;
        small_text += (i ? " " : "") + std::to_string(small[i]);
        large_text += (i ? " " : "") + std::to_string(large[i]);
    }
    small_text += ">";
    // 64 four-digit descriptors are 320 characters: cut at 255, the ">" lost.
    ASSERT_GT(large_text.size(), 255u);
    const std::string large_cut = large_text.substr(0, 255);

    struct Case {
        const char* what;
        std::uint32_t count;
        const std::vector<std::uint32_t>* fds;
        std::string want;
    };
    const std::vector<std::uint32_t> two = {3, 17};
    const Case cases[] = {
        {"two, all readable", 2, &two, "<3 17>"},
        {"64 small", 64, &small, small_text},
        {"64 large, cut", 64, &large, large_cut},
        {"count 65 reads 64", 65, &large, large_cut},
        {"count 1000 reads 64", 1000, &large, large_cut},
        {"count -1 reads 64", 0xFFFFFFFF, &large, large_cut},
    };
    for (const Case& c : cases) {
        std::string got = SOCKIO::CVTFDSET(place(c.count, *c.fds)).str();
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_LE(got.size(), 255u) << c.what;
    }
    // A count that needs bytes beyond the readable page.
    std::uint64_t p = place(3, two);
    EXPECT_EQ(SOCKIO::CVTFDSET(p).str(), Bad(p));
    p = place(64, std::vector<std::uint32_t>(63, 5));
    EXPECT_EQ(SOCKIO::CVTFDSET(p).str(), Bad(p));
}

// A select with three long sets writes lines of about 800 characters: they
// reach the ring whole, each set cut at 255 characters, nothing else cut.
TEST_F(CallTrace, LinesPast255Characters) {
    FdSet sets[3];
    std::string text = "<";
    for (std::uint32_t i = 0; i < 64; ++i) text += (i ? " " : "") + std::to_string(1000 + i);
    text = text.substr(0, 255);
    for (FdSet& s : sets) {
        s.count = 64;
        for (std::uint32_t i = 0; i < 64; ++i) s.fds[i] = 1000 + i;
    }
    std::int32_t tv[2] = {0, 100000};
    Traced t = CallTraced(12, {0, Addr(&sets[0]), Addr(&sets[1]), Addr(&sets[2]), Addr(tv)});
    EXPECT_EQ(t.reply.result, -1);
    EXPECT_EQ(t.reply.error, WSAENOTSOCK);
    const std::string me = Me();
    const std::vector<std::string> want = {
        me + "select(0," + text + "," + text + "," + text + ",0.1)",
        me + "returned(" + text + "," + text + "," + text + ")",
        me + "returned -1 10038",
    };
    EXPECT_EQ(t.lines, want);
    // Longer than the stream buffer, so the line went out in more than one block.
    EXPECT_GT(want[0].size(), static_cast<std::size_t>(TRACESTREAM::BUFFER_SIZE));
}

// With tracing on, every argument the call line reads from the caller may be
// a bad pointer: a PROT_NONE page, a value that runs into one, unmapped low
// memory, the kernel half, a range that wraps. Each shows as "<?" address ">"
// in the call line (and in select's return line), nothing faults, and the
// request itself answers WSAEFAULT.
TEST_F(CallTrace, BadPointersShowAsUnreadable) {
    FaultPages pages;
    ASSERT_TRUE(pages.ok());
    std::uint8_t buf[64] = {};
    std::uint8_t from[24] = {};
    std::int32_t len4 = 4, value = 8192;
    const std::string hbuf = Hex8(buf), hfrom = Hex8(from);
    const std::uint64_t bad_addresses[] = {
        Addr(pages.no_access()), Addr(pages.EndingAtBoundary(2)), 0x10, 0xFFFF800000000000ull, 0xFFFFFFFFFFFFFFFCull,
    };
    struct Row {
        std::uint32_t n;
        std::array<std::uint64_t, 6> p;
        std::string call;
        std::string select_returned;  // empty: not select
    };
    const std::string me = Me();
    for (std::uint64_t bad : bad_addresses) {
        const std::string B = Bad(bad);
        SCOPED_TRACE(B);
        const Row rows[] = {
            {1, {7, Addr(buf), bad}, "accept(7," + hbuf + "," + B + ")", ""},
            {2, {7, bad, 16}, "bind(7," + B + ",16)", ""},
            {4, {7, bad, 16}, "connect(7," + B + ",16)", ""},
            {6, {7, Addr(buf), bad}, "getpeername(7," + hbuf + "," + B + ")", ""},
            {7, {7, Addr(buf), bad}, "getsockname(7," + hbuf + "," + B + ")", ""},
            {8, {7, 0, 1, bad, Addr(&len4)}, "getsockopt(7,0,1," + B + ",<4>)", ""},
            {8, {7, 0, 1, Addr(&value), bad}, "getsockopt(7,0,1,<8192>," + B + ")", ""},
            {11, {7, Addr(buf), 64, 0, Addr(from), bad}, "recvfrom(7," + hbuf + ",64,0," + hfrom + "," + B + ")", ""},
            {12, {0, bad, 0, 0, 0}, "select(0," + B + ",<NULL>,<NULL>,<NULL>)", B + ",<NULL>,<NULL>"},
            {12, {0, 0, bad, 0, 0}, "select(0,<NULL>," + B + ",<NULL>,<NULL>)", "<NULL>," + B + ",<NULL>"},
            {12, {0, 0, 0, bad, 0}, "select(0,<NULL>,<NULL>," + B + ",<NULL>)", "<NULL>,<NULL>," + B},
            {12, {0, 0, 0, 0, bad}, "select(0,<NULL>,<NULL>,<NULL>," + B + ")", "<NULL>,<NULL>,<NULL>"},
            {14, {7, Addr(buf), 10, 0, bad, 16}, "sendto(7," + hbuf + ",10,0," + B + ",16)", ""},
        };
        for (const Row& r : rows) {
            Traced t = CallTraced(r.n, r.p);
            EXPECT_EQ(t.reply.result, -1) << r.call;
            EXPECT_EQ(t.reply.error, WSAEFAULT) << r.call;
            std::vector<std::string> want{me + r.call};
            if (!r.select_returned.empty()) want.push_back(me + "returned(" + r.select_returned + ")");
            want.push_back(me + "returned -1 10014");
            EXPECT_EQ(t.lines, want);
        }
    }
}

// The switches, socket call trace and payload dumps alike, are set only by
// administrators; once set they trace every caller's calls, and only
// administrators can read the trace or clear them.
TEST_F(CallTrace, OnlyAdministratorsSetTheSwitches) {
    QUENLO_NEEDS_ROOT("it sets the trace switches as root");
    auto other = std::make_shared<nt::Caller>(getpid(), 65534, 65534, std::vector<gid_t>{}, -1);
    TRACE.store(0);
    nt::SetCurrentCaller(other);
    for (std::uint64_t bits : {std::uint64_t{TRACE_SOCKETS}, std::uint64_t{TRACE_EXTRA},
                               std::uint64_t{TRACE_TCP_DATA | TRACE_UDP_DUMP}, std::uint64_t{0xFFFF}}) {
        Reply r = Call(2000, {bits});
        EXPECT_EQ(r.result, -1) << bits;
        EXPECT_EQ(r.error, WSAEACCES) << bits;
        EXPECT_EQ(TRACE.load(), 0) << bits;
    }
    Call(3, {7});
    EXPECT_EQ(VXD_DISPLAY_COUNT(), 0);

    nt::SetCurrentCaller(nullptr);
    ASSERT_EQ(Call(2000, {TRACE_SOCKETS}).result, 0);
    nt::SetCurrentCaller(other);
    Call(3, {7});
    char text[64];
    Reply read = Call(2002, {Addr(text), sizeof text});
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.error, WSAEACCES);
    Reply clear = Call(2000, {0});
    EXPECT_EQ(clear.error, WSAEACCES);
    EXPECT_EQ(TRACE.load(), TRACE_SOCKETS);
    nt::SetCurrentCaller(nullptr);
    const std::vector<std::string> want = {Me() + "closesocket(7)", Me() + "returned -1 10038"};
    EXPECT_EQ(Lines(DrainRing()), want);
}

// The switch is read before and after the call on its own: cleared while a
// select waits, the call line stays without its return lines.
TEST_F(CallTrace, SwitchReadBeforeAndAfter) {
    ASSERT_EQ(Call(17, {2, 3, 1}).result, 1);  // a raw socket, never readable here
    DrainRing();
    FdSet read_set = Set({1});
    std::int32_t tv[2] = {20, 0};  // only an upper bound: the close below ends the wait
    Reply r{};
    std::string thread_me;
    std::thread waiter([&] {
        thread_me = Me();
        r = Call(12, {0, Addr(&read_set), 0, 0, Addr(tv)});
    });
    ASSERT_TRUE(Eventually([] { return VXD_DISPLAY_COUNT() > 0; }));
    TRACE.store(0);
    Call(3, {1});  // the waiting select now names a closed descriptor
    waiter.join();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, WSAENOTSOCK);
    const std::vector<std::string> want = {thread_me + "select(0,<1>,<NULL>,<NULL>,20)"};
    EXPECT_EQ(Lines(DrainRing()), want);
}

// Callers tracing at once: every line reaches the ring whole, and each
// thread's call and return lines come in pairs, in its order.
TEST_F(CallTrace, ConcurrentCallersKeepTheirLinesWhole) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 40;
    const std::uint8_t v4[16] = {2, 0, 0x00, 0x50, 10, 0, 0, 1};
    std::string prefix[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            prefix[i] = Me();
            for (int k = 0; k < kCalls; ++k) {
                if (k % 2)
                    Call(3, {static_cast<std::uint64_t>(500 + i)});
                else
                    Call(2, {static_cast<std::uint64_t>(500 + i), Addr(v4), 16});
            }
        });
    for (std::thread& t : threads) t.join();
    std::vector<std::string> lines = Lines(DrainRing());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kCalls));
    for (int i = 0; i < kThreads; ++i) {
        const std::string s = std::to_string(500 + i);
        std::vector<std::string> mine, want;
        for (const std::string& l : lines)
            if (l.rfind(prefix[i], 0) == 0) mine.push_back(l.substr(prefix[i].size()));
        for (int k = 0; k < kCalls; ++k) {
            want.push_back(k % 2 ? "closesocket(" + s + ")" : "bind(" + s + ",<10.0.0.1:80>,16)");
            want.push_back("returned -1 10038");
        }
        EXPECT_EQ(mine, want) << "thread " << i;
    }
}

}  // namespace
}  // namespace quenlo_test
