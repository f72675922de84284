// Socket options and control through the dispatcher: which kinds of socket
// serve which option, stated lengths, both time-out forms, the linger pair,
// the values read back, byte counts waiting, and another process's sockets.
#include <string>
#include <vector>

#include "driver/net/net_ip.h"
#include "tests/unit/sockets/socket_fixture.h"

namespace quenlo_test {
namespace {

std::uint64_t U(std::int64_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); }

constexpr std::uint32_t kSol = 0xFFFF;
constexpr std::uint8_t kFill = 0xEE;

class SockOptions : public SocketFixture {
protected:
    void SetUp() override {
        SocketFixture::SetUp();
        if (HasFatalFailure()) return;
        RegisterDatagramMaker();
    }

    static Reply Set(std::int32_t s, std::uint32_t level, std::uint32_t option, const void* value,
                     std::int32_t length) {
        return Call(15, {U(s), level, option, Addr(value), U(length)});
    }
    static Reply Get(std::int32_t s, std::uint32_t level, std::uint32_t option, void* value, std::int32_t* length) {
        return Call(8, {U(s), level, option, Addr(value), Addr(length)});
    }
    static Reply SetWord(std::int32_t s, std::uint32_t level, std::uint32_t option, std::uint32_t v,
                         std::int32_t length = 4) {
        return Set(s, level, option, &v, length);
    }
    // A 32-bit value read back with a stated length of 4.
    static std::uint32_t GetWord(std::int32_t s, std::uint32_t level, std::uint32_t option) {
        std::uint32_t v = 0xEEEEEEEE;
        std::int32_t len = 4;
        Reply r = Get(s, level, option, &v, &len);
        EXPECT_EQ(r.result, 0) << "option " << option << " error " << r.error;
        return v;
    }
};

// Which kinds of socket serve an option, for get and for set. The lengths
// are ample, so only the kind decides.
TEST_F(SockOptions, ServedByKindOfSocket) {
    const std::int32_t raw = Socket(2, 3, 1).result;
    const std::int32_t udp = Socket(2, 2, 17).result;
    const std::int32_t tcp = Socket(2, 1, 6).result;
    ASSERT_GT(raw, 0);
    ASSERT_GT(udp, 0);
    ASSERT_GT(tcp, 0);
    struct Case {
        std::uint32_t level, option;
        const char* get;  // the kinds that serve it: R raw, U UDP, T TCP
        const char* set;
    } cases[] = {
        {kSol, 0x0001, "RUT", "RUT"},  // SO_DEBUG
        {kSol, 0x0002, "T", ""},       // SO_ACCEPTCONN
        {kSol, 0x0004, "RUT", "RUT"},  // SO_REUSEADDR
        {kSol, 0x0008, "T", "T"},      // SO_KEEPALIVE
        {kSol, 0x0010, "RUT", "RUT"},  // SO_DONTROUTE
        {kSol, 0x0020, "RU", "U"},     // SO_BROADCAST
        {kSol, 0x0080, "T", "T"},      // SO_LINGER
        {kSol, 0x0100, "T", "T"},      // SO_OOBINLINE
        {kSol, 0x8000, "RUT", "RUT"},
        {kSol, 0xFFFFFF7F, "T", "T"},  // SO_DONTLINGER as the client library's constant
        {kSol, 0x1001, "RUT", "RUT"},  // SO_SNDBUF
        {kSol, 0x1002, "RUT", "RUT"},  // SO_RCVBUF
        {kSol, 0x1005, "RUT", "RUT"},  // SO_SNDTIMEO
        {kSol, 0x1006, "RUT", "RUT"},  // SO_RCVTIMEO
        {kSol, 0x1007, "RUT", ""},     // SO_ERROR
        {kSol, 0x1008, "RUT", ""},     // SO_TYPE
        {kSol, 0x1100, "RUT", "RUT"},  // time to live
        {kSol, 0x10080, "T", "T"},     // compared on the low 16 bits: SO_LINGER
        {0x1FFFF, 0x0004, "RUT", "RUT"},
        {kSol, 0x0040, "", ""},
        {kSol, 0x1003, "", ""},
        {6, 0x0001, "T", "T"},  // TCP_NODELAY
        {6, 0x0002, "", ""},
    };
    for (const Case& c : cases) {
        for (auto [s, kind] : {std::pair{raw, 'R'}, {udp, 'U'}, {tcp, 'T'}}) {
            SCOPED_TRACE(std::string(1, kind) + " level " + std::to_string(c.level) + " option " +
                         std::to_string(c.option));
            std::uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            std::int32_t len = 8;
            Reply g = Get(s, c.level, c.option, value, &len);
            const bool get_ok = std::string(c.get).find(kind) != std::string::npos;
            EXPECT_EQ(g.result, get_ok ? 0 : -1);
            if (!get_ok) {
                EXPECT_EQ(g.error, WSAENOPROTOOPT);
                EXPECT_EQ(len, 8) << "a failing call writes nothing";
            }
            std::uint8_t zero[8] = {};
            Reply st = Set(s, c.level, c.option, zero, 8);
            const bool set_ok = std::string(c.set).find(kind) != std::string::npos;
            EXPECT_EQ(st.result, set_ok ? 0 : -1);
            if (!set_ok) {
                EXPECT_EQ(st.error, WSAENOPROTOOPT);
            }
        }
    }
}

// Stated lengths: below the least one fails before the kind is looked at; 2
// and 3 move only the low bytes; nothing beyond the stated length is touched.
TEST_F(SockOptions, StatedLengths) {
    const std::int32_t raw = Socket(2, 3, 1).result;
    ASSERT_EQ(SetWord(raw, kSol, 0x1002, 0x11223344).result, 0);

    struct GetCase {
        std::int32_t length;
        std::int32_t error;
        std::vector<std::uint8_t> bytes;  // the first bytes of the buffer afterwards
        std::int32_t length_after;
    } gets[] = {
        {-1, WSAEFAULT, {kFill, kFill, kFill, kFill}, -1},
        {0, WSAEFAULT, {kFill, kFill, kFill, kFill}, 0},
        {1, WSAEFAULT, {kFill, kFill, kFill, kFill}, 1},
        {2, 0, {0x44, 0x33, kFill, kFill, kFill}, 2},
        {3, 0, {0x44, 0x33, 0x22, kFill, kFill}, 2},
        {4, 0, {0x44, 0x33, 0x22, 0x11, kFill}, 2},
        {6, 0, {0x44, 0x33, 0x22, 0x11, kFill, kFill}, 2},
        {8, 0, {0x44, 0x33, 0x22, 0x11, kFill, kFill, kFill, kFill}, 2},
    };
    for (const GetCase& c : gets) {
        SCOPED_TRACE("get length " + std::to_string(c.length));
        // Through the dispatcher, and straight to the call, which must keep within the length by itself.
        for (bool direct : {false, true}) {
            std::uint8_t buf[16];
            std::memset(buf, kFill, sizeof buf);
            std::int32_t len = c.length;
            std::int32_t result, error;
            if (direct) {
                SOCKS::ERRNO() = 0;
                result = SOCKS::GETSOCKOPT(raw, kSol, 0x1002, buf, &len);
                error = SOCKS::ERRNO();
            } else {
                Reply r = Get(raw, kSol, 0x1002, buf, &len);
                result = r.result;
                error = r.error;
            }
            EXPECT_EQ(result, c.error ? -1 : 0) << direct;
            if (c.error) {
                EXPECT_EQ(error, c.error) << direct;
            }
            EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + c.bytes.size()), c.bytes) << direct;
            EXPECT_EQ(len, c.length_after) << direct;
        }
    }

    struct SetCase {
        std::int32_t length;
        std::int32_t error;
        std::int32_t stored;
    } sets[] = {
        {-5, WSAEFAULT, 7}, {0, WSAEFAULT, 7}, {1, WSAEFAULT, 7},
        {2, 0, 0x2211},     {3, 0, 0x332211},  {4, 0, 0x44332211}, {6, 0, 0x44332211},
    };
    const std::uint8_t value[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (const SetCase& c : sets) {
        SCOPED_TRACE("set length " + std::to_string(c.length));
        ASSERT_EQ(SetWord(raw, kSol, 0x1001, 7).result, 0);
        Reply r = Set(raw, kSol, 0x1001, value, c.length);
        EXPECT_EQ(r.result, c.error ? -1 : 0);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(Object(raw)->send_buffer_size, c.stored);
    }

    // The length is judged before the kind of socket; a missing buffer is a fault, not a crash.
    std::uint32_t one = 1;
    Reply keep = Set(raw, kSol, 0x0008, &one, 1);
    EXPECT_EQ(keep.error, WSAEFAULT) << "SO_KEEPALIVE is TCP's, but the length fails first";
    EXPECT_EQ(Set(raw, kSol, 0x0008, &one, 2).error, WSAENOPROTOOPT);
    EXPECT_EQ(Call(15, {U(raw), kSol, 0x1001, 0, 4}).error, WSAEFAULT);
    std::int32_t len = 4;
    EXPECT_EQ(Call(8, {U(raw), kSol, 0x1001, 0, Addr(&len)}).error, WSAEFAULT);
    EXPECT_EQ(Call(8, {U(raw), kSol, 0x1001, Addr(&one), 0}).error, WSAEFAULT) << "no length word";
}

// Both time-out forms: 4 bytes set in milliseconds and read back times 1000,
// 8 bytes as seconds and microseconds; other lengths change and write nothing.
TEST_F(SockOptions, TimeoutForms) {
    const std::int32_t s = Socket(2, 3, 1).result;
    struct SetCase {
        const char* what;
        std::int32_t length;
        std::int32_t seconds_or_ms, micros;
        std::int32_t stored;  // receive time-out afterwards, from 1234
    } sets[] = {
        {"4 bytes in ms", 4, 1500, 0, 1500},
        {"timeval", 8, 2, 250000, 2250},
        {"below a millisecond", 8, 0, 999, 0},
        {"microseconds past a second", 8, 1, 2500000, 3500},
        {"6 bytes: no change", 6, 5, 0, 1234},
        {"seconds beyond 32 bits of ms", 8, 0x7FFFFFFF, 999999, 0x7FFFFFFF},
    };
    for (const SetCase& c : sets) {
        SCOPED_TRACE(c.what);
        {
            SOCK_IP::SockHold hold;
            Object(s)->receive_timeout = 1234;
        }
        const std::int32_t v[2] = {c.seconds_or_ms, c.micros};
        EXPECT_EQ(Set(s, kSol, 0x1006, v, c.length).result, 0);
        EXPECT_EQ(Call(104, {U(s), 1}).result, c.stored);
    }
    Reply short_set = SetWord(s, kSol, 0x1005, 100, 3);
    EXPECT_EQ(short_set.error, WSAEFAULT);

    struct GetCase {
        const char* what;
        std::int32_t ms;
        std::int32_t length;
        std::int32_t error;
        std::int32_t w0, w1;  // the two words of the buffer afterwards
    } gets[] = {
        {"4 bytes", 1500, 4, 0, 1500000, -1},
        {"timeval", 1500, 8, 0, 1, 500000},
        {"6 bytes: nothing written", 1500, 6, 0, -1, -1},
        {"3 bytes", 1500, 3, WSAEFAULT, -1, -1},
        {"saturates times 1000", 0x7FFFFFFF, 4, 0, 0x7FFFFFFF, -1},
        {"no limit", 0, 8, 0, 0, 0},
    };
    for (const GetCase& c : gets) {
        SCOPED_TRACE(c.what);
        {
            SOCK_IP::SockHold hold;
            Object(s)->send_timeout = c.ms;
        }
        std::int32_t buf[2] = {-1, -1};
        std::int32_t len = c.length;
        Reply r = Get(s, kSol, 0x1005, buf, &len);
        EXPECT_EQ(r.result, c.error ? -1 : 0);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(buf[0], c.w0);
        EXPECT_EQ(buf[1], c.w1);
        EXPECT_EQ(len, c.length) << "the length is left as it was";
    }
}

// SO_LINGER and its complement: any non-zero SO_DONTLINGER turns lingering
// off, zero turns it on; the seconds stay.
TEST_F(SockOptions, LingerAndDontLinger) {
    const std::int32_t s = Socket(2, 1, 6).result;
    const std::uint16_t on7[2] = {1, 7};
    ASSERT_EQ(Set(s, kSol, 0x80, on7, 4).result, 0);
    struct Case {
        std::uint32_t value;
        std::int32_t length;
        std::uint16_t onoff;
    } cases[] = {
        {1, 4, 0}, {0, 4, 1}, {2, 4, 0}, {3, 4, 0}, {0x100, 4, 0}, {0xFFFFFFFF, 4, 0},
        {0x10000, 4, 0}, {0x10000, 2, 1},  // 2 bytes: the low bytes only, here 0
        {1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.length) + " bytes");
        ASSERT_EQ(Set(s, kSol, 0x80, on7, 4).result, 0);
        {
            SOCK_IP::SockHold hold;
            Object(s)->linger.onoff = 5;  // a non-zero on/off whose lowest bit is set
        }
        ASSERT_EQ(SetWord(s, kSol, 0xFFFFFF7F, c.value, c.length).result, 0);
        std::uint16_t lg[2] = {0xEEEE, 0xEEEE};
        std::int32_t len = 4;
        ASSERT_EQ(Get(s, kSol, 0x80, lg, &len).result, 0);
        EXPECT_EQ(lg[0], c.onoff);
        EXPECT_EQ(lg[1], 7) << "the seconds stay";
        EXPECT_EQ(len, 4);
        EXPECT_EQ(GetWord(s, kSol, 0xFF7F), c.onoff ? 0u : 1u);
    }
    // A linger on/off of 2 is lingering too: SO_DONTLINGER answers 0.
    const std::uint16_t on2[2] = {2, 9};
    ASSERT_EQ(Set(s, kSol, 0x80, on2, 4).result, 0);
    EXPECT_EQ(GetWord(s, kSol, 0xFF7F), 0u);
    EXPECT_EQ(Set(s, kSol, 0x80, on2, 3).error, WSAEFAULT);
}

// What the other options read back, and the rules of the single ones.
TEST_F(SockOptions, ValuesReadBack) {
    const std::int32_t raw0 = Socket(2, 3, 0).result;
    const std::int32_t udp = Socket(2, 2, 17).result;
    const std::int32_t tcp = Socket(2, 1, 6).result;
    EXPECT_EQ(GetWord(raw0, kSol, 0x1008), 3u);
    EXPECT_EQ(GetWord(udp, kSol, 0x1008), 2u);
    EXPECT_EQ(GetWord(tcp, kSol, 0x1008), 1u);

    // Switches: set by any non-zero 32-bit value, read back as 1 or 0.
    for (std::uint32_t option : {0x1u, 0x4u, 0x10u, 0x8000u}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(SetWord(raw0, kSol, option, 0x100).result, 0);
        EXPECT_EQ(GetWord(raw0, kSol, option), 1u);
        EXPECT_EQ(Object(raw0)->options & option, option);
        EXPECT_EQ(SetWord(raw0, kSol, option, 0).result, 0);
        EXPECT_EQ(GetWord(raw0, kSol, option), 0u);
    }
    EXPECT_EQ(SetWord(udp, kSol, 0x20, 1).result, 0);
    EXPECT_EQ(GetWord(udp, kSol, 0x20), 1u);

    // Defaults and the time-to-live word (time to live low, type of service above).
    EXPECT_EQ(GetWord(raw0, kSol, 0x1001), 8192u);
    EXPECT_EQ(GetWord(raw0, kSol, 0x1100), 255u);
    EXPECT_EQ(SetWord(raw0, kSol, 0x1100, 0x1040).result, 0);
    EXPECT_EQ(Object(raw0)->ttl, 0x1040u);

    // SO_ERROR: the pending error, the request's error 0, the pending error kept.
    {
        SOCK_IP::SockHold hold;
        Object(tcp)->pending_error = 10061;
    }
    std::uint32_t v = 0;
    std::int32_t len = 4;
    Call(3, {999});  // leaves WSAENOTSOCK in the error word
    Reply e = Get(tcp, kSol, 0x1007, &v, &len);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.error, 0);
    EXPECT_EQ(v, 10061u);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(Object(tcp)->pending_error, 10061);

    // TCP_NODELAY: set from bit 0 of one byte, read back as a word of length 2.
    const std::uint8_t on = 0x01, two = 0x02;
    EXPECT_EQ(Set(tcp, 6, 1, &on, 1).result, 0);
    EXPECT_EQ(GetWord(tcp, 6, 1), 1u);
    EXPECT_EQ(Set(tcp, 6, 1, &two, 1).result, 0);
    EXPECT_EQ(GetWord(tcp, 6, 1), 0u);
    EXPECT_EQ(Set(tcp, 6, 1, &on, 0).error, WSAEFAULT);
    len = 1;
    EXPECT_EQ(Get(tcp, 6, 1, &v, &len).error, WSAEFAULT);

    // SO_ACCEPTCONN follows listen.
    EXPECT_EQ(GetWord(tcp, kSol, 0x2), 0u);
    ASSERT_EQ(Bind(tcp, V4("127.0.0.1", 0)).result, 0);
    ASSERT_EQ(Call(9, {U(tcp), 5}).result, 0);
    EXPECT_EQ(GetWord(tcp, kSol, 0x2), 1u);

    // Other levels: 0 and nothing touched.
    std::uint32_t untouched = 0xEEEEEEEE;
    len = 4;
    for (std::uint32_t level : {0u, 41u, 0xFFFEu}) {
        Reply r = Get(raw0, level, 0x1001, &untouched, &len);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(untouched, 0xEEEEEEEEu);
        EXPECT_EQ(len, 4);
        EXPECT_EQ(SetWord(raw0, level, 0x1001, 1).result, 0);
        EXPECT_EQ(Object(raw0)->send_buffer_size, 8192);
    }
}

// Control requests: blocking mode, bytes waiting from the stored record,
// the mark, and unknown commands.
TEST_F(SockOptions, ControlRequests) {
    const std::int32_t udp = Socket(2, 2, 17).result;
    const std::int32_t raw = Socket(2, 3, 1).result;
    ASSERT_EQ(Bind(udp, V4("0.0.0.0", 0)).result, 0);
    ASSERT_EQ(Bind(raw, V4("0.0.0.0", 0)).result, 0);
    auto ioctl = [](std::int32_t s, std::uint32_t command, std::uint32_t& arg) {
        return Call(5, {U(s), command, Addr(&arg)});
    };
    std::uint32_t arg = 0xEEEE;
    ASSERT_EQ(ioctl(raw, 0x4004667F, arg).result, 0);
    EXPECT_EQ(arg, 0u) << "nothing waits";

    // Raw: the IPv4 payload of the oldest datagram; both answer from the
    // stored record, also when the IP pools have no buffer left.
    PutRecord(raw, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(100)));
    PutRecord(raw, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(50)));
    std::vector<PACKET*> held;
    {
        SOCK_IP::SockHold hold;
        for (int i = 0; i < 1000; ++i) {
            PACKET* p = NET_IP::ALLOC_PACKET(0, 100);
            if (!p) break;
            held.push_back(p);
        }
    }
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(ioctl(raw, 0x4004667F, arg).result, 0);
    EXPECT_EQ(arg, 100u);
    {
        SOCK_IP::SockHold hold;
        for (PACKET* p : held) RELEASE(p);
    }
    std::uint8_t buf[200];
    ASSERT_EQ(Call(10, {U(raw), Addr(buf), sizeof buf, 0}).result, 100);
    ASSERT_EQ(ioctl(raw, 0x4004667F, arg).result, 0);
    EXPECT_EQ(arg, 50u);

    EXPECT_EQ(ioctl(raw, 0x40047307, arg).result, 0);
    EXPECT_EQ(arg, 1u) << "SIOCATMARK";
    arg = 77;
    Reply bad = ioctl(raw, 0x8004667D, arg);
    EXPECT_EQ(bad.error, WSAEINVAL);
    EXPECT_EQ(arg, 77u);

    // FIONBIO 0 makes a socket blocking again, also one that asynchronous select made non-blocking.
    ASSERT_EQ(Call(18, {U(udp), 1, 0x400, 1}).result, 0);
    EXPECT_EQ(Call(102, {U(udp)}).result, 1);
    arg = 0;
    ASSERT_EQ(ioctl(udp, 0x8004667E, arg).result, 0);
    EXPECT_EQ(Call(102, {U(udp)}).result, 0);
    arg = 0x100;
    ASSERT_EQ(ioctl(udp, 0x8004667E, arg).result, 0);
    EXPECT_EQ(Call(102, {U(udp)}).result, 1) << "any other 32-bit value";
}

// Another process's socket is no socket to a caller that does not administer
// the stack, for options, control, select and asynchronous select.
TEST_F(SockOptions, AnotherProcessesSocket) {
    const std::int32_t mine = Socket(2, 1, 6).result;
    const pid_t self = getpid();
    auto attempts = [&]() {
        std::vector<std::int32_t> errors;
        std::uint8_t value[8] = {};
        std::int32_t len = 4;
        std::uint32_t arg = 0;
        SOCKS::FD_SET_RECORD set{1, {static_cast<std::uint32_t>(mine)}};
        SOCKS::TIMEVAL_RECORD zero{0, 0};
        SOCKS::ERRNO() = 0;
        errors.push_back(SOCKS::GETSOCKOPT(mine, kSol, 0x1001, value, &len) == 0 ? 0 : SOCKS::ERRNO());
        SOCKS::ERRNO() = 0;
        errors.push_back(SOCKS::SETSOCKOPT(mine, kSol, 0x1001, value, 4) == 0 ? 0 : SOCKS::ERRNO());
        SOCKS::ERRNO() = 0;
        errors.push_back(SOCKS::IOCTLSOCKET(mine, 0x4004667F, &arg) == 0 ? 0 : SOCKS::ERRNO());
        SOCKS::ERRNO() = 0;
        errors.push_back(SOCKS::ASYNCSELECT(mine, 1, 0x400, 0x3F) == 0 ? 0 : SOCKS::ERRNO());
        SOCKS::ERRNO() = 0;
        errors.push_back(SOCKS::SOCKETSELECT(mine, 2) >= 0 ? 0 : SOCKS::ERRNO());
        SOCKS::ERRNO() = 0;
        errors.push_back(SOCKS::SELECT(0, nullptr, &set, nullptr, &zero) >= 0 ? 0 : SOCKS::ERRNO());
        return errors;
    };
    ActAs(self + 1000, 65534);
    EXPECT_EQ(attempts(), std::vector<std::int32_t>(6, WSAENOTSOCK));
    EXPECT_EQ(Object(mine)->event_mask, 0) << "nothing changed";
    ActAs(self + 2000, 0);  // root administers the stack
    EXPECT_EQ(attempts(), std::vector<std::int32_t>(6, 0));
    nt::SetCurrentCaller(nullptr);
    EXPECT_EQ(Object(mine)->event_mask, 0x3F);
}

}  // namespace
}  // namespace quenlo_test
