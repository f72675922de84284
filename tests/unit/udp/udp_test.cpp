// UDP and raw datagrams in-process: a recording interface stands for the
// wire, the test plays the peer, and the clock is injected. Frames are built
// and checked here with a checksum of the test's own.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/services/tracestream.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_udp.h"
#include "driver/transport/socks.h"
#include "platform/nt/clock.h"
#include "tests/unit/driver_fixture.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/unit/sock_stack_fixture.h"

namespace quenlo_test {
namespace {

// Both hosts sit on the subnet whose broadcast the cases write as 192.0.2.255. Most frames built
// here go from kPeer to kUs, and datagrams sent by the stack are expected to carry kUs as source.
const char* const kUs = "192.0.2.2";
const char* const kPeer = "192.0.2.1";

// RFC 768 over the pseudo header and `udp` (its checksum field as it is).
std::uint16_t UdpSum(std::uint32_t src, std::uint32_t dst, const Bytes& udp) {
    // The sum gathers in 64 bits and is folded only at the end, so no carry is lost however long
    // the datagram is.
    std::uint64_t sum = 0;
    // Twelve bytes of pseudo header: source, destination, a zero byte, protocol 17 and the UDP
    // length. That length is the real size of `udp`, not its length field, so a frame with a
    // forged length field is still summed over all its bytes.
    Bytes all(12);
    IPV4::PutAddr(all.data(), src);
    IPV4::PutAddr(all.data() + 4, dst);
    all[9] = 17;
    IPV4::Put16(all.data() + 10, static_cast<std::uint16_t>(udp.size()));
    all.insert(all.end(), udp.begin(), udp.end());
    // An odd datagram gets a zero byte so that the loop can read whole words. The byte is added to
    // the local copy after the length was written, so it changes neither the length nor the
    // datagram.
    if (all.size() % 2) all.push_back(0);
    for (std::size_t i = 0; i < all.size(); i += 2) sum += static_cast<std::uint32_t>(all[i] << 8 | all[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // With the checksum field zero this is the value to send. With a valid checksum already in
    // place the words add up to 0xFFFF and the result is 0, which is how the send tests verify a
    // datagram.
    return static_cast<std::uint16_t>(~sum);
}

// The data whose datagram from src:sport to dst:dport has a computed checksum of 0.
Bytes ZeroSumData(std::uint16_t sport, std::uint16_t dport, std::size_t n, const char* src = kPeer,
                  const char* dst = kUs) {
    // n must be even and at least 2: the last two bytes have to form one aligned 16-bit word that
    // can be chosen freely.
    Bytes data = Pattern(n);
    Bytes udp(8);
    IPV4::Put16(udp.data(), sport);
    IPV4::Put16(udp.data() + 2, dport);
    IPV4::Put16(udp.data() + 4, static_cast<std::uint16_t>(8 + n));
    data[n - 2] = data[n - 1] = 0;
    Bytes all = udp;
    all.insert(all.end(), data.begin(), data.end());
    // The complement of what the rest sums to, in the last word, makes the whole sum 0xFFFF.
    std::uint16_t rest = static_cast<std::uint16_t>(~UdpSum(Ip(src), Ip(dst), all));
    // UdpSum returns a complement, so `rest` is the plain folded sum of everything but the last
    // word. If it is 0x1234, fill is 0xEDCB, the two add to 0xFFFF, and the complement of that is
    // the wanted 0.
    std::uint16_t fill = static_cast<std::uint16_t>(~rest);
    data[n - 2] = static_cast<std::uint8_t>(fill >> 8);
    data[n - 1] = static_cast<std::uint8_t>(fill);
    return data;
}

// What UdpFrame and UdpFrame6 put in the checksum field: the right value, 0 for "not computed", or
// a value that differs from the right one.
enum class Sum { good, none, bad };

// A UDP datagram in a frame; length_field < 0 keeps the true length.
Bytes UdpFrame(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, const Bytes& data,
               Sum sum = Sum::good, std::int32_t length_field = -1) {
    Bytes udp(8 + data.size());
    IPV4::Put16(udp.data(), sport);
    IPV4::Put16(udp.data() + 2, dport);
    // The override is signed so that 0 can be forced as a length; only a negative value means the
    // true one. The checksum is taken afterwards and therefore covers whatever was written here.
    IPV4::Put16(udp.data() + 4, static_cast<std::uint16_t>(length_field < 0 ? udp.size() : length_field));
    std::copy(data.begin(), data.end(), udp.begin() + 8);
    if (sum != Sum::none) {
        std::uint16_t c = UdpSum(Ip(src), Ip(dst), udp);
        // On the wire 0 means that no checksum was computed, so a computed 0 is sent as 0xFFFF,
        // which counts the same in ones' complement arithmetic. The damage for Sum::bad comes
        // after this step, so it is applied to the value that would really be sent.
        if (c == 0) c = 0xFFFF;
        if (sum == Sum::bad) c = static_cast<std::uint16_t>(c ^ 0x0101);
        IPV4::Put16(udp.data() + 6, c);
    }
    return Datagram(Ip(src), Ip(dst), 17, udp);
}

struct Sent {
    std::uint8_t protocol = 0;
    std::uint32_t src = 0, dst = 0;
    Bytes payload;  // after the IP header
};
// Takes a frame with a 14-byte Ethernet header and a 20-byte IPv4 header without options, so it
// must hold at least 34 bytes.
Sent ParseSent(const Bytes& frame) {
    Sent s;
    const std::uint8_t* ip = frame.data() + 14;
    s.protocol = ip[9];
    s.src = IPV4::Source(ip);
    s.dst = IPV4::Destination(ip);
    // The end comes from the IP total length and not from the frame size, so bytes after the
    // datagram in the frame are not taken for payload.
    s.payload.assign(ip + 20, ip + IPV4::TotalLength(ip));
    return s;
}

// The trace sink is a plain function with no context argument, so the collected text lives in a
// static that both it and the tests can reach. It outlasts a test, which is why SetUp clears it.
std::string& TraceText() {
    static std::string text;
    return text;
}
// The bytes come with a count and are appended by that count; no terminating zero is relied on.
void TraceSink(const void* bytes, std::int32_t count) {
    TraceText().append(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
}

class Udp : public SockStack {
protected:
    Udp() : SockStack(true) {}

    void SetUp() override {
        SockStack::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the set-up would go on with a stack that is not ready.
        if (HasFatalFailure()) return;
        TraceText().clear();
        TRACESTREAM::BIND(TraceSink);
    }
    void TearDown() override {
        // Tracing is switched off and the sink unbound before the stack is taken down, so the
        // shut-down writes nothing to the collected text and the next test starts with no trace
        // bits set.
        TRACE.store(0);
        TRACESTREAM::UNBIND();
        SockStack::TearDown();
    }

    // Everything sent on the wire since the last call.
    std::vector<Sent> Wire() { return SentSince(ParseSent); }

    // Non-blocking, so that a receive on an empty socket fails at once instead of hanging the run.
    // Handles are expected to be above 0, which lets the case tables use 0 for "no receiver".
    static std::int32_t NewSocket(std::int32_t type, std::int32_t protocol) {
        std::int32_t s = SOCKS::_SOCKET(2, type, protocol);
        EXPECT_GT(s, 0);
        SOCKS::SETNONBLOCKING(s, 1);
        return s;
    }
    // `reuse` has to be known here because the option must be set before the bind: a second socket
    // on a port already taken needs it.
    static std::int32_t BoundUdp(const char* address, std::uint16_t port, bool reuse = false) {
        std::int32_t s = NewSocket(2, 17);
        // No options module in this build: the bit is set as setsockopt would.
        if (reuse) SOCKS::SOCKET_TABLE[s]->options |= SO_REUSEADDR_BIT;
        Addr4 a = V4(address, port);
        EXPECT_EQ(SOCKS::BIND(s, a.b, 16), 0) << SOCKS::ERRNO();
        return s;
    }
    // How full the receive ring is. The tests compare it before and after a delivery rather than
    // with an exact size.
    static std::int32_t Queued(std::int32_t s) { return SOCKS::SOCKET_TABLE[s]->receive.count; }
};

// ---- Delivery: which socket takes a datagram, what the sender hears back, what is counted

TEST_F(Udp, DeliveryChoosesTheReceiverAnswersAndCounts) {
    // In list order: the connected socket moves to the front.
    const std::int32_t first5000 = BoundUdp("0.0.0.0", 5000);
    // This socket shares its port and address with first5000 and must stay empty throughout: a
    // datagram goes to one socket, not to each that matches.
    const std::int32_t second5000 = BoundUdp("0.0.0.0", 5000, true);
    const std::int32_t open6000 = BoundUdp(kUs, 6000, true);
    // Also on port 6000, but connected below to port 53 of the peer. It should take only what
    // comes from exactly that address and port, leaving the rest to open6000.
    const std::int32_t conn6000 = BoundUdp("0.0.0.0", 6000, true);
    Addr4 dns = V4(kPeer, 53);
    ASSERT_EQ(SOCKS::CONNECT(conn6000, dns.b, 16), 0);
    // Its local port is still 0, so a datagram addressed to port 0 would find it if ports were
    // merely compared. The "port 0 is nobody's" case expects port unreachable instead.
    const std::int32_t unbound = NewSocket(2, 17);  // local port 0
    const std::int32_t raw99 = NewSocket(3, 99);
    const std::int32_t raw1 = NewSocket(3, 1);
    const std::int32_t all[] = {first5000, second5000, open6000, conn6000, unbound, raw99, raw1};

    // Codes of an ICMP destination unreachable message; kNoAnswer means that nothing at all may be
    // sent.
    enum Icmp { kNoAnswer = -1, kProtocolUnreachable = 2, kPortUnreachable = 3 };
    struct Case {
        const char* what;
        Bytes frame;
        std::int32_t receiver;  // 0: nobody
        std::int32_t icmp_code;
        std::uint32_t dropped;
        bool from_wire = true;
    };
    const Bytes d10 = Pattern(10);
    // Type 0 with the checksum bytes left zero while the sum is computed. The result is then
    // copied in as it lies in memory, not through Put16.
    Bytes icmp_reply = {0, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b'};
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, icmp_reply.data(), icmp_reply.size());
    std::memcpy(icmp_reply.data() + 2, &c, 2);
    // Three outcomes are told apart. A malformed or badly summed datagram is counted as dropped
    // and never answered. A well-formed one with no taker is answered but not counted, and not
    // answered when it was sent to a broadcast or multicast address. The length cases bracket the
    // limits: 7 is one below the 8-byte header, and 19 is one above the real 18 bytes (8 + 10).
    // The four-byte datagram holds ports 40000 and 5000, so it is refused for its size although
    // port 5000 is open.
    const Case cases[] = {
        {"checksummed, to the first of two on a port", UdpFrame(kPeer, 40000, kUs, 5000, d10), first5000, kNoAnswer, 0},
        {"no checksum sent", UdpFrame(kPeer, 40000, kUs, 5000, d10, Sum::none), first5000, kNoAnswer, 0},
        {"a computed 0 sent as 0xFFFF", UdpFrame(kPeer, 40000, kUs, 5000, ZeroSumData(40000, 5000, 12)), first5000,
         kNoAnswer, 0},
        {"bad checksum", UdpFrame(kPeer, 40000, kUs, 5000, d10, Sum::bad), 0, kNoAnswer, 1},
        {"from the connected peer", UdpFrame(kPeer, 53, kUs, 6000, d10), conn6000, kNoAnswer, 0},
        {"from another port of the peer", UdpFrame(kPeer, 54, kUs, 6000, d10), open6000, kNoAnswer, 0},
        {"from another host", UdpFrame("192.0.2.9", 53, kUs, 6000, d10), open6000, kNoAnswer, 0},
        {"subnet broadcast, sockets bound to the host's address", UdpFrame(kPeer, 53, "192.0.2.255", 6000, d10), 0, kNoAnswer, 0},
        {"all-ones broadcast, open port", UdpFrame(kPeer, 40000, "255.255.255.255", 5000, d10), first5000,
         kNoAnswer, 0},
        {"closed port", UdpFrame(kPeer, 40000, kUs, 7000, d10), 0, kPortUnreachable, 0},
        {"closed port, subnet broadcast", UdpFrame(kPeer, 40000, "192.0.2.255", 7000, d10), 0, kNoAnswer, 0},
        {"closed port, all-ones broadcast", UdpFrame(kPeer, 40000, "255.255.255.255", 7000, d10), 0, kNoAnswer, 0},
        {"closed port, multicast", UdpFrame(kPeer, 40000, "224.0.0.251", 7000, d10), 0, kNoAnswer, 0},
        {"port 0 is nobody's", UdpFrame(kPeer, 40000, kUs, 0, d10), 0, kPortUnreachable, 0},
        {"length field 0", UdpFrame(kPeer, 40000, kUs, 5000, d10, Sum::none, 0), 0, kNoAnswer, 1},
        {"length field 7", UdpFrame(kPeer, 40000, kUs, 5000, d10, Sum::none, 7), 0, kNoAnswer, 1},
        {"length field past the datagram", UdpFrame(kPeer, 40000, kUs, 5000, d10, Sum::none, 19), 0, kNoAnswer, 1},
        {"datagram shorter than a header", Datagram(Ip(kPeer), Ip(kUs), 17, Bytes{0x9C, 0x40, 0x13, 0x88}), 0,
         kNoAnswer, 1},
        {"raw protocol 99, unbound socket", Datagram(Ip(kPeer), Ip(kUs), 99, d10), raw99, kNoAnswer, 0},
        {"raw protocol 98, nobody", Datagram(Ip(kPeer), Ip(kUs), 98, d10), 0, kProtocolUnreachable, 0},
        {"raw protocol 98 to a broadcast", Datagram(Ip(kPeer), Ip("192.0.2.255"), 98, d10), 0, kNoAnswer, 0},
        {"ICMP echo reply", Datagram(Ip(kPeer), Ip(kUs), 1, icmp_reply), raw1, kNoAnswer, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::int32_t> before;
        for (std::int32_t s : all) before.push_back(Queued(s));
        // The counter runs on through the cases, so each one is judged by the difference.
        const std::uint32_t dropped = SOCK_UDP::UDP_DROPPED;
        Inject(k.frame, k.from_wire);
        // Every socket is looked at, not just the expected one, so a datagram delivered twice or
        // to the wrong socket fails as well. With receiver 0 no handle matches and all must be
        // unchanged.
        for (std::size_t i = 0; i < std::size(all); ++i) {
            const bool got = Queued(all[i]) > before[i];
            EXPECT_EQ(got, all[i] == k.receiver) << "socket " << all[i];
        }
        EXPECT_EQ(SOCK_UDP::UDP_DROPPED - dropped, k.dropped);
        auto out = Wire();
        if (k.icmp_code == kNoAnswer) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].protocol, 1);
        EXPECT_EQ(out[0].dst, Ip(kPeer));
        // 8 bytes of ICMP header, then the quoted 20-byte IP header and the first 8 bytes behind
        // it. In the injected frame the same bytes begin at 14, after the Ethernet header.
        ASSERT_GE(out[0].payload.size(), 8u + 28u);
        EXPECT_EQ(out[0].payload[0], 3);
        EXPECT_EQ(out[0].payload[1], k.icmp_code);
        // The offending header is quoted.
        EXPECT_TRUE(std::equal(out[0].payload.begin() + 8, out[0].payload.begin() + 36, k.frame.begin() + 14));
    }
    // A datagram for a full ring is lost, and nothing else is disturbed.
    for (int i = 0; i < 600 && Queued(second5000) == 0; ++i) Inject(UdpFrame(kPeer, 40000, kUs, 5000, d10));
    EXPECT_EQ(Queued(second5000), 0) << "only the first socket on a port receives";
    // One more datagram must leave this count exactly as it is, so no part of a record is stored.
    // The empty wire below covers the whole loop too: a datagram lost for want of room brings no
    // ICMP answer, since the port is open.
    std::int32_t full = Queued(first5000);
    EXPECT_LE(full, 16384);
    Inject(UdpFrame(kPeer, 40000, kUs, 5000, d10));
    EXPECT_EQ(Queued(first5000), full);
    EXPECT_TRUE(Wire().empty());
}

// ---- Receive: buffer sizes x MSG_PEEK x fromlen, through the dispatcher's staging

TEST_F(Udp, ReceiveCopiesNoMoreThanAskedAndStored) {
    const std::int32_t udp = BoundUdp("0.0.0.0", 5000);
    const std::int32_t raw = NewSocket(3, 99);
    Addr4 any = V4("0.0.0.0", 0);
    ASSERT_EQ(SOCKS::BIND(raw, any.b, 16), 0);
    const Bytes data = Pattern(30, 3);
    // A UDP datagram whose IP payload is padded past its length field: the padding is not data.
    Bytes padded_udp = UdpFrame(kPeer, 40000, kUs, 5000, data);
    {
        // 34 skips the Ethernet and IP headers. The UDP length field stays 38 (8 + 30) while the
        // IP payload grows to 42, so a receive that trusted the IP length would see 34 data bytes
        // instead of 30.
        Bytes udp_part(padded_udp.begin() + 34, padded_udp.end());
        udp_part.insert(udp_part.end(), {0xEE, 0xEE, 0xEE, 0xEE});
        padded_udp = Datagram(Ip(kPeer), Ip(kUs), 17, udp_part);
        // The checksum covers the length field's bytes only; the padding adds nothing.
    }

    struct Kind {
        const char* what;
        std::int32_t s;
        Bytes frame;
        Bytes expect;  // the data a receive delivers
        // Bytes 2 and 3 of the sender's address. For UDP they hold port 40000, 0x9C40, high byte
        // first; a raw socket reports its protocol number in the first byte and 0 in the second.
        std::uint8_t port[2];
    };
    const Bytes raw_data = Pattern(30, 5);
    const Kind kinds[] = {
        {"udp", udp, UdpFrame(kPeer, 40000, kUs, 5000, data), data, {0x9C, 0x40}},
        {"udp padded", udp, padded_udp, data, {0x9C, 0x40}},
        {"raw", raw, Datagram(Ip(kPeer), Ip(kUs), 99, raw_data), raw_data, {99, 0}},
    };
    // Stands for null pointers for both the address and its length; from_length then keeps the -1
    // and is checked to be untouched.
    constexpr std::int32_t kNoFrom = -1;
    // Chosen around the 30 data bytes: nothing, a part, one short, exact and more than enough. The
    // address lengths do the same around the 16 bytes of an IPv4 address.
    const std::int32_t lengths[] = {0, 10, 29, 30, 64};
    const std::int32_t fromlens[] = {kNoFrom, 0, 8, 15, 16, 24};
    const std::uint8_t kGuard = 0xEE;
    for (const Kind& k : kinds) {
        for (std::int32_t length : lengths)
            for (std::int32_t flags : {0, MSG_PEEK_FLAG})
                for (std::int32_t fromlen : fromlens) {
                    SCOPED_TRACE(std::string(k.what) + " length " + std::to_string(length) + " flags " +
                                 std::to_string(flags) + " fromlen " + std::to_string(fromlen));
                    Inject(k.frame);
                    // Sixteen guard bytes follow the part the call is told about, so a write past
                    // `length` shows, and so does any write in the cases where nothing may be
                    // copied.
                    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length) + 16, kGuard);
                    std::array<std::uint8_t, 40> from;
                    from.fill(kGuard);
                    std::int32_t from_length = fromlen;
                    // The arguments are in RECVFROM's order: socket, buffer, length, flags,
                    // address, address length.
                    Reply r = Call(11, {static_cast<std::uint64_t>(k.s), Addr(buffer.data()),
                                        static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(flags),
                                        fromlen == kNoFrom ? 0 : Addr(from.data()),
                                        fromlen == kNoFrom ? 0 : Addr(&from_length)});
                    const std::int32_t n = static_cast<std::int32_t>(k.expect.size());
                    // A length of 8 or 15 is too short for the address and fails the call. A
                    // length of 0 is accepted and means that no address is wanted, so it is left
                    // at 0 and nothing is written.
                    const bool refused = fromlen > 0 && fromlen < 16;
                    if (refused) {
                        EXPECT_EQ(r.result, -1);
                        EXPECT_EQ(r.error, WSAEFAULT);
                    } else if (length < n) {
                        // A short buffer is an error, but the data that fits is still delivered.
                        // With length 10 the call returns -1 with WSAEMSGSIZE, the first 10 bytes
                        // are copied and the rest of the buffer stays as it was.
                        EXPECT_EQ(r.result, -1);
                        EXPECT_EQ(r.error, WSAEMSGSIZE);
                    } else {
                        EXPECT_EQ(r.result, n);
                    }
                    const std::int32_t copied = refused ? 0 : std::min(length, n);
                    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + copied, k.expect.begin()));
                    EXPECT_TRUE(std::all_of(buffer.begin() + copied, buffer.end(),
                                            [&](std::uint8_t b) { return b == kGuard; }));
                    // With room for 24 bytes still only 16 are written, and the length comes back
                    // as 16.
                    const std::size_t written = !refused && fromlen >= 16 ? 16 : 0;
                    if (written) {
                        EXPECT_EQ(from_length, 16);
                        EXPECT_EQ(from[0] | from[1] << 8, 2);
                        EXPECT_EQ(from[2], k.port[0]);
                        EXPECT_EQ(from[3], k.port[1]);
                        EXPECT_EQ(IPV4::GetAddr(from.data() + 4), Ip(kPeer));
                        EXPECT_TRUE(std::all_of(from.begin() + 8, from.begin() + 16, [](std::uint8_t b) { return b == 0; }));
                    } else {
                        EXPECT_EQ(from_length, fromlen);
                    }
                    EXPECT_TRUE(std::all_of(from.begin() + static_cast<std::ptrdiff_t>(written), from.end(),
                                            [&](std::uint8_t b) { return b == kGuard; }));
                    // Peeked or refused, the datagram is still there; else it is gone.
                    const bool kept = refused || flags == MSG_PEEK_FLAG;
                    // nread counts data bytes alone, so it is 30 while the datagram is kept. After
                    // a truncated receive without MSG_PEEK it is 0: the bytes that did not fit are
                    // gone with the rest.
                    std::uint32_t nread = 0;
                    EXPECT_EQ(SOCKS::IOCTLSOCKET(k.s, 0x4004667F, &nread), 0);
                    EXPECT_EQ(nread, kept ? static_cast<std::uint32_t>(n) : 0u);
                    // The ring is touched directly here, so the hold is taken first; it ends with
                    // the loop body. Without the flush a peeked or refused datagram would be the
                    // first one read by the next combination.
                    SOCK_IP::SockHold hold;
                    SOCKS::SOCKET_TABLE[k.s]->receive.FLUSH();
                }
    }
    // Negative lengths are refused before the buffer is looked at.
    for (std::int32_t s : {udp, raw}) {
        // 8 is no usable buffer address, so touching it would fault instead of returning
        // WSAEINVAL. The send below names a valid destination, which leaves the length as the only
        // reason for its refusal.
        Reply r = Call(11, {static_cast<std::uint64_t>(s), 8, static_cast<std::uint64_t>(-1), 0, 0, 0});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, WSAEINVAL);
        Addr4 to = V4(kPeer, 9);
        r = Call(14, {static_cast<std::uint64_t>(s), 8, static_cast<std::uint64_t>(-1), 0, Addr(to.b), 16});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, WSAEINVAL);
    }
    EXPECT_TRUE(Wire().empty());
}

// ---- Send: the checks in their order, and what goes on the wire

TEST_F(Udp, SendChecksAndDatagramsOnTheWire) {
    const std::int32_t udp = NewSocket(2, 17);  // unbound: the send binds it
    const std::int32_t raw = NewSocket(3, 99);
    Addr4 peer = V4(kPeer, 53);
    Addr4 port0 = V4(kPeer, 0);
    Addr4 nowhere = V4("0.0.0.0", 53);
    Addr4 bcast = V4("255.255.255.255", 53);
    Addr4 subnet = V4("192.0.2.255", 53);
    // A good address in all but its family, so only the family check can refuse it.
    Addr4 v6 = V4(kPeer, 53);
    v6.b[0] = 23;
    struct Case {
        const char* what;
        std::int32_t s;
        std::int32_t length;
        const Addr4* to;
        std::int32_t error;  // 0: sent
        std::size_t frames;  // on the wire
    };
    // The largest sends carry the same IP payload: 8184 + 8 bytes of UDP header is 8192, as for
    // raw. At 1480 bytes a fragment that is five full ones and 792 bytes, six frames. Cases with
    // two faults pin the order of the checks, which differs by type: UDP reports the length before
    // the missing port, raw reports the missing address before the length.
    const Case cases[] = {
        {"udp largest", udp, 8184, &peer, 0, 6},
        {"udp one more, before any destination check", udp, 8185, &port0, WSAEMSGSIZE, 0},
        {"udp port 0", udp, 10, &port0, WSAEDESTADDRREQ, 0},
        {"udp address 0", udp, 10, &nowhere, WSAEDESTADDRREQ, 0},
        {"udp other family", udp, 10, &v6, WSAEAFNOSUPPORT, 0},
        {"udp all-ones broadcast", udp, 10, &bcast, WSAEACCES, 0},
        {"udp subnet broadcast", udp, 10, &subnet, WSAEACCES, 0},
        {"udp negative length", udp, -1, &peer, WSAEINVAL, 0},
        {"udp empty", udp, 0, &peer, 0, 1},
        {"raw largest", raw, 8192, &peer, 0, 6},
        {"raw one more", raw, 8193, &peer, WSAEMSGSIZE, 0},
        {"raw address 0, before the length", raw, 9000, &nowhere, WSAEDESTADDRREQ, 0},
        {"raw broadcast", raw, 10, &bcast, WSAEACCES, 0},
        {"raw negative length", raw, -1, &peer, WSAEINVAL, 0},
    };
    // Holds 8193 bytes, less than the 9000 named in one raw case, so that case relies on the
    // refusal coming before any data is read.
    const Bytes data = Pattern(8193, 11);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Cleared so that an error left by the case before cannot pass for this one's.
        SOCKS::ERRNO() = 0;
        std::int32_t r = SOCKS::SENDTO(k.s, data.data(), k.length, 0, k.to->b, 16);
        // Collected for failures as well: a refused send must put nothing on the wire, and nothing
        // may be left over for the next case.
        auto out = Wire();
        if (k.error) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(SOCKS::ERRNO(), k.error);
        } else {
            EXPECT_EQ(r, k.length);
        }
        EXPECT_EQ(out.size(), k.frames);
    }
    // The send bound the socket to an automatic port, the source port of its datagrams.
    SOCKS::SOCKET_TABLE[udp]->options |= SO_BROADCAST_BIT;
    ASSERT_EQ(SOCKS::SENDTO(udp, data.data(), 40, 0, bcast.b, 16), 40);
    auto out = Wire();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, 17);
    EXPECT_EQ(out[0].src, Ip(kUs));
    EXPECT_EQ(out[0].dst, Ip("255.255.255.255"));
    ASSERT_EQ(out[0].payload.size(), 48u);
    // The first automatic port handed out in this test; the explicit bind to 5000 comes later. It
    // stays the same although the socket has sent to several destinations.
    EXPECT_EQ(IPV4::Get16(out[0].payload.data()), 1024);
    EXPECT_EQ(IPV4::Get16(out[0].payload.data() + 2), 53);
    EXPECT_EQ(IPV4::Get16(out[0].payload.data() + 4), 48);
    // The sum runs over the datagram with its checksum in place, so 0 means that it holds.
    EXPECT_EQ(UdpSum(out[0].src, out[0].dst, out[0].payload), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 40, out[0].payload.begin() + 8));

    // A checksum that computes to 0 goes as 0xFFFF.
    const std::int32_t bound = BoundUdp(kUs, 5000);
    Bytes zero = ZeroSumData(5000, 40000, 12);
    // ZeroSumData sums from the peer to us; the same words from us to the peer sum alike.
    Addr4 back = V4(kPeer, 40000);
    ASSERT_EQ(SOCKS::SENDTO(bound, zero.data(), 12, 0, back.b, 16), 12);
    out = Wire();
    ASSERT_EQ(out.size(), 1u);
    // The other words sum to 0xFFFF here. Adding 0xFFFF gives 0x1FFFE, which folds back to 0xFFFF,
    // so the substituted value still verifies as 0 on the next line.
    EXPECT_EQ(IPV4::Get16(out[0].payload.data() + 6), 0xFFFF);
    EXPECT_EQ(UdpSum(out[0].src, out[0].dst, out[0].payload), 0);
}

// ---- The stack to itself: a sent datagram comes back through loopback delivery

TEST_F(Udp, LoopbackExchangeKeepsDataAndSender) {
    const std::int32_t a = BoundUdp(kUs, 5000);
    const std::int32_t b = BoundUdp("0.0.0.0", 6000);
    Addr4 to_b = V4(kUs, 6000);
    // An ordinary datagram, one whose checksum computes to 0 with our own address at both ends,
    // and the largest one UDP accepts.
    for (const Bytes& data : {Pattern(100), ZeroSumData(5000, 6000, 20, kUs, kUs), Pattern(8184, 4)}) {
        SCOPED_TRACE(data.size());
        ASSERT_EQ(SOCKS::SENDTO(a, data.data(), static_cast<std::int32_t>(data.size()), 0, to_b.b, 16),
                  static_cast<std::int32_t>(data.size()));
        {
            // The send only queues the datagram for ourselves; IP_PROCESS delivers it. It runs
            // under the hold, and the block ends the hold before the socket calls that read the
            // result.
            SOCK_IP::SockHold hold;
            NET_IP::IP_PROCESS();
        }
        std::uint32_t nread = 0;
        EXPECT_EQ(SOCKS::IOCTLSOCKET(b, 0x4004667F, &nread), 0);
        EXPECT_EQ(nread, data.size());
        std::vector<std::uint8_t> got(9000);
        std::uint8_t from[16] = {};
        std::int32_t fromlen = 16;
        ASSERT_EQ(SOCKS::RECVFROM(b, got.data(), 9000, 0, from, &fromlen), static_cast<std::int32_t>(data.size()));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
        EXPECT_EQ(IPV4::Get16(from + 2), 5000);
        EXPECT_EQ(IPV4::GetAddr(from + 4), Ip(kUs));
    }
    // Taken as it stands and not as a difference, so the counter has to be 0 when the test begins.
    EXPECT_EQ(SOCK_UDP::UDP_DROPPED, 0u);
    EXPECT_TRUE(Wire().empty());
}

// ---- Trace lines

TEST_F(Udp, TraceLinesOfSendAndDump) {
    const std::int32_t s = BoundUdp(kUs, 1027);
    Addr4 dns = V4(kPeer, 53);
    TRACE.store(TRACE_UDP);
    const Bytes forty = Pattern(40);
    ASSERT_EQ(SOCKS::SENDTO(s, forty.data(), 40, 0, dns.b, 16), 40);
    EXPECT_NE(TraceText().find("UDP 1027->53 40\r\n"), std::string::npos) << TraceText();
    TraceText().clear();
    TRACE.store(TRACE_UDP | TRACE_UDP_DUMP);
    const Bytes hello = {0x48, 0x65, 0x6C, 0x6C, 0x6F};
    ASSERT_EQ(SOCKS::SENDTO(s, hello.data(), 5, 0, dns.b, 16), 5);
    // A dump row has room for 16 bytes at three characters each, 48 in all. Five bytes use 15, so
    // 33 spaces bring the text column to its place.
    const std::string line = "0000:48 65 6C 6C 6F " + std::string(33, ' ') + "Hello\r\n";
    EXPECT_NE(TraceText().find("UDP 1027->53 5\r\n" + line), std::string::npos) << TraceText();
    TraceText().clear();
    Inject(UdpFrame(kPeer, 53, kUs, 1027, Pattern(4), Sum::bad));
    EXPECT_NE(TraceText().find("UDP checksum error "), std::string::npos) << TraceText();
    // Undelivered: dumped unless sent to all ones, where only TRACE_UDP_DUMP dumps it.
    struct Case {
        std::uint16_t bits;
        const char* to;
        bool dumped;
    };
    const Case cases[] = {{TRACE_UDP, "255.255.255.255", false},
                          {TRACE_UDP, kUs, true},
                          {TRACE_UDP | TRACE_UDP_DUMP, "255.255.255.255", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.to) + " " + std::to_string(k.bits));
        // The bits are set and the text cleared before the frame goes in, since the delivery
        // itself writes the trace. Nothing is bound to port 999.
        TRACE.store(k.bits);
        TraceText().clear();
        Inject(UdpFrame(kPeer, 53, k.to, 999, Pattern(4)));
        // Throws away the port unreachable answer that the datagram to our own address causes.
        Wire();
        // The notice must be the very first text, for all three cases; only the dump after it
        // depends on the trace bits and the destination.
        EXPECT_EQ(TraceText().find("Undelivered UDP\r\n"), 0u) << TraceText();
        EXPECT_EQ(TraceText().find("UDP 53->999 4\r\n") != std::string::npos, k.dumped) << TraceText();
    }
}


// ---- IPv6: the same delivery through the socket module's hook, with the IPv6 layer stood in for

struct V6Stand {
    // Static because the hooks set in Udp6 are lambdas without captures and have nowhere else to
    // record what they were called with.
    static inline std::vector<std::uint8_t> icmp_codes;
    static inline std::vector<Bytes> sent;  // IPv6 datagrams, from the IPv6 header on
};

constexpr std::uint8_t kUs6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::uint8_t kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// RFC 2460 over the pseudo header and `upper` (its checksum field as it is).
std::uint16_t Sum6(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t next, const Bytes& upper) {
    // The IPv6 pseudo header is 40 bytes: both addresses, a 32-bit length, three zero bytes and
    // the next header value. As in UdpSum, a result of 0 means that a checksum already in place is
    // right.
    Bytes all(src, src + 16);
    all.insert(all.end(), dst, dst + 16);
    const std::uint32_t n = static_cast<std::uint32_t>(upper.size());
    all.insert(all.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, next});
    all.insert(all.end(), upper.begin(), upper.end());
    if (all.size() % 2) all.push_back(0);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < all.size(); i += 2) sum += static_cast<std::uint32_t>(all[i] << 8 | all[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Ethernet and IPv6 headers take 54 bytes. The IPv6 header starts at 14, which puts the payload
// length at 18, the next header at 20, the source at 22 and the destination at 38. The sender is
// kPeer6 in every frame.
Bytes Frame6(const std::uint8_t* dst, std::uint8_t next, const Bytes& payload) {
    Bytes f(14 + 40, 0);
    f[12] = 0x86;
    f[13] = 0xDD;
    f[14] = 0x60;
    IPV4::Put16(f.data() + 18, static_cast<std::uint16_t>(payload.size()));
    f[20] = next;
    f[21] = 64;
    std::copy(kPeer6, kPeer6 + 16, f.begin() + 22);
    std::copy(dst, dst + 16, f.begin() + 38);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Counterpart of UdpFrame with the source port fixed at 40000 and no way to forge the length.
Bytes UdpFrame6(const std::uint8_t* dst, std::uint16_t dport, const Bytes& data, Sum sum) {
    Bytes udp(8 + data.size());
    IPV4::Put16(udp.data(), 40000);
    IPV4::Put16(udp.data() + 2, dport);
    IPV4::Put16(udp.data() + 4, static_cast<std::uint16_t>(udp.size()));
    std::copy(data.begin(), data.end(), udp.begin() + 8);
    if (sum != Sum::none) {
        std::uint16_t c = Sum6(kPeer6, dst, 17, udp);
        if (c == 0) c = 0xFFFF;
        if (sum == Sum::bad) c = static_cast<std::uint16_t>(c ^ 0x0101);
        IPV4::Put16(udp.data() + 6, c);
    }
    return Frame6(dst, 17, udp);
}

// Adds IPv6 to the Udp fixture by filling the hook table SOCK_IP::V6: only kUs6 is local, sends
// are recorded instead of transmitted, and unreachable answers are reduced to their code.
class Udp6 : public Udp {
protected:
    void SetUp() override {
        Udp::SetUp();
        V6Stand::icmp_codes.clear();
        V6Stand::sent.clear();
        SOCK_IP::V6.ISLOCAL_V6 = [](const std::uint8_t* a) { return std::memcmp(a, kUs6, 16) == 0; };
        SOCK_IP::V6.FIND_SOURCE_IP_V6 = [](const std::uint8_t*, std::uint8_t* source) {
            std::memcpy(source, kUs6, 16);
        };
        SOCK_IP::V6.IP_SEND_V6 = [](PACKET* p, std::uint16_t) {
            // The bytes are copied out of the packet, 40 of header and as many as its payload
            // length field says, so the record does not depend on the packet afterwards.
            V6Stand::sent.emplace_back(p->ip(), p->ip() + 40 + IPV4::Get16(p->ip() + 4));
            return true;
        };
        SOCK_IP::V6.ICMP_UNREACHABLE_V6 = [](PACKET*, std::uint8_t code) { V6Stand::icmp_codes.push_back(code); };
    }
    void TearDown() override {
        SOCK_IP::V6 = SOCK_IP::V6_ROUTINES{};
        Udp::TearDown();
    }
    static void Deliver6(const Bytes& frame) {
        SOCK_IP::SockHold hold;
        // Allocated by the size without the 14-byte Ethernet header, while the copy and `length`
        // below cover the whole frame. The packet is released here, after delivery and still under
        // the hold.
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(frame.size()) - 14);
        ASSERT_NE(p, nullptr);
        std::memcpy(p->frame, frame.data(), frame.size());
        p->length = static_cast<std::uint16_t>(frame.size());
        NET_IP::IP_DELIVER_V6(p);
        RELEASE(p);
    }
    static std::int32_t Socket6(std::int32_t type, std::int32_t protocol, std::uint16_t port) {
        std::int32_t s = SOCKS::_SOCKET(23, type, protocol);
        EXPECT_GT(s, 0);
        SOCKS::SETNONBLOCKING(s, 1);
        // A 24-byte address: family 23 first, the port at 2 and the address at 8. All but the
        // family and port are zero, which binds to any local address.
        std::uint8_t any[24] = {23};
        IPV4::Put16(any + 2, port);
        EXPECT_EQ(SOCKS::BIND(s, any, 24), 0) << SOCKS::ERRNO();
        return s;
    }
};

TEST_F(Udp6, DeliveryReceiveAndSend) {
    const std::int32_t udp = Socket6(2, 17, 5000);
    const std::int32_t raw = Socket6(3, 99, 0);
    const Bytes d = Pattern(12);
    struct Case {
        const char* what;
        Bytes frame;
        std::int32_t receiver;
        std::int32_t icmp_code;  // -1: none
        std::uint32_t dropped;
    };
    // The differences from IPv4 are what matters here. A zero checksum is dropped and counted
    // instead of accepted, and the codes are 4 for a closed port and 3 for an unknown protocol. An
    // ICMPv6 message that no socket takes is not answered.
    const Case cases[] = {
        {"checksummed", UdpFrame6(kUs6, 5000, d, Sum::good), udp, -1, 0},
        {"no checksum: IPv6 has none such", UdpFrame6(kUs6, 5000, d, Sum::none), 0, -1, 1},
        {"bad checksum", UdpFrame6(kUs6, 5000, d, Sum::bad), 0, -1, 1},
        {"closed port", UdpFrame6(kUs6, 5001, d, Sum::good), 0, 4, 0},
        {"closed port, multicast", UdpFrame6(kAllNodes, 5001, d, Sum::good), 0, -1, 0},
        {"raw 99", Frame6(kUs6, 99, d), raw, -1, 0},
        {"raw 98, nobody", Frame6(kUs6, 98, d), 0, 3, 0},
        {"ICMPv6, nobody", Frame6(kUs6, 58, d), 0, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::int32_t before_udp = Queued(udp), before_raw = Queued(raw);
        const std::uint32_t dropped = SOCK_UDP::UDP_DROPPED;
        V6Stand::icmp_codes.clear();
        Deliver6(k.frame);
        EXPECT_EQ(Queued(udp) > before_udp, k.receiver == udp);
        EXPECT_EQ(Queued(raw) > before_raw, k.receiver == raw);
        EXPECT_EQ(SOCK_UDP::UDP_DROPPED - dropped, k.dropped);
        if (k.icmp_code < 0)
            EXPECT_TRUE(V6Stand::icmp_codes.empty());
        else
            EXPECT_EQ(V6Stand::icmp_codes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(k.icmp_code)});
    }
    // The sender's 24-byte address: family 23, the UDP source port, the address at 8.
    for (std::int32_t s : {udp, raw}) {
        // Each socket still holds the one 12-byte datagram delivered to it above. The refused call
        // must leave it queued, because the second call reads that same datagram.
        std::uint8_t buf[64], from[24];
        std::int32_t fromlen = 16;
        EXPECT_EQ(SOCKS::RECVFROM(s, buf, 64, 0, from, &fromlen), -1);
        EXPECT_EQ(SOCKS::ERRNO(), WSAEFAULT) << "an IPv4-sized address is too short";
        fromlen = 24;
        ASSERT_EQ(SOCKS::RECVFROM(s, buf, 64, 0, from, &fromlen), 12);
        EXPECT_TRUE(std::equal(d.begin(), d.end(), buf));
        EXPECT_EQ(fromlen, 24);
        EXPECT_EQ(from[0], 23);
        // A raw socket again reports the protocol in the first port byte, so reading both bytes
        // high byte first gives 99 << 8.
        EXPECT_EQ(IPV4::Get16(from + 2), s == udp ? 40000 : 99 << 8);
        EXPECT_TRUE(std::equal(kPeer6, kPeer6 + 16, from + 8));
    }
    // A send: the headers, and a checksum that holds.
    std::uint8_t to[24] = {23};
    IPV4::Put16(to + 2, 53);
    std::memcpy(to + 8, kPeer6, 16);
    ASSERT_EQ(SOCKS::SENDTO(udp, d.data(), 12, 0, to, 24), 12);
    ASSERT_EQ(V6Stand::sent.size(), 1u);
    const Bytes& ip = V6Stand::sent[0];
    ASSERT_EQ(ip.size(), 40u + 20u);
    EXPECT_EQ(ip[6], 17);
    EXPECT_TRUE(std::equal(kUs6, kUs6 + 16, ip.begin() + 8));
    EXPECT_TRUE(std::equal(kPeer6, kPeer6 + 16, ip.begin() + 24));
    const Bytes upper(ip.begin() + 40, ip.end());
    EXPECT_EQ(IPV4::Get16(upper.data()), 5000);
    EXPECT_EQ(IPV4::Get16(upper.data() + 4), 20);
    // A checksum of 0 could pass this sum if the other words happened to add up to 0xFFFF, so the
    // next line also demands that the field is filled in.
    EXPECT_EQ(Sum6(kUs6, kPeer6, 17, upper), 0);
    EXPECT_NE(IPV4::Get16(upper.data() + 6), 0);
}

}  // namespace
}  // namespace quenlo_test
