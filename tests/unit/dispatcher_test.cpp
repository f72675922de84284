// The request dispatcher in-process: the stores, the trace word and ring, the
// numbers nobody serves, the error word, access, and the caller-buffer check.
#include <arpa/inet.h>

#include <atomic>
#include <barrier>
#include <future>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/net/net_ip.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"
#include "driver_fixture.h"
#include "platform/nt/caller.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

class Dispatcher : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        VXD_RESET_FOR_TEST();
    }
    void TearDown() override {
        nt::SetCurrentCaller(nullptr);
        nt::SetAdministrationGroup(static_cast<gid_t>(-1));
        DriverFixture::TearDown();
    }
};

std::uint32_t SlotWord(const std::uint8_t* slot) {
    std::uint32_t v;
    std::memcpy(&v, slot + 12, 4);
    return v;
}

// Caller buffers that requests write into; everything not written must stay as filled.
struct Out {
    std::uint32_t word;
    std::uint8_t slot[16];
    std::uint8_t text[256];
    std::uint8_t display[64];
};

// What the stores, the trace word, the ring and the caller's buffers should hold.
struct Model {
    SOCKIO::Stores stores{};
    std::uint16_t trace = 0;
    std::int32_t ring = 0;
    Out out;
};

void ExpectMatches(const Model& m, const Out& out, const char* what) {
    SCOPED_TRACE(what);
    for (int s = 0; s < SOCKIO::SLOT_COUNT; ++s)
        EXPECT_EQ(0, std::memcmp(SOCKIO::stores.SHARED_SLOTS[s], m.stores.SHARED_SLOTS[s], 16)) << "slot " << s + 1;
    EXPECT_EQ(SOCKIO::stores.SHARED_TEXT.view(), m.stores.SHARED_TEXT.view());
    EXPECT_EQ(SOCKIO::stores.SHARED_COUNTER, m.stores.SHARED_COUNTER);
    EXPECT_EQ(SOCKIO::stores.ASYNC_ACTIVE, m.stores.ASYNC_ACTIVE);
    EXPECT_EQ(TRACE.load(), m.trace);
    EXPECT_EQ(VXD_DISPLAY_COUNT(), m.ring);
    EXPECT_EQ(out.word, m.out.word);
    EXPECT_EQ(0, std::memcmp(out.slot, m.out.slot, sizeof out.slot));
    EXPECT_EQ(0, std::memcmp(out.text, m.out.text, sizeof out.text));
    EXPECT_EQ(0, std::memcmp(out.display, m.out.display, sizeof out.display));
}

// One table over the stores and the trace requests, then the numbers nobody
// serves. After every step the whole state is compared with the model, so a
// refused request that writes anything at all shows.
TEST_F(Dispatcher, StoresTraceAndUnservedNumbers) {
    QUENLO_NEEDS_ROOT("the trace requests are for administrators");
    Out out;
    std::memset(&out, 0xEE, sizeof out);
    Model m;
    m.out = out;

    std::uint8_t in_slot[16];
    for (int i = 0; i < 16; ++i) in_slot[i] = static_cast<std::uint8_t>(0x10 + i);
    std::uint8_t long_text[256];
    long_text[0] = 255;
    for (int i = 1; i < 256; ++i) long_text[i] = static_cast<std::uint8_t>(' ' + i % 90);
    const std::uint8_t empty_text[1] = {0};
    const char ring_text[] = "abcde";

    auto set_word = [](std::uint8_t* slot, std::uint32_t v) { std::memcpy(slot + 12, &v, 4); };

    struct Step {
        const char* what;
        std::uint32_t n;
        std::array<std::uint64_t, 6> p;
        std::optional<std::int32_t> result;  // nullopt: the result carries no meaning
        std::function<void(Model&)> effect;
        std::optional<std::int32_t> error = std::nullopt;  // nullopt: it sets none
    };
    const std::uint64_t word = Addr(&out.word), slot = Addr(out.slot), text = Addr(out.text),
                        display = Addr(out.display);
    const std::vector<Step> steps = {
        // Slot numbers outside 1..16 move nothing, in either direction, and say why.
        {"1011 slot 0", 1011, {0, word}, -1, nullptr, WSAEINVAL},
        {"1011 slot 17", 1011, {17, word}, -1, nullptr, WSAEINVAL},
        {"1011 slot -1", 1011, {0xFFFFFFFF, word}, -1, nullptr, WSAEINVAL},
        {"1012 slot 0", 1012, {0, 0x11111111}, -1, nullptr, WSAEINVAL},
        {"1012 slot 17", 1012, {17, 0x11111111}, -1, nullptr, WSAEINVAL},
        {"1042 slot 0", 1042, {0, slot}, -1, nullptr, WSAEINVAL},
        {"1042 slot 17", 1042, {17, slot}, -1, nullptr, WSAEINVAL},
        {"1043 slot 0", 1043, {0, Addr(in_slot)}, -1, nullptr, WSAEINVAL},
        {"1043 slot 17", 1043, {17, Addr(in_slot)}, -1, nullptr, WSAEINVAL},
        {"1011 slot 1 at load", 1011, {1, word}, 0, [](Model& s) { s.out.word = 0; }},
        {"1043 slot 1", 1043, {1, Addr(in_slot)}, 0,
         [&](Model& s) { std::memcpy(s.stores.SHARED_SLOTS[0], in_slot, 16); }},
        {"1012 slot 1", 1012, {1, 0xDEADBEEF}, 0, [&](Model& s) { set_word(s.stores.SHARED_SLOTS[0], 0xDEADBEEF); }},
        {"1042 slot 1: first twelve bytes as set, last four the value", 1042, {1, slot}, 0,
         [&](Model& s) {
             std::memcpy(s.out.slot, in_slot, 12);
             set_word(s.out.slot, 0xDEADBEEF);
         }},
        {"1011 slot 1", 1011, {1, word}, 0, [](Model& s) { s.out.word = 0xDEADBEEF; }},
        {"1012 slot 16, high argument bits ignored", 1012, {16, 0xABCD'0000'0005ull}, 0,
         [&](Model& s) { set_word(s.stores.SHARED_SLOTS[15], 5); }},
        {"1011 slot 16 named with high bits set", 1011, {0x1'0000'0010ull, word}, 0,
         [](Model& s) { s.out.word = 5; }},
        {"1014 a 255-character text", 1014, {Addr(long_text)}, 0,
         [&](Model& s) { s.stores.SHARED_TEXT.assign({reinterpret_cast<const char*>(long_text + 1), 255}); }},
        {"1013 gives back the same 256 bytes", 1013, {text}, 0,
         [&](Model& s) { std::memcpy(s.out.text, long_text, 256); }},
        {"1014 an empty text", 1014, {Addr(empty_text)}, 0, [](Model& s) { s.stores.SHARED_TEXT.assign(""); }},
        {"1013 writes only the length byte of an empty text", 1013, {text}, 0, [](Model& s) { s.out.text[0] = 0; }},
        {"1019 at load", 1019, {}, 0, nullptr},
        {"1020 on 0", 1020, {}, 1, [](Model& s) { s.stores.SHARED_COUNTER = 1; }},
        {"1021", 1021, {}, 0, [](Model& s) { s.stores.SHARED_COUNTER = 0; }},
        {"1021 below zero", 1021, {}, -1, [](Model& s) { s.stores.SHARED_COUNTER = -1; }},
        {"1019", 1019, {}, -1, nullptr},
        {"1020 back to 0", 1020, {}, 0, [](Model& s) { s.stores.SHARED_COUNTER = 0; }},
        {"1024 with 0 at load", 1024, {0}, 0, nullptr},
        {"1024 7", 1024, {7}, 0, [](Model& s) { s.stores.ASYNC_ACTIVE = 7; }},
        {"1024 -1", 1024, {0xFFFFFFFF}, 7, [](Model& s) { s.stores.ASYNC_ACTIVE = -1; }},
        {"1024 0", 1024, {0}, -1, [](Model& s) { s.stores.ASYNC_ACTIVE = 0; }},
        {"1015 at load", 1015, {}, 0, nullptr},
        {"2001 at load", 2001, {}, 0, nullptr},
        {"2000 keeps the low 16 bits", 2000, {0x0012'3456}, 0, [](Model& s) { s.trace = 0x3456; }},
        {"2001", 2001, {}, 0x3456, nullptr},
        {"2000 with only high bits", 2000, {0xFFFF'0000}, 0, [](Model& s) { s.trace = 0; }},
        {"2001 of 0", 2001, {}, 0, nullptr},
        {"2000 top bit", 2000, {0x8001}, 0, [](Model& s) { s.trace = 0x8001; }},
        {"2001 is not sign-extended", 2001, {}, 0x8001, nullptr},
        {"2000 0", 2000, {0}, 0, [](Model& s) { s.trace = 0; }},
        {"2003 five bytes", 2003, {Addr(ring_text), 5}, std::nullopt, [](Model& s) { s.ring = 5; }},
        {"2003 count 0", 2003, {Addr(ring_text), 0}, std::nullopt, nullptr},
        {"2003 negative count", 2003, {Addr(ring_text), 0xFFFFFFFF}, std::nullopt, nullptr},
        // The buffer is six bytes: reading the count would fault or trip the sanitizer.
        {"2003 huge count dropped whole", 2003, {Addr(ring_text), 0x7FFFFFFF}, std::nullopt, nullptr},
        {"2003 count with high bits only", 2003, {Addr(ring_text), 0x1'0000'0000ull}, std::nullopt, nullptr},
        {"2002 p1 = 0 takes nothing", 2002, {display, 0}, 0, nullptr},
        {"2002 p1 = -5 takes nothing", 2002, {display, 0xFFFFFFFB}, -5, nullptr},
        {"2002 three bytes", 2002, {display, 3}, 3,
         [](Model& s) {
             s.ring = 2;
             std::memcpy(s.out.display, "abc", 3);
         }},
        {"2002 more than the ring holds", 2002, {display, 64}, 2,
         [](Model& s) {
             s.ring = 0;
             std::memcpy(s.out.display, "de", 2);
         }},
        {"2002 on an empty ring", 2002, {display, 64}, 0, nullptr},
    };

    // An earlier request of this thread leaves an error; requests that set
    // none hand it back in their error field, not 0.
    Reply fault = Call(1011, {1, 0});
    ASSERT_EQ(fault.result, -1);
    ASSERT_EQ(fault.error, WSAEFAULT);

    // A refused slot number sets its own error; the fault is carried again after it.
    for (const Step& s : steps) {
        Reply r = Call(s.n, s.p);
        if (s.result) {
            EXPECT_EQ(r.result, *s.result) << s.what;
        }
        EXPECT_EQ(r.error, s.error.value_or(WSAEFAULT)) << s.what;
        SOCKS::ERRNO() = WSAEFAULT;
        if (s.effect) s.effect(m);
        ExpectMatches(m, out, s.what);
    }

    // Numbers that no table lists: result 0, nothing moves, whatever the arguments.
    TRACE.store(0);
    for (std::uint32_t n : {0u, 19u, 99u, 107u, 1025u, 1026u, 1049u, 2004u, 2047u}) {
        Reply r = Call(n, {text, word, 1, 0xFFFFFFFF, slot, display});
        std::string what = "unserved " + std::to_string(n);
        EXPECT_EQ(r.result, 0) << what;
        EXPECT_EQ(r.error, WSAEFAULT) << what;
        ExpectMatches(m, out, what.c_str());
    }
}

TEST_F(Dispatcher, ProcessCountFollowsOpensAndCloses) {
    nt::Irp irp;
    ASSERT_NE(driver_.create, nullptr);
    ASSERT_NE(driver_.close, nullptr);
    EXPECT_EQ(driver_.create(nullptr, &irp), nt::STATUS_SUCCESS);
    EXPECT_EQ(irp.status, nt::STATUS_SUCCESS);
    EXPECT_EQ(Call(1015).result, 1);
    driver_.create(nullptr, &irp);
    EXPECT_EQ(Call(1015).result, 2);
    driver_.close(nullptr, &irp);
    EXPECT_EQ(Call(1015).result, 1);
    driver_.close(nullptr, &irp);
    EXPECT_EQ(Call(1015).result, 0);
}

// The error word belongs to the calling thread: one thread's fault does not
// show in another's records, in whatever order they run.
TEST_F(Dispatcher, EachThreadSeesItsOwnErrorWord) {
    std::barrier sync(2);
    Reply a_after{}, b_after{};
    Reply a_first{}, b_first{};
    std::thread a([&] {
        a_first = Call(1011, {1, 0});  // nil buffer: WSAEFAULT
        sync.arrive_and_wait();
        sync.arrive_and_wait();  // b has set its error meanwhile
        a_after = Call(1019);
    });
    std::thread b([&] {
        // A caller that is not an administrator: the trace word is refused.
        nt::SetCurrentCaller(std::make_shared<nt::Caller>(getpid(), 65534, 65534, std::vector<gid_t>{}, -1));
        sync.arrive_and_wait();
        b_first = Call(2000, {1});
        sync.arrive_and_wait();
        b_after = Call(1019);
        nt::SetCurrentCaller(nullptr);
    });
    a.join();
    b.join();
    EXPECT_EQ(a_first.result, -1);
    EXPECT_EQ(a_first.error, WSAEFAULT);
    EXPECT_EQ(b_first.result, -1);
    EXPECT_EQ(b_first.error, WSAEACCES);
    EXPECT_EQ(a_after.result, 0);
    EXPECT_EQ(a_after.error, WSAEFAULT);
    EXPECT_EQ(b_after.result, 0);
    EXPECT_EQ(b_after.error, WSAEACCES);
    EXPECT_EQ(TRACE.load(), 0);
}

// Administrative and trace requests are refused to a caller that is neither
// root nor in the administration group, and do nothing; the stores stay open.
TEST_F(Dispatcher, AccessForCallersWhoAreNotAdministrators) {
    QUENLO_NEEDS_ROOT("it compares root's answers with another user's");
    const char text[] = "kept";
    Call(2003, {Addr(text), 4});
    const std::uint16_t port = SOCK_IP::NEXT_PORT.load();

    const pid_t self = getpid();
    nt::SetCurrentCaller(std::make_shared<nt::Caller>(self, 65534, 65534, std::vector<gid_t>{4242}, -1));

    const std::uint32_t refused[] = {1003, 1005, 1007, 1009, 1010, 1016, 1017, 1023, 1027, 1030, 1031, 1033,
                                     1035, 1036, 1037, 1038, 1039, 1040, 1044, 1046, 1047, 2000, 2002, 2003};
    char buf[64];
    for (std::uint32_t n : refused) {
        SOCKS::ERRNO() = 0;
        Reply r = Call(n, {Addr(buf), 4, 0, 0, 0, 0});
        EXPECT_EQ(r.result, -1) << n;
        EXPECT_EQ(r.error, WSAEACCES) << n;
    }
    // Another process's sockets, or every process's, are not this caller's to kill.
    for (std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1}, static_cast<std::uint64_t>(self) + 1}) {
        Reply r = Call(1002, {pid});
        EXPECT_EQ(r.result, -1) << "1002 for " << pid;
        EXPECT_EQ(r.error, WSAEACCES) << "1002 for " << pid;
    }
    EXPECT_EQ(TRACE.load(), 0);
    EXPECT_EQ(VXD_DISPLAY_COUNT(), 4);
    EXPECT_EQ(SOCK_IP::NEXT_PORT.load(), port);

    std::uint32_t w[4] = {};
    std::uint8_t slot[16] = {};
    const std::uint8_t short_text[] = {2, 'h', 'i'};
    struct Open {
        std::uint32_t n;
        std::array<std::uint64_t, 6> p;
    };
    const Open open[] = {
        {1002, {static_cast<std::uint64_t>(self)}},
        {1011, {1, Addr(&w[0])}},
        {1012, {1, 9}},
        {1013, {Addr(buf)}},
        {1014, {Addr(short_text)}},
        {1015, {}},
        {1019, {}},
        {1020, {}},
        {1021, {}},
        {1024, {0}},
        {1034, {Addr(&w[0]), Addr(&w[1]), Addr(&w[2]), Addr(&w[3]), 0}},
        {1042, {1, Addr(slot)}},
        {1043, {1, Addr(slot)}},
        {2001, {}},
    };
    for (const Open& o : open) {
        SOCKS::ERRNO() = 0;
        Reply r = Call(o.n, o.p);
        EXPECT_NE(r.result, -1) << o.n;
        EXPECT_EQ(r.error, 0) << o.n;
    }
    EXPECT_EQ(SOCKIO::stores.SHARED_TEXT.view(), "hi");

    // A member of the administration group is an administrator.
    nt::SetAdministrationGroup(4242);
    Reply r = Call(2000, {0x0008});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(TRACE.load(), 0x0008);
    TRACE.store(0);
}

// For every buffer argument of the requests served now: an unreachable page,
// a read-only page (output only), a buffer one byte short of what the request
// touches, nil, and a range that wraps the address space each answer -1 with
// WSAEFAULT and change nothing at all.
TEST_F(Dispatcher, CallerBufferFaults) {
    QUENLO_NEEDS_ROOT("administrative requests take part in the table");
    FaultPages pages;
    ASSERT_TRUE(pages.ok());

    // An interface for the requests that name one; its lines leave the ring first.
    std::uint8_t ifname[] = {4, 't', 'e', 's', 't'};
    const std::int32_t ifc = Call(1016, {Addr(ifname), 2, 16}).result;
    ASSERT_GE(ifc, 1);
    DrainRing();
    const std::int32_t interfaces = NET_IP::N_INTERNAL.load();
    const auto I = static_cast<std::uint64_t>(ifc);

    // State that a faulting request must leave alone.
    std::string ring_text(100, '\0');
    for (int i = 0; i < 100; ++i) ring_text[static_cast<std::size_t>(i)] = static_cast<char>('A' + i % 26);
    VXD_PUT_DISPLAY(ring_text.data(), 100);
    ASSERT_TRUE(VXD_POST_MESSAGE(1, 2, 3, 4));
    const std::string shared(40, 's');
    SOCKIO::stores.SHARED_TEXT.assign(shared);
    for (int s = 0; s < SOCKIO::SLOT_COUNT; ++s)
        for (int i = 0; i < 16; ++i) SOCKIO::stores.SHARED_SLOTS[s][i] = static_cast<std::uint8_t>(s * 16 + i);
    const SOCKIO::Stores before = SOCKIO::stores;

    std::uint32_t w[4] = {0xEEEEEEE0, 0xEEEEEEE1, 0xEEEEEEE2, 0xEEEEEEE3};
    const std::uint64_t W[4] = {Addr(&w[0]), Addr(&w[1]), Addr(&w[2]), Addr(&w[3])};
    constexpr std::uint64_t kBuf = 0xB0F;  // where the buffer under test goes

    struct BufferArg {
        const char* what;
        std::uint32_t n;
        std::array<std::uint64_t, 6> p;
        int arg;
        std::size_t len;  // what the request touches there
        bool output;
        int length_byte;  // an input that states its own length: the byte to put first, or -1
    };
    const BufferArg args[] = {
        {"1011 p1", 1011, {1, kBuf}, 1, 4, true, -1},
        {"1013 p0", 1013, {kBuf}, 0, 41, true, -1},
        {"1014 p0", 1014, {kBuf}, 0, 41, false, 40},
        {"1034 p0", 1034, {kBuf, W[1], W[2], W[3], 0}, 0, 4, true, -1},
        {"1034 p1", 1034, {W[0], kBuf, W[2], W[3], 0}, 1, 4, true, -1},
        {"1034 p2", 1034, {W[0], W[1], kBuf, W[3], 0}, 2, 4, true, -1},
        {"1034 p3", 1034, {W[0], W[1], W[2], kBuf, 0}, 3, 4, true, -1},
        {"1042 p1", 1042, {1, kBuf}, 1, 16, true, -1},
        {"1043 p1", 1043, {1, kBuf}, 1, 16, false, -1},
        {"2002 p0", 2002, {kBuf, 100}, 0, 100, true, -1},
        {"2003 p0", 2003, {kBuf, 100}, 0, 100, false, -1},
        {"1006 p1", 1006, {I, kBuf, W[1], W[2], W[3]}, 1, 4, true, -1},
        {"1006 p2", 1006, {I, W[0], kBuf, W[2], W[3]}, 2, 4, true, -1},
        {"1006 p3", 1006, {I, W[0], W[1], kBuf, W[3]}, 3, 4, true, -1},
        {"1006 p4", 1006, {I, W[0], W[1], W[2], kBuf}, 4, 4, true, -1},
        {"1007 p1", 1007, {I, kBuf}, 1, 6, false, -1},
        {"1008 p1", 1008, {I, kBuf}, 1, 6, true, -1},
        {"1009 p1", 1009, {I, kBuf, 60}, 1, 60, false, -1},
        {"1010 p1", 1010, {I, kBuf, 100}, 1, 100, true, -1},
        {"1016 p0", 1016, {kBuf, 2, 16}, 0, 5, false, 4},
        {"1018 p1", 1018, {I, kBuf, Addr(pages.writable())}, 1, 4, true, -1},
        {"1018 p2", 1018, {I, W[0], kBuf}, 2, 5, true, -1},
        {"1028 p0", 1028, {kBuf, W[1], W[2]}, 0, 4, true, -1},
        {"1028 p1", 1028, {W[0], kBuf, W[2]}, 1, 4, true, -1},
        {"1028 p2", 1028, {W[0], W[1], kBuf}, 2, 4, true, -1},
        {"1032 p1", 1032, {I, kBuf, W[1], W[2], W[3]}, 1, 16, true, -1},
        {"1032 p2", 1032, {I, Addr(pages.writable()), kBuf, Addr(pages.writable() + 64), W[3]}, 2, 4, true, -1},
        {"1032 p3", 1032, {I, Addr(pages.writable()), W[1], kBuf, W[3]}, 3, 16, true, -1},
        {"1032 p4", 1032, {I, Addr(pages.writable()), W[1], Addr(pages.writable() + 64), kBuf}, 4, 1, true, -1},
        {"1033 p1", 1033, {I, kBuf, 64, Addr(pages.read_only()), 0}, 1, 16, false, -1},
        {"1033 p3", 1033, {I, Addr(pages.read_only()), 64, kBuf, 0}, 3, 16, false, -1},
        {"1044 p1", 1044, {I, kBuf}, 1, 8, false, -1},
        {"1045 p1", 1045, {I, kBuf}, 1, 8, true, -1},
    };
    enum class Kind { NoAccess, ReadOnly, OneShort, Nil, Wraps };
    const std::pair<Kind, const char*> kinds[] = {{Kind::NoAccess, "PROT_NONE page"},
                                                  {Kind::ReadOnly, "read-only page"},
                                                  {Kind::OneShort, "one byte short"},
                                                  {Kind::Nil, "nil"},
                                                  {Kind::Wraps, "wraps the address space"}};

    std::vector<std::uint8_t> writable_before(pages.page());
    for (const BufferArg& a : args) {
        for (const auto& [kind, kind_name] : kinds) {
            if (kind == Kind::ReadOnly && !a.output) continue;  // readable is all an input needs
            SCOPED_TRACE(std::string(a.what) + ", " + kind_name);
            pages.RefillWritable();
            std::uint64_t where = 0;
            switch (kind) {
            case Kind::NoAccess: where = Addr(pages.no_access()); break;
            case Kind::ReadOnly: where = Addr(pages.read_only()); break;
            case Kind::OneShort: {
                std::uint8_t* b = pages.EndingAtBoundary(a.len - 1);
                if (a.length_byte >= 0) *b = static_cast<std::uint8_t>(a.length_byte);
                where = Addr(b);
                break;
            }
            case Kind::Nil: where = 0; break;
            case Kind::Wraps: where = ~std::uint64_t{0} - 1; break;
            }
            std::memcpy(writable_before.data(), pages.writable(), pages.page());
            std::array<std::uint64_t, 6> p = a.p;
            p[static_cast<std::size_t>(a.arg)] = where;

            SOCKS::ERRNO() = 0;
            Reply r = Call(a.n, p);
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.error, WSAEFAULT);

            // Nothing changed: caller memory, stores, ring, queue.
            EXPECT_EQ(0, std::memcmp(writable_before.data(), pages.writable(), pages.page()));
            EXPECT_TRUE(pages.ReadOnlyIntact());
            for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], 0xEEEEEEE0u + static_cast<std::uint32_t>(i));
            EXPECT_EQ(0, std::memcmp(&SOCKIO::stores.SHARED_SLOTS, &before.SHARED_SLOTS, sizeof before.SHARED_SLOTS));
            EXPECT_EQ(SOCKIO::stores.SHARED_TEXT.view(), shared);
            EXPECT_EQ(VXD_DISPLAY_COUNT(), 100);
            EXPECT_EQ(NET_IP::N_INTERNAL.load(), interfaces);
            std::uint32_t e[4] = {};
            EXPECT_TRUE(VXD_GET_MESSAGE(&e[0], &e[1], &e[2], &e[3], 0)) << "the entry is gone";
            EXPECT_EQ(e[0] * 1000 + e[1] * 100 + e[2] * 10 + e[3], 1234u);
            VXD_POST_MESSAGE(1, 2, 3, 4);
        }
    }
    EXPECT_EQ(DrainRing(), ring_text);

    // The check covers exactly what is touched: a buffer of exactly that
    // length ending at the boundary is served, and an input may be read-only.
    pages.RefillWritable();
    VXD_PUT_DISPLAY(ring_text.data(), 100);
    std::uint8_t* b = pages.EndingAtBoundary(4);
    EXPECT_EQ(Call(1011, {2, Addr(b)}).result, 0);
    std::uint32_t v;
    std::memcpy(&v, b, 4);
    EXPECT_EQ(v, SlotWord(before.SHARED_SLOTS[1]));
    b = pages.EndingAtBoundary(41);
    EXPECT_EQ(Call(1013, {Addr(b)}).result, 0);
    EXPECT_EQ(b[0], 40);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b + 1), 40), shared);
    b = pages.EndingAtBoundary(16);
    EXPECT_EQ(Call(1042, {3, Addr(b)}).result, 0);
    EXPECT_EQ(0, std::memcmp(b, before.SHARED_SLOTS[2], 16));
    b = pages.EndingAtBoundary(4);
    EXPECT_EQ(Call(1034, {W[0], W[1], W[2], Addr(b), 0}).result, 1);
    std::uint32_t d;
    std::memcpy(&d, b, 4);
    EXPECT_EQ(w[0] * 100 + w[1] * 10 + w[2], 123u);
    EXPECT_EQ(d, 4u);
    b = pages.EndingAtBoundary(100);
    EXPECT_EQ(Call(2002, {Addr(b), 100}).result, 100);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), 100), ring_text);
    // Inputs from the read-only page: its bytes are 0x5A throughout.
    const std::uint8_t* ro = pages.read_only();
    EXPECT_EQ(Call(1043, {4, Addr(ro + pages.page() - 16)}).result, 0);
    EXPECT_EQ(SOCKIO::stores.SHARED_SLOTS[3][0], 0x5A);
    EXPECT_EQ(Call(1014, {Addr(ro + pages.page() - 1 - 0x5A)}).result, 0);
    EXPECT_EQ(SOCKIO::stores.SHARED_TEXT.view(), std::string(0x5A, 'Z'));
    EXPECT_EQ(Call(2003, {Addr(ro + pages.page() - 100), 100}).result, 0);
    EXPECT_EQ(DrainRing(), std::string(100, 'Z'));
}

// The interface table through the requests: sixteen adds fill it and the
// seventeenth is refused, a freed slot is taken again, the highest slot in use
// follows the deletes, and the default interface (whose first address is the
// source for destinations no interface reaches) moves to the lowest slot left.
TEST_F(Dispatcher, InterfaceTableThroughTheRequests) {
    std::uint8_t name[] = {2, 'i', 'f'};
    for (std::int32_t n = 1; n <= 16; ++n) EXPECT_EQ(Call(1016, {Addr(name), 2, 4}).result, n);
    EXPECT_EQ(Call(1016, {Addr(name), 2, 4}).result, -1) << "a seventeenth";
    EXPECT_EQ(Call(1041).result, 16);
    for (std::uint64_t n : {0ull, 17ull}) EXPECT_EQ(Call(1022, {n}).result, -1) << n;
    ASSERT_EQ(Call(1005, {1, inet_addr("198.51.100.1"), inet_addr("255.255.255.0"), 0, 1500}).result, 0);
    ASSERT_EQ(Call(1005, {2, inet_addr("203.0.113.1"), inet_addr("255.255.255.0"), 0, 1500}).result, 0);

    // The source a datagram to an unreached destination gets.
    auto source_for_elsewhere = [] {
        const std::int32_t s = Call(17, {2, 2, 0}).result;
        std::uint8_t to[16] = {2, 0, 0, 9};
        const std::uint32_t elsewhere = inet_addr("192.0.2.99");
        std::memcpy(to + 4, &elsewhere, 4);
        std::uint8_t name_out[16] = {};
        std::int32_t len = 16;
        std::uint32_t source = 0;
        if (Call(4, {static_cast<std::uint64_t>(s), Addr(to), 16}).result == 0 &&
            Call(7, {static_cast<std::uint64_t>(s), Addr(name_out), Addr(&len)}).result == 0)
            std::memcpy(&source, name_out + 4, 4);
        Call(3, {static_cast<std::uint64_t>(s)});
        return source;
    };
    EXPECT_EQ(source_for_elsewhere(), inet_addr("198.51.100.1")) << "slot 1 is the default";

    EXPECT_EQ(Call(1017, {5}).result, 0);
    EXPECT_EQ(Call(1017, {5}).result, -1) << "a free slot";
    EXPECT_EQ(Call(1022, {5}).result, -1);
    EXPECT_EQ(Call(1041).result, 16);
    EXPECT_EQ(Call(1016, {Addr(name), 2, 4}).result, 5) << "the free slot is taken again";
    EXPECT_EQ(Call(1017, {16}).result, 0);
    EXPECT_EQ(Call(1041).result, 15) << "the highest slot in use";

    EXPECT_EQ(Call(1017, {1}).result, 0);
    EXPECT_EQ(source_for_elsewhere(), inet_addr("203.0.113.1")) << "the default moved to slot 2";
    for (std::uint64_t n = 2; n <= 15; ++n) EXPECT_EQ(Call(1017, {n}).result, 0) << n;
    EXPECT_EQ(Call(1041).result, 0);
    EXPECT_EQ(Call(1016, {Addr(name), 2, 4}).result, 1) << "an empty table starts again at 1";
}

// Request 1001 while the protocol thread's pass runs: it skips its own pass
// rather than wait for that one to end.
TEST_F(Dispatcher, EnginePassRequestSkipsWhileAPassRuns) {
    static std::atomic<bool> inside{false}, release{false};
    inside = false;
    release = false;
    TCPTHREAD::SET_ENGINE_PASS([] {
        inside = true;
        const auto end = SteadyClock::now() + kPatience;
        while (!release.load() && SteadyClock::now() < end) std::this_thread::yield();
    });
    ASSERT_TRUE(Eventually([] { return inside.load(); })) << "the protocol thread never ran its pass";
    auto request = std::async(std::launch::async, [] { return Call(1001).result; });
    const bool returned = request.wait_for(kPatience) == std::future_status::ready;
    release = true;
    EXPECT_TRUE(returned) << "request 1001 waited for the thread's pass";
    EXPECT_EQ(request.get(), 0);
    TCPTHREAD::SET_ENGINE_PASS(nullptr);
    TCPTHREAD::RUN_ENGINE_PASS();  // waits out a pass in progress
}

// Request 1027 writes its three settings under the socket lock, so a reader
// holding the lock sees them changed together, never one of them alone.
TEST_F(Dispatcher, TcpSettingsChangeTogetherUnderTheSocketLock) {
    constexpr std::uint32_t kRounds = 20000;
    ASSERT_EQ(Call(1027, {1, 1, 1}).result, 0);
    std::thread writer([] {
        for (std::uint32_t k = 1; k <= kRounds; ++k) Call(1027, {k, k, k});
    });
    std::uint32_t torn = 0;
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        SOCK_IP::SockHold hold;
        const std::uint32_t mss = SOCK_TCP::TCP_MSS, wnd = SOCK_TCP::TCP_WND, rto = SOCK_TCP::TCP_RTOMAX;
        if (mss != wnd || wnd != (rto & 0xFFFF)) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0u);
    Call(1027, {8172, 16384, 30});
}

// Each pool allocation of the driver's entry fails in turn: an entry that
// fails names what could not start and undoes everything it started, in
// reverse, so every block comes back; one that copes loads and unloads cleanly.
TEST(DriverEntryFailures, EachAllocationFailingInTurnIsUndone) {
    char tmpl[] = "/tmp/quenlo-unit-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(setenv("QUENLO_ROOT", root.c_str(), 1), 0);
    ASSERT_EQ(nt::PoolOutstandingBlocks(), 0);
    std::set<std::string> failed;
    bool past_the_entry = false;
    for (int skip = 0; skip < 400 && !past_the_entry; ++skip) {
        SCOPED_TRACE("allocation " + std::to_string(skip) + " fails");
        SOCKIO::stores = SOCKIO::Stores{};
        nt::DriverObject driver;
        nt::PoolFailAfter(skip, 1);
        const nt::Status st = DriverEntry(&driver, "");
        if (nt::NT_SUCCESS(st)) {
            // Still pending after the entry: it made fewer allocations.
            void* probe = nt::PoolAllocate(nt::PoolKind::NonPaged, 16, 0x74736554);
            if (probe)
                nt::PoolFree(probe, 16);
            else
                past_the_entry = true;
            nt::PoolFailNone();
            EXPECT_TRUE(LoadFailure().empty());
            ASSERT_TRUE(Eventually([] { return TCPTHREAD::Thread_State.load() == 1; }));
            WinsockUnload(&driver);
            EXPECT_TRUE(UnloadWasClean());
        } else {
            nt::PoolFailNone();
            EXPECT_EQ(driver.unload, nullptr);
            if (!LoadFailure().empty()) failed.insert(std::string(LoadFailure()));
        }
        ASSERT_EQ(nt::PoolOutstandingBlocks(), 0) << "blocks left behind";
    }
    EXPECT_TRUE(past_the_entry);
    for (const char* module : {"NET_PKT", "VXD_NET", "NET_IPV6", "SOCK_IP", "SOCK_TCP"})
        EXPECT_EQ(failed.count(module), 1u) << module << " never failed";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace quenlo_test
