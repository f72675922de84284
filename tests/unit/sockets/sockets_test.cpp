// The socket calls through the dispatcher: creation, binding and automatic
// ports, raw receive and send, select, the extras, access and KILLSOCKETS.
#include <chrono>

#include "driver/net/net_ip.h"
#include "driver/services/ipdef.h"
#include "driver/shell/sockio.h"
#include "tests/unit/sockets/socket_fixture.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

// Nothing is added to the fixture. The separate name groups these tests, and each one starts from
// the reset driver that SetUp leaves. That is why the tests can count on the first descriptor
// being 1 and the first automatic port being 1024.
class Sockets : public SocketFixture {};

// Narrowing to 32 bits first drops the sign extension, so -1 travels as 0x00000000FFFFFFFF and not
// as 64 one bits. The table cases below depend on this to pass negative lengths as 32-bit
// arguments.
std::uint64_t U(std::int64_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); }

TEST_F(Sockets, CreationTable) {
    struct Case {
        std::int32_t family, type, protocol;
        std::int32_t error;  // 0: a socket of this family and protocol
        std::uint16_t want_family, want_protocol;
    };
    // Family 0 stands for IPv4, so {0, 3, 1} yields family 2. A type of 0 lets the protocol
    // decide: {2, 0, 6} becomes a stream socket of protocol 6, while {2, 0, 0} stays at protocol
    // 0. {5, 1, 0} and {-1, 3, 1} have a valid type, so their error comes from the family alone.
    const Case cases[] = {
        {2, 3, 1, 0, 2, 1},       {23, 3, 58, 0, 23, 58},   {2, 0, 0, 0, 2, 0},
        {0, 3, 1, 0, 2, 1},       {2, 0, 255, 0, 2, 255},   {2, 3, 0, 0, 2, 0},
        {2, 2, 6, WSAEPROTONOSUPPORT, 0, 0},  {2, 0, 1, WSAEPROTONOSUPPORT, 0, 0},
        {2, 3, 6, WSAEPROTONOSUPPORT, 0, 0},  {2, 3, 17, WSAEPROTONOSUPPORT, 0, 0},
        {2, 1, 17, WSAEPROTONOSUPPORT, 0, 0}, {2, 3, 256, WSAEPROTONOSUPPORT, 0, 0},
        {2, 3, -1, WSAEPROTONOSUPPORT, 0, 0}, {2, 4, 0, WSAESOCKTNOSUPPORT, 0, 0},
        {2, -1, 0, WSAESOCKTNOSUPPORT, 0, 0}, {5, 1, 0, WSAEAFNOSUPPORT, 0, 0},
        {-1, 3, 1, WSAEAFNOSUPPORT, 0, 0},
        // Stream sockets are TCP's, datagram sockets UDP's.
        {2, 1, 0, 0, 2, 6},                   {2, 0, 6, 0, 2, 6},
        {0, 2, 0, 0, 2, 17},                  {23, 0, 17, 0, 23, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "," + std::to_string(c.type) + "," + std::to_string(c.protocol));
        // Clears the error left by the case before, so a stale value cannot pass for this case's
        // result.
        SOCKS::ERRNO() = 0;
        Reply r = Socket(c.family, c.type, c.protocol);
        if (c.error) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        // Every socket gets descriptor 1 again once the one before is closed.
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(Call(106, {1}).result, c.want_family);
        EXPECT_EQ(Object(1)->protocol, c.want_protocol);
        EXPECT_EQ(Object(1)->owner, static_cast<std::uint32_t>(getpid()));
        // The default time to live depends on the family asked for: 64 for IPv6 and 255 for IPv4.
        // The IPv4 value is checked again on the wire in RawSendOnAnInterface.
        EXPECT_EQ(Object(1)->ttl, c.want_family == 23 ? 64u : 255u);
        EXPECT_EQ(Close(1).result, 0);
    }
    // Refused cases skip the Close, so a count of zero also shows that a failed creation leaves no
    // entry in the list.
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
}

TEST_F(Sockets, ListAndPoolLimits) {
    // Descriptors are handed out lowest first, so the i-th socket must get descriptor i. The loop
    // that closes them relies on that numbering.
    for (int i = 1; i <= 256; ++i) ASSERT_EQ(Socket(2, 3, 1).result, i);
    Reply full = Socket(2, 3, 1);
    EXPECT_EQ(full.result, -1);
    EXPECT_EQ(full.error, WSAENOBUFS) << "256 sockets in the list, though descriptors are free";
    for (int i = 1; i <= 256; ++i) ASSERT_EQ(Close(i).result, 0);

    // No memory for the object, or for its ring or events: refused, nothing kept.
    const auto blocks = nt::PoolOutstandingBlocks();
    // Each round moves the failing allocation one step further into the creation, so a different
    // amount has already been built when it fails. The block count must return to its starting
    // value every time, which shows that the partly built socket is undone at each of the four
    // points.
    for (int skip = 0; skip < 4; ++skip) {
        SCOPED_TRACE(skip);
        nt::PoolFailAfter(skip);
        Reply r = Socket(2, 3, 1);
        // Ends the forced failure before the checks, so that no later allocation in this test is
        // refused by it.
        nt::PoolFailNone();
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, WSAENOBUFS);
        EXPECT_EQ(nt::PoolOutstandingBlocks(), blocks);
    }
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
}

TEST_F(Sockets, BindTable) {
    QUENLO_NEEDS_ROOT("it adds an interface (an administrative request)");
    RegisterDatagramMaker();
    ASSERT_GE(AddInterface("192.0.2.2", "255.255.255.0"), 1);
    struct Case {
        const char* what;
        Addr4 address;
        std::int32_t length;
        std::int32_t error;
    };
    // In the "wrong family" case the third argument of V4 puts 23 in the family field while the
    // address itself stays valid. The length cases also use a good address, so 15 and -1 are the
    // sole reason for WSAEFAULT: an IPv4 address needs 16 bytes.
    const Case cases[] = {
        {"any address, port 0", V4("0.0.0.0", 0), 16, 0},
        {"loopback", V4("127.0.0.1", 0), 16, 0},
        {"the host's own", V4("192.0.2.2", 3000), 16, 0},
        {"multicast", V4("224.0.0.1", 0), 16, WSAEINVAL},
        {"not the host's", V4("198.51.100.7", 0), 16, WSAEINVAL},
        {"wrong family", V4("0.0.0.0", 0, 23), 16, WSAEAFNOSUPPORT},
        {"short length", V4("0.0.0.0", 0), 15, WSAEFAULT},
        {"negative length", V4("0.0.0.0", 0), -1, WSAEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t s = Socket(2, 2, 0).result;
        ASSERT_GE(s, 1);
        Reply r = Bind(s, c.address, c.length);
        EXPECT_EQ(r.result, c.error ? -1 : 0);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
        // A successful bind is final: even the any address with port 0 is then refused. After a
        // failed bind the address query must still show family 0, so the error path may not store
        // part of the address.
        if (!c.error) {
            Reply again = Bind(s, V4("0.0.0.0", 0));
            EXPECT_EQ(again.result, -1) << "a second bind";
            EXPECT_EQ(again.error, WSAEINVAL);
        } else {
            std::uint8_t name[16];
            std::int32_t len = 16;
            Call(7, {U(s), quenlo_test::Addr(name), quenlo_test::Addr(&len)});
            EXPECT_EQ(name[0], 0) << "a failed bind leaves the socket unbound";
        }
        // Frees the descriptor and any port held, so each case starts with a new, unbound socket.
        Close(s);
    }
}

TEST_F(Sockets, AutomaticPorts) {
    QUENLO_NEEDS_ROOT("it adds an interface (an administrative request)");
    RegisterDatagramMaker();
    // Each call makes another unbound IPv4 datagram socket through the registered maker. The
    // sockets stay open to the end of the test on purpose, because the later port numbers depend
    // on all the earlier ones still being held.
    auto fresh = [&] { return Socket(2, 2, 0).result; };
    // Consecutive from 1024.
    std::int32_t a = fresh(), b = fresh();
    ASSERT_EQ(Bind(a, V4("0.0.0.0", 0)).result, 0);
    ASSERT_EQ(Bind(b, V4("0.0.0.0", 0)).result, 0);
    EXPECT_EQ(LocalPort(a), 1024);
    EXPECT_EQ(LocalPort(b), 1025);

    // A port held by a datagram socket of the family is skipped; one held by
    // an IPv6 datagram socket or a raw socket is not.
    std::int32_t c = fresh();
    ASSERT_EQ(Bind(c, V4("0.0.0.0", 1027)).result, 0);
    std::int32_t d = fresh();
    // Request 1003 sets the port where the next automatic search starts, and 1004 further down
    // reads it. From 1026, d gets 1026 itself. The search for e then starts at 1027, finds c there
    // and moves on to 1028.
    Call(1003, {1026});
    ASSERT_EQ(Bind(d, V4("0.0.0.0", 0)).result, 0);
    EXPECT_EQ(LocalPort(d), 1026);
    std::int32_t e = fresh();
    ASSERT_EQ(Bind(e, V4("0.0.0.0", 0)).result, 0);
    EXPECT_EQ(LocalPort(e), 1028) << "1027 is taken";

    // Explicit ports: taken without SO_REUSEADDR, regardless with it.
    std::int32_t f = fresh();
    Reply taken = Bind(f, V4("0.0.0.0", 1027));
    EXPECT_EQ(taken.result, -1);
    EXPECT_EQ(taken.error, WSAEADDRINUSE);
    {
        // The option is set straight in the object, so the test takes the hold that guards socket
        // state while it writes. The block ends before Bind is called again.
        SOCK_IP::SockHold hold;
        Object(f)->options |= SO_REUSEADDR_BIT;
    }
    EXPECT_EQ(Bind(f, V4("0.0.0.0", 1027)).result, 0);
    // The protocol works out to 1, a plain raw socket. Port 1024 is held by a at this point, so
    // the successful bind shows that the collision check does not apply to raw sockets.
    std::int32_t raw = Socket(2, 3, 17 - 16).result;
    EXPECT_EQ(Bind(raw, V4("0.0.0.0", 1024)).result, 0) << "raw sockets never collide";

    // After 5000 the next automatic port is 1024 (1024 itself is taken: 1029
    // is not, but the wrap starts at 1024 and skips what is held).
    Call(1003, {5000});
    // g takes 5000, the last port of the range, and h wraps to 1024. There it has to pass a at
    // 1024, b at 1025, d at 1026, c and f at 1027 and e at 1028, so it ends at 1029 and leaves
    // 1030 as the next start.
    std::int32_t g = fresh(), h = fresh();
    ASSERT_EQ(Bind(g, V4("0.0.0.0", 0)).result, 0);
    ASSERT_EQ(Bind(h, V4("0.0.0.0", 0)).result, 0);
    EXPECT_EQ(LocalPort(g), 5000);
    EXPECT_EQ(LocalPort(h), 1029) << "1024-1028 are held by datagram sockets";
    EXPECT_EQ(Call(1004).result, 1030);

    // A NEXT_PORT of 0 never hands out port 0.
    Call(1003, {0});
    // A start of 0 is treated like the wrap: the search begins at 1024 and passes 1024 to 1028 and
    // then h at 1029, which gives 1030.
    std::int32_t k = fresh();
    ASSERT_EQ(Bind(k, V4("0.0.0.0", 0)).result, 0);
    EXPECT_EQ(LocalPort(k), 1030);
}

TEST_F(Sockets, ConnectAndAddressQueries) {
    QUENLO_NEEDS_ROOT("it adds an interface (an administrative request)");
    ASSERT_GE(AddInterface("192.0.2.2", "255.255.255.0"), 1);
    std::int32_t s = Socket(2, 3, 1).result;
    // Connecting an unbound socket binds it: the route's source and an automatic port.
    ASSERT_EQ(Connect(s, V4("192.0.2.1", 0)).result, 0);
    std::uint8_t name[20];
    // The 0xEE fill marks bytes the call must not touch. The buffer has 20 bytes and the address
    // 16, so name[16] shows a write that trusts the stated length instead of the address size.
    std::memset(name, 0xEE, sizeof name);
    std::int32_t len = 20;
    ASSERT_EQ(Call(7, {U(s), quenlo_test::Addr(name), quenlo_test::Addr(&len)}).result, 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(Bytes(name, name + 8), (Bytes{2, 0, 0x04, 0x00, 192, 0, 2, 2}));
    EXPECT_EQ(name[16], 0xEE) << "never more than the address size";
    // The previous call overwrote len with 16, so it is set again before it serves as an input.
    len = 20;
    ASSERT_EQ(Call(6, {U(s), quenlo_test::Addr(name), quenlo_test::Addr(&len)}).result, 0);
    EXPECT_EQ(Bytes(name, name + 8), (Bytes{2, 0, 0, 0, 192, 0, 2, 1}));

    // Short length: that many bytes, and the size reported.
    std::int32_t v6 = Socket(23, 3, 58).result;
    std::memset(name, 0xEE, sizeof name);
    // The length goes in as the room available and comes back as the full size. With 8 in, 8 bytes
    // are written, byte 8 keeps its fill and 24 is reported, so a caller can tell that the address
    // was cut short.
    len = 8;
    ASSERT_EQ(Call(7, {U(v6), quenlo_test::Addr(name), quenlo_test::Addr(&len)}).result, 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(name[8], 0xEE);

    // The order matters. The first case drops the peer, and the three refused connects after it
    // must not set a new one, which the send below confirms. The third case has both a zero
    // address and another family, and its error shows that the zero address is judged before the
    // family.
    struct Case {
        const char* what;
        Addr4 address;
        std::int32_t error;
    } cases[] = {
        {"all zero: dissolves", Addr4{}, 0},
        {"address and port 0", V4("0.0.0.0", 0), WSAEADDRNOTAVAIL},
        {"address 0 port 0, other family", V4("0.0.0.0", 0, 23), WSAEADDRNOTAVAIL},
        {"other family", V4("192.0.2.1", 9, 23), WSAEAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = Connect(s, c.address);
        EXPECT_EQ(r.result, c.error ? -1 : 0);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
    }
    // Dissolved: send has no peer.
    std::uint8_t data[4] = {};
    Reply send = Call(13, {U(s), quenlo_test::Addr(data), 4, 0});
    EXPECT_EQ(send.result, -1);
    EXPECT_EQ(send.error, WSAENOTCONN);

    // Raw and datagram sockets neither listen, accept nor shut down.
    for (std::uint32_t n : {9u, 16u}) {
        Reply r = Call(n, {U(s), 1});
        EXPECT_EQ(r.error, WSAEOPNOTSUPP) << n;
    }
    std::int32_t alen = 16;
    Reply acc = Call(1, {U(s), quenlo_test::Addr(name), quenlo_test::Addr(&alen)});
    EXPECT_EQ(acc.result, -1);
    EXPECT_EQ(acc.error, WSAEOPNOTSUPP);
}

TEST_F(Sockets, RawReceiveTable) {
    std::int32_t s = Socket(2, 3, 1).result;
    std::uint8_t buf[64];
    Reply unbound = Call(10, {U(s), quenlo_test::Addr(buf), 64, 0});
    EXPECT_EQ(unbound.error, WSAEINVAL);
    ASSERT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);
    // The call returns the previous setting, so 0 means the socket was blocking. Non-blocking mode
    // is needed for the "nothing left" case, which would otherwise wait without end for a
    // datagram.
    ASSERT_EQ(Call(101, {U(s), 1}).result, 0) << "was blocking";
    EXPECT_EQ(Call(102, {U(s)}).result, 1);

    // Different lengths and seeds make the two datagrams distinguishable, so a case that reads the
    // wrong one fails on its content as well as its size.
    const Bytes d1 = Pattern(30, 1), d2 = Pattern(12, 50);
    PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 1, d1));
    PutRecord(s, Frame4("198.51.100.9", "127.0.0.1", 1, d2));

    struct Case {
        const char* what;
        std::int32_t length, flags, fromlen;  // fromlen -2: no from arguments
        std::int32_t result, error;
        Bytes data;
        const char* source;
    };
    // The cases share one queue and must run in this order. The first three fail before anything
    // is taken, and the two peeks leave d1 in place even when the buffer is too small. The 10-byte
    // receive then removes all of d1 and its other 20 bytes are lost, so the next case gets d2 and
    // the last finds the ring empty.
    const Case cases[] = {
        {"out-of-band flag", 64, 1, -2, -1, WSAEOPNOTSUPP, {}, nullptr},
        {"negative length", -1, 0, -2, -1, WSAEINVAL, {}, nullptr},
        {"fromlen too short", 64, 0, 8, -1, WSAEFAULT, {}, nullptr},
        {"peek", 64, 2, 16, 30, 0, d1, "192.0.2.1"},
        {"peek again, 10 bytes", 10, 2, -2, -1, WSAEMSGSIZE, Bytes(d1.begin(), d1.begin() + 10), nullptr},
        {"10 of 30 bytes", 10, 0, 16, -1, WSAEMSGSIZE, Bytes(d1.begin(), d1.begin() + 10), "192.0.2.1"},
        {"the next datagram, fromlen 0", 64, 0, 0, 12, 0, d2, nullptr},
        {"nothing left", 64, 0, -2, -1, WSAEWOULDBLOCK, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(buf, 0xEE, sizeof buf);
        std::uint8_t from[24];
        std::memset(from, 0xEE, sizeof from);
        std::int32_t fromlen = c.fromlen;
        SOCKS::ERRNO() = 0;
        // A fromlen of -2 selects plain receive, call 10, which has no address arguments. Any
        // other value goes through call 11, where fromlen is both input and output.
        Reply r = c.fromlen == -2 ? Call(10, {U(s), quenlo_test::Addr(buf), U(c.length), U(c.flags)})
                                  : Call(11, {U(s), quenlo_test::Addr(buf), U(c.length), U(c.flags),
                                              quenlo_test::Addr(from), quenlo_test::Addr(&fromlen)});
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(Bytes(buf, buf + c.data.size()), c.data);
        EXPECT_EQ(buf[c.data.size()], 0xEE) << "nothing past what was delivered";
        if (c.source) {
            EXPECT_EQ(fromlen, 16);
            Addr4 want = V4(c.source, 0);
            // V4 with port 0 leaves bytes 2 and 3 zero, and this sets byte 2 alone. The protocol
            // is thus stored low byte first and not in network order: PortOf would read it as 256.
            want.b[2] = 1;  // the protocol in the port field
            EXPECT_EQ(Bytes(from, from + 16), Bytes(want.b, want.b + 16));
            EXPECT_EQ(from[16], 0xEE);
        } else if (c.fromlen >= 0) {
            EXPECT_EQ(from[0], 0xEE) << "no address written";
            EXPECT_EQ(fromlen, c.fromlen);
        }
    }
    // FIONREAD: the data bytes of the oldest datagram.
    PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(100)));
    PutRecord(s, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(50)));
    std::uint32_t n = 0;
    ASSERT_EQ(Call(5, {U(s), 0x4004667F, quenlo_test::Addr(&n)}).result, 0);
    // The answer is 100, not the 150 bytes waiting in both datagrams, and it leaves out the IP
    // header stored with the data.
    EXPECT_EQ(n, 100u);
    n = 0;
    ASSERT_EQ(Call(5, {U(s), 0x8004667E, quenlo_test::Addr(&n)}).result, 0);
    EXPECT_EQ(Call(102, {U(s)}).result, 0) << "FIONBIO 0 makes it blocking";
    Reply bad = Call(5, {U(s), 0x1234, quenlo_test::Addr(&n)});
    EXPECT_EQ(bad.error, WSAEINVAL);
    // A blocking receive of a waiting datagram returns at once.
    EXPECT_EQ(Call(10, {U(s), quenlo_test::Addr(buf), 64, 0}).result, -1);
    // The 64-byte buffer is too small for the 100-byte datagram, which is consumed all the same.
    // That is why the next receive returns the 50-byte one.
    EXPECT_EQ(SOCKS::ERRNO(), WSAEMSGSIZE);
    EXPECT_EQ(Call(10, {U(s), quenlo_test::Addr(buf), 64, 0}).result, 50);
}

TEST_F(Sockets, RawSendOnAnInterface) {
    QUENLO_NEEDS_ROOT("it adds an interface (an administrative request)");
    std::int32_t slot = AddInterface("192.0.2.2", "255.255.255.0");
    ASSERT_GE(slot, 1);
    std::int32_t s = Socket(2, 3, 99).result;
    const Bytes data = Pattern(5, 40);
    Addr4 to = V4("192.0.2.1", 0);
    Reply r = Call(14, {U(s), quenlo_test::Addr(data.data()), 5, 0, quenlo_test::Addr(to.b), 16});
    ASSERT_EQ(r.result, 5) << r.error;
    std::uint8_t frame[1514];
    // Request 1010 takes one outgoing frame from the interface. It has 39 bytes: 14 of Ethernet
    // header, 20 of IPv4 header and 5 of data. The offsets checked below follow from that, with
    // the protocol at 23, the addresses at 26 to 33 and the data from 34.
    Reply got = Call(1010, {U(slot), quenlo_test::Addr(frame), sizeof frame});
    ASSERT_EQ(got.result, 14 + 20 + 5);
    EXPECT_EQ(frame[14 + 9], 99);
    EXPECT_EQ(Bytes(frame + 14 + 12, frame + 14 + 20), (Bytes{192, 0, 2, 2, 192, 0, 2, 1}));
    EXPECT_EQ(Bytes(frame + 34, frame + 39), data);
    EXPECT_EQ(frame[14 + 8], 255) << "the default time to live";

    // The buffer really has 8193 bytes, so the longest case is refused for its length and not
    // because the memory cannot be read.
    Bytes big(8193);
    struct Case {
        const char* what;
        const char* to;
        std::int32_t length, tolen, error;
    } cases[] = {
        {"8193 bytes", "192.0.2.1", 8193, 16, WSAEMSGSIZE},
        {"no destination", "0.0.0.0", 5, 16, WSAEDESTADDRREQ},
        {"broadcast without SO_BROADCAST", "255.255.255.255", 5, 16, WSAEACCES},
        {"short address", "192.0.2.1", 5, 8, WSAEFAULT},
        {"negative length", "192.0.2.1", -5, 16, WSAEINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Addr4 a = V4(c.to, 0);
        Reply e = Call(14, {U(s), quenlo_test::Addr(big.data()), U(c.length), 0, quenlo_test::Addr(a.b), U(c.tolen)});
        EXPECT_EQ(e.result, -1);
        EXPECT_EQ(e.error, c.error);
    }
    EXPECT_EQ(Call(1010, {U(slot), quenlo_test::Addr(frame), sizeof frame}).result, 0) << "nothing more went out";
    // An IPv6 raw send to ::1 is looped back by the IPv6 layer.
    std::int32_t v6 = Socket(23, 3, 58).result;
    std::uint8_t to6[24] = {23, 0};
    // The IPv6 address begins at byte 8 of the 24-byte structure, so its last byte is byte 23.
    // Setting that byte to 1 makes the address ::1.
    to6[8 + 15] = 1;
    Reply e6 = Call(14, {U(v6), quenlo_test::Addr(data.data()), 5, 0, quenlo_test::Addr(to6), 24});
    EXPECT_EQ(e6.result, 5) << e6.error;
}

// Once an interface's only IPv4 address is deleted it has none: the default
// interface then takes every datagram as the host's own, and an echo reply
// never carries the address that was deleted.
TEST_F(Sockets, AnInterfaceWhoseAddressIsDeletedHasNone) {
    const std::int32_t slot = AddInterface("192.0.2.2", "255.255.255.0");
    ASSERT_EQ(slot, 1);
    ASSERT_EQ(Call(1038, {U(slot), 1}).result, 1);
    // The first three start at 1, so a 0 read afterwards must have been written by the query.
    std::uint32_t address = 1, mask = 1, gateway = 1, mtu = 0;
    ASSERT_EQ(Call(1006, {U(slot), quenlo_test::Addr(&address), quenlo_test::Addr(&mask),
                          quenlo_test::Addr(&gateway), quenlo_test::Addr(&mtu)})
                  .result,
              0);
    EXPECT_EQ(address, 0u);

    // An echo request to the deleted address.
    Bytes echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    // The checksum is computed while its own field is still zero and is then copied in at offset
    // 2. The IP header below gets the same treatment: Frame4 leaves its checksum zero, and
    // frame[24] is byte 10 of the header that starts at 14.
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, echo.data(), echo.size());
    std::memcpy(&echo[2], &c, 2);
    Bytes frame = Frame4("192.0.2.9", "192.0.2.2", 1, echo);
    c = IPDEF::CALC_CHECKSUM(0, frame.data() + 14, 20);
    std::memcpy(&frame[24], &c, 2);
    ASSERT_EQ(Call(1009, {U(slot), quenlo_test::Addr(frame.data()), frame.size()}).result,
              static_cast<std::int32_t>(frame.size()));
    std::uint8_t reply[1514];
    std::int32_t n = 0;
    // The reply may not be ready when the injecting call returns, so the test keeps asking. A
    // result of 0 means that no frame is waiting yet.
    ASSERT_TRUE(Eventually([&] {
        n = Call(1010, {U(slot), quenlo_test::Addr(reply), sizeof reply}).result;
        return n > 0;
    })) << "no reply: the stale address still decided";
    ASSERT_EQ(n, static_cast<std::int32_t>(frame.size()));
    EXPECT_EQ(reply[14 + 20], 0) << "an echo reply";
    EXPECT_EQ(Bytes(reply + 14 + 12, reply + 14 + 20), (Bytes{0, 0, 0, 0, 192, 0, 2, 9}))
        << "from no address, to the requester";
}

TEST_F(Sockets, SelectTable) {
    std::int32_t a = Socket(2, 3, 1).result, b = Socket(2, 3, 1).result;
    ASSERT_EQ(Bind(b, V4("0.0.0.0", 0)).result, 0);
    SOCKS::FD_SET_RECORD r{}, w{};
    SOCKS::TIMEVAL_RECORD zero{0, 0};
    // The first argument, the descriptor count, is passed as 0 and the sets alone say what is
    // watched. The fourth is the exception set, which this test leaves out.
    auto select = [&](SOCKS::FD_SET_RECORD* rs, SOCKS::FD_SET_RECORD* ws, const SOCKS::TIMEVAL_RECORD* t) {
        return Call(12, {0, quenlo_test::Addr(rs), quenlo_test::Addr(ws), 0, quenlo_test::Addr(t)});
    };

    // Each row has one fault. The time-out rows use descriptor 1, which is open, and the other
    // rows have a zero time-out, so a wrongly accepted set returns instead of waiting. The count
    // 2^31 is there for the arithmetic: 4 + 4 * 2^31 is just 4 when cut to 32 bits, so a size
    // check done in 32 bits would let it through.
    struct Bad {
        const char* what;
        std::uint32_t count;
        std::uint32_t fd;
        SOCKS::TIMEVAL_RECORD timeout;
        std::int32_t error;
    } bad[] = {
        {"count 65", 65, 1, {0, 0}, WSAEINVAL},
        {"count 2^31", 0x80000000u, 1, {0, 0}, WSAEINVAL},
        {"negative seconds", 1, 1, {-1, 0}, WSAEINVAL},
        {"negative microseconds", 1, 1, {0, -5}, WSAEINVAL},
        {"closed descriptor", 1, 7, {0, 0}, WSAENOTSOCK},
        {"descriptor 0", 1, 0, {0, 0}, WSAENOTSOCK},
        {"descriptor 1025", 1, 1025, {0, 0}, WSAENOTSOCK},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.what);
        // A count above 64 describes more than the 260 bytes; give it room so only the count is judged.
        std::vector<std::uint32_t> set(1 + 4096, 0);
        set[0] = c.count;
        set[1] = c.fd;
        Reply e = Call(12, {0, quenlo_test::Addr(set.data()), 0, 0, quenlo_test::Addr(&c.timeout)});
        EXPECT_EQ(e.result, -1);
        EXPECT_EQ(e.error, c.error);
    }

    // A poll: returns at once with nothing ready, and no time-out error.
    r = {2, {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)}};
    Reply poll = select(&r, nullptr, &zero);
    EXPECT_EQ(poll.result, 0);
    EXPECT_EQ(poll.error, 0);
    EXPECT_EQ(r.count, 0u);

    // Pruned sets: b has a datagram, a is writable.
    PutRecord(b, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(4)));
    r = {2, {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)}};
    w = {1, {static_cast<std::uint32_t>(a)}};
    Reply both = select(&r, &w, &zero);
    // The result adds up the ready entries of all sets: b for reading and a for writing make 2.
    // The read set is packed as well, so b moves from index 1 to index 0.
    EXPECT_EQ(both.result, 2);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.fds[0], static_cast<std::uint32_t>(b));
    EXPECT_EQ(w.count, 1u);
    // Request 103 asks about one socket with a mask, where bit 1 means readable. It does not
    // consume the datagram, which the huge time-out case at the end of this test still needs.
    EXPECT_EQ(Call(103, {U(b), 1}).result, 1);
    EXPECT_EQ(Call(103, {U(a), 1}).result, 0);
    EXPECT_EQ(Call(103, {U(a), 0x0C}).result, 0) << "neither out-of-band data nor connections";

    // 100 ms with nothing ready: 0 and WSAETIMEDOUT, in generous bounds.
    r = {1, {static_cast<std::uint32_t>(a)}};
    SOCKS::TIMEVAL_RECORD t100{0, 100000};
    auto start = SteadyClock::now();
    Reply timed = select(&r, nullptr, &t100);
    auto took = MsSince(start);
    EXPECT_EQ(timed.result, 0);
    EXPECT_EQ(timed.error, WSAETIMEDOUT);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 10000);
    EXPECT_EQ(Call(100).result, WSAETIMEDOUT);
    EXPECT_EQ(r.count, 0u);

    // A huge time-out does not wrap into an expired one: the ready socket answers at once.
    r = {1, {static_cast<std::uint32_t>(b)}};
    // In milliseconds this is 2147483647999, far more than 32 bits can hold.
    SOCKS::TIMEVAL_RECORD huge{0x7FFFFFFF, 999999};
    Reply at_once = select(&r, nullptr, &huge);
    EXPECT_EQ(at_once.result, 1);
    EXPECT_EQ(at_once.error, 0);
}

TEST_F(Sockets, SelectFaultsChangeNothing) {
    FaultPages pages;
    ASSERT_TRUE(pages.ok());
    std::int32_t a = Socket(2, 3, 1).result;
    // A set that claims two descriptors but whose second lies past the page.
    std::uint8_t* set = pages.EndingAtBoundary(8);
    // Two descriptors need 4 + 8 = 12 bytes, but just 8 lie before the boundary. The comparison
    // after the call shows that the set was not half pruned before the fault was found.
    std::uint32_t words[2] = {2, static_cast<std::uint32_t>(a)};
    std::memcpy(set, words, 8);
    SOCKS::TIMEVAL_RECORD zero{0, 0};
    Reply r = Call(12, {0, quenlo_test::Addr(set), 0, 0, quenlo_test::Addr(&zero)});
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, WSAEFAULT);
    EXPECT_EQ(0, std::memcmp(set, words, 8));
    // The same set of one descriptor fits and is pruned.
    words[0] = 1;
    std::memcpy(set, words, 8);
    r = Call(12, {0, quenlo_test::Addr(set), 0, 0, quenlo_test::Addr(&zero)});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(set[0], 0);
    // A read-only set cannot be written back: refused before anything runs.
    Reply ro = Call(12, {0, quenlo_test::Addr(pages.read_only()), 0, 0, quenlo_test::Addr(&zero)});
    EXPECT_EQ(ro.error, WSAEFAULT);
    EXPECT_TRUE(pages.ReadOnlyIntact());
    // A receive buffer one byte short of the stated length: nothing is taken.
    ASSERT_EQ(Bind(a, V4("0.0.0.0", 0)).result, 0);
    PutRecord(a, Frame4("192.0.2.1", "127.0.0.1", 1, Pattern(4)));
    // The waiting datagram has 4 bytes of data and would fit in the 15 available. The call fails
    // because the whole stated length of 16 is checked first, before anything leaves the ring.
    Reply recv = Call(10, {U(a), quenlo_test::Addr(pages.EndingAtBoundary(15)), 16, 0});
    EXPECT_EQ(recv.error, WSAEFAULT);
    EXPECT_EQ(Call(103, {U(a), 1}).result, 1) << "the datagram is still there";
}

// Results that cannot be written back once the call has run (the caller's
// buffer went away meanwhile) answer -1 with WSAEFAULT, never the call's
// success; an accepted connection whose address cannot be given back is closed.
TEST_F(Sockets, FailedCopyBackIsAFault) {
    // The pass takes looped-back datagrams in its walk over the interfaces.
    ASSERT_GE(AddInterface("192.0.2.2", "255.255.255.0"), 1);
    const std::int32_t l = Socket(2, 1, 6).result;
    ASSERT_EQ(Bind(l, V4("127.0.0.1", 0)).result, 0);
    ASSERT_EQ(Call(9, {U(l), 5}).result, 0);
    const std::int32_t c = Socket(2, 1, 6).result;
    ASSERT_EQ(Call(101, {U(c), 1}).result, 0);
    // Both ends run on this one thread, so the connect must not block: it starts the connection,
    // and the loop below waits until the listener has it ready to accept.
    EXPECT_EQ(Connect(c, V4("127.0.0.1", LocalPort(l))).error, WSAEWOULDBLOCK);
    ASSERT_TRUE(Eventually([&] { return Call(103, {U(l), 0x08}).result == 1; })) << "no connection to accept";

    std::uint8_t name[16] = {};
    std::int32_t len = 16;
    // The copy-back failure is switched on for this single call and off again before the checks,
    // because those make calls of their own.
    SOCKIO::FAIL_COPY_BACKS(1);
    Reply r = Call(1, {U(l), quenlo_test::Addr(name), quenlo_test::Addr(&len)});
    SOCKIO::FAIL_COPY_BACKS(0);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, WSAEFAULT);
    EXPECT_EQ(Call(106, {3}).error, WSAENOTSOCK) << "the accepted socket kept no descriptor";
    // The listener and the client remain, which makes 2. The accepted socket may take a moment to
    // leave the list after its close, hence the wait.
    EXPECT_TRUE(Eventually([] { return SOCK_IP::SOCKETS.count == 2; })) << "the accepted socket is gone";
    EXPECT_TRUE(Eventually([&] { return Call(103, {U(c), 0x20}).result == 1; })) << "the client learns of it";

    std::uint32_t word = 0;
    std::uint8_t value[4] = {};
    std::int32_t vlen = 4;
    struct Case {
        const char* what;
        std::uint32_t n;
        std::array<std::uint64_t, 6> p;
    };
    const Case cases[] = {
        {"getsockname", 7, {U(c), quenlo_test::Addr(name), quenlo_test::Addr(&len)}},
        {"getpeername", 6, {U(c), quenlo_test::Addr(name), quenlo_test::Addr(&len)}},
        {"ioctlsocket FIONREAD", 5, {U(c), 0x4004667F, quenlo_test::Addr(&word)}},
        {"getsockopt SO_TYPE", 8, {U(c), 0xFFFF, 0x1008, quenlo_test::Addr(value), quenlo_test::Addr(&vlen)}},
    };
    // Each call runs twice with the same arguments. The first run proves that the request is
    // valid, so the fault in the second can come from the copy-back alone. The lengths are set
    // again before each run because they are outputs too.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        len = 16;
        vlen = 4;
        EXPECT_EQ(Call(k.n, k.p).result, 0) << "served when the copy-back works";
        len = 16;
        vlen = 4;
        SOCKIO::FAIL_COPY_BACKS(1);
        Reply f = Call(k.n, k.p);
        SOCKIO::FAIL_COPY_BACKS(0);
        EXPECT_EQ(f.result, -1);
        EXPECT_EQ(f.error, WSAEFAULT);
    }
    EXPECT_EQ(Close(c).result, 0);
    EXPECT_EQ(Close(l).result, 0);
}

TEST_F(Sockets, ExtrasAndConversion) {
    std::int32_t s = Socket(2, 3, 1).result;
    EXPECT_EQ(Call(101, {U(s), 1}).result, 0);
    EXPECT_EQ(Call(101, {U(s), 0x100}).result, 1) << "only the low byte counts: cleared";
    EXPECT_EQ(Call(102, {U(s)}).result, 0);
    {
        SOCK_IP::SockHold hold;
        Object(s)->receive_timeout = 1500;
        Object(s)->send_timeout = 700;
    }
    // Kinds 1 and 2 read back the two time-outs set above. Kinds 3, 4 and 5 have fixed defaults,
    // and a kind outside 1 to 5 gives 0 and not an error.
    const std::pair<std::int32_t, std::int32_t> kinds[] = {{1, 1500}, {2, 700}, {3, 30000}, {4, 30000}, {5, 600000}, {9, 0}, {0, 0}};
    for (auto [kind, ms] : kinds) EXPECT_EQ(Call(104, {U(s), U(kind)}).result, ms) << kind;

    // Conversion keeps the descriptor and the settings; the port of a socket bound to a port only stays.
    ASSERT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);
    std::uint16_t port = LocalPort(s);
    EXPECT_EQ(Call(105, {U(s), 2}).result, 0) << "nothing to do";
    EXPECT_EQ(Call(105, {U(s), 23}).result, 0);
    EXPECT_EQ(Call(106, {U(s)}).result, 23);
    // The conversion puts a new object under the same descriptor, so the object is looked up again
    // here. A pointer kept from before the call would refer to the closed one.
    EXPECT_EQ(Object(s)->receive_timeout, 1500);
    std::uint8_t name[24];
    std::int32_t len = 24;
    ASSERT_EQ(Call(7, {U(s), quenlo_test::Addr(name), quenlo_test::Addr(&len)}).result, 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(name[0], 23);
    EXPECT_EQ(PortOf(name), port);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);

    std::int32_t bound = Socket(2, 3, 1).result;
    // This socket is bound to a specific IPv4 address, which ties it to its family, so the
    // conversion is refused. The socket above was bound to the any address and had just a port to
    // carry over.
    ASSERT_EQ(Bind(bound, V4("127.0.0.1", 0)).result, 0);
    Reply busy = Call(105, {U(bound), 23});
    EXPECT_EQ(busy.result, -1);
    EXPECT_EQ(busy.error, WSAEALREADY);
    for (std::uint32_t n : {101u, 102u, 103u, 104u, 105u, 106u}) {
        Reply r = Call(n, {55, 1});
        EXPECT_EQ(r.result, -1) << n;
        EXPECT_EQ(r.error, WSAENOTSOCK) << n;
    }
    std::int32_t v = 1;
    EXPECT_EQ(Call(15, {U(s), 0, 4, quenlo_test::Addr(&v), 4}).result, 0) << "other levels: nothing";
}

// A conversion whose close of the old socket does not finish (a non-blocking
// listener that lingers) fails with that close's error and leaves the old
// socket under its descriptor: nothing stays in the list that no one can reach.
TEST_F(Sockets, ConversionHonoursTheClose) {
    std::int32_t s = Socket(2, 1, 0).result;
    ASSERT_GT(s, 0);
    ASSERT_EQ(Bind(s, V4("0.0.0.0", 0)).result, 0);
    ASSERT_EQ(Call(9, {U(s), 5}).result, 0);
    ASSERT_EQ(Call(101, {U(s), 1}).result, 0);
    // The two halves are the on switch and the time in seconds. Lingering for 5 seconds on a
    // non-blocking socket means the close cannot finish at once, which is what makes the
    // conversion fail.
    std::uint16_t linger[2] = {1, 5};
    ASSERT_EQ(Call(15, {U(s), 0xFFFF, 0x0080, quenlo_test::Addr(linger), 4}).result, 0);

    Reply r = Call(105, {U(s), 23});
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, WSAEWOULDBLOCK);
    EXPECT_EQ(Call(106, {U(s)}).result, 2) << "the old socket keeps its descriptor";
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1) << "and is the only one in the list";

    // Its owner can still finish it.
    linger[1] = 0;
    ASSERT_EQ(Call(15, {U(s), 0xFFFF, 0x0080, quenlo_test::Addr(linger), 4}).result, 0);
    EXPECT_EQ(Close(s).result, 0);
    EXPECT_EQ(Call(106, {U(s)}).error, WSAENOTSOCK);
}

TEST_F(Sockets, AnotherProcessesSocketsAndKillSockets) {
    const pid_t self = getpid();
    std::int32_t mine = Socket(2, 3, 1).result;
    // From here on the calls come from another process and user. The calls made under this
    // identity pass plain numbers and no buffers, as ActAs requires.
    ActAs(self + 1000, 65534);
    std::int32_t theirs1 = Socket(2, 3, 1).result, theirs2 = Socket(23, 3, 58).result;
    ASSERT_EQ(theirs1, 2);
    ASSERT_EQ(theirs2, 3);
    // Not an administrator: another process's socket is no socket to it.
    for (std::uint32_t n : {3u, 102u, 106u}) {
        Reply r = Call(n, {U(mine)});
        EXPECT_EQ(r.result, -1) << n;
        EXPECT_EQ(r.error, WSAENOTSOCK) << n;
    }
    EXPECT_EQ(Call(106, {U(theirs2)}).result, 23);
    ActAs(self + 2000, 0);  // root administers the stack
    EXPECT_EQ(Call(106, {U(mine)}).result, 2);
    // Throws away what was logged up to now, so the text compared after the kill holds just the
    // kill's own lines.
    DrainRing();

    Reply kill = Call(1002, {static_cast<std::uint64_t>(self + 1000)});
    EXPECT_EQ(kill.result, 0);
    // Returns to the test's own process, so the next checks run as the owner of the first socket.
    nt::SetCurrentCaller(nullptr);
    EXPECT_EQ(DrainRing(), "socket 2 killed.\r\nsocket 3 killed.\r\n");
    EXPECT_EQ(Call(106, {U(mine)}).result, 2) << "another process's sockets stay";
    EXPECT_EQ(Call(106, {U(theirs1)}).error, WSAENOTSOCK);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 1);
    EXPECT_EQ(Socket(2, 3, 1).result, 2) << "the descriptors are free again";

    // Every process: the descriptor table and the list empty.
    ActAs(self, 0);
    // A process number of 0 selects the sockets of all processes, where the earlier kill named
    // just one. The scan of the table then makes sure that no descriptor still points to a freed
    // object.
    EXPECT_EQ(Call(1002, {0}).result, 0);
    EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
    for (int d = 1; d <= SOCKS::MAX_DESCRIPTORS; ++d) EXPECT_EQ(SOCKS::SOCKET_TABLE[d], nullptr);
}

}  // namespace
}  // namespace quenlo_test
