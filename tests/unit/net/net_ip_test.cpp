// IPv4 output and input: fragmentation and reassembly, malformed input,
// ICMP answers, forwarding and loopback.
#include <algorithm>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer these mark a byte range as unreadable and readable again, so a read past
// the end of a frame stops the test even though the packet buffer itself is larger.
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer both macros only evaluate their arguments, which keeps the variables used
// and the calls compiling.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "platform/nt/clock.h"
#include "tests/unit/net/ip_fixture.h"

namespace quenlo_test {
namespace {

using IpOutput = IpStack;
using IpInput = IpStack;

// Reads a big-endian 16-bit field at byte `at`, so {0x42, 0x42} gives 0x4242. There is no bounds
// check: callers assert the frame's presence or size first. Frames start with a 14-byte Ethernet
// header, hence the `14 + field offset` in the tests.
std::uint16_t Word(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

// Relies on a fresh stack from the fixture: the first automatic identification is expected to be
// 1, so no other datagram may be sent before it here.
TEST_F(IpOutput, IdentificationSizeLimitAndUnfragmentedAtMtu) {
    auto* d = AddInterface("192.0.2.2", "255.255.255.0");
    ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(10)));
    ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(10), 17, 0x4242));
    ASSERT_EQ(d->sent.size(), 2u);
    EXPECT_EQ(Word(d->sent[0], 14 + 4), 1);  // the first automatic identification
    EXPECT_EQ(Word(d->sent[1], 14 + 4), 0x4242);
    // Summing a header together with its own checksum field gives 0 when the field is right, so no
    // expected checksum has to be worked out by hand.
    EXPECT_EQ(IPDEF::CALC_CHECKSUM(0, d->sent[0].data() + 14, 20), 0);

    d->sent.clear();
    // 1480 data bytes and the 20-byte header make 1500. The flags and offset word must then be 0;
    // one piece with "more fragments" set would still count as one frame but be wrong.
    ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(1480)));  // total exactly the MTU
    ASSERT_EQ(d->sent.size(), 1u);
    EXPECT_EQ(Word(d->sent[0], 14 + 6), 0);
    // The size limit applies to the data without the IP header: 8192 bytes go out in fragments,
    // 8193 are refused as a whole.
    EXPECT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(8192)));
    EXPECT_FALSE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(8193)));
}

TEST_F(IpOutput, FragmentsOf4000BytesOverMtu1500) {
    auto* d = AddInterface("192.0.2.2", "255.255.255.0");
    ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(4000)));
    ASSERT_EQ(d->sent.size(), 3u);
    // A piece holds 1500 - 20 = 1480 data bytes, already a multiple of 8, so 4000 splits into 1480
    // + 1480 + 1040. Offsets count 8-byte units: 1480 / 8 = 185 and 2960 / 8 = 370. Bit 0x2000
    // says that more fragments follow and is clear in the last piece.
    const std::uint16_t lengths[] = {1480, 1480, 1040};
    const std::uint16_t words[] = {0x2000 | 0, 0x2000 | 185, 370};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Word(d->sent[i], 14 + 2), lengths[i] + 20) << i;
        EXPECT_EQ(Word(d->sent[i], 14 + 6), words[i]) << i;
        // 34 is the Ethernet header (14) plus the IP header (20). The size must match exactly, so
        // padding or leftover bytes would show.
        EXPECT_EQ(d->sent[i].size(), lengths[i] + 34u) << i;
        EXPECT_EQ(IPDEF::CALC_CHECKSUM(0, d->sent[i].data() + 14, 20), 0) << i;
    }
}

TEST_F(IpOutput, MtuTooSmallForAPieceFailsInsteadOfLooping) {
    // 27 - 20 leaves 7 data bytes, which rounds down to 0 whole 8-byte units. A loop that advances
    // by the piece size would never end, so output has to refuse.
    AddInterface("192.0.2.2", "255.255.255.0", 27);
    EXPECT_FALSE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), Pattern(100)));
}

TEST_F(IpOutput, NextHopChoice) {
    // The two interfaces are told apart by the next hops each one records. `hops` gets the address
    // handed to the driver, which differs from the datagram's destination when a gateway or a
    // broadcast is involved.
    auto* a = AddInterface("192.0.2.2", "255.255.255.0");
    auto* b = AddInterface("198.51.100.2", "255.255.255.0");
    // First match wins: the host route must come before the network's.
    NET_IP::ADD_ROUTE(Ip("203.0.113.77"), Ip("255.255.255.255"), 0, a);
    NET_IP::ADD_ROUTE(Ip("203.0.113.0"), Ip("255.255.255.0"), Ip("198.51.100.1"), b);
    struct Case {
        const char* destination;
        RecordingDriver* via;
        const char* hop;
    } cases[] = {
        {"192.0.2.9", a, "192.0.2.9"},
        {"192.0.2.255", a, "255.255.255.255"},       // attached network's broadcast
        {"203.0.113.5", b, "198.51.100.1"},          // through the route's gateway
        {"203.0.113.255", b, "255.255.255.255"},     // directed broadcast over a route
        {"203.0.113.77", a, "203.0.113.77"},         // host route without gateway
        {"224.0.0.9", a, "224.0.0.9"},               // multicast: every interface
    };
    // Both lists are emptied before each case, so the last entry belongs to this send. The
    // emptiness check has to be an ASSERT because back() on an empty vector is undefined.
    for (const Case& c : cases) {
        a->hops.clear();
        b->hops.clear();
        ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip(c.destination), Pattern(8))) << c.destination;
        ASSERT_FALSE(c.via->hops.empty()) << c.destination;
        EXPECT_EQ(c.via->hops.back(), Ip(c.hop)) << c.destination;
    }
    // A multicast datagram whose send fails on one interface is not offered to the next.
    auto* third = AddInterface("203.0.113.2", "255.255.255.0");
    // The order of the interfaces matters: the failing one was added before `third`, so an empty
    // list on `third` shows that the loop stopped at the failure and that the failure reached the
    // caller.
    b->fail = true;
    third->hops.clear();
    EXPECT_FALSE(Send(Ip("192.0.2.2"), Ip("224.0.0.9"), Pattern(8)));
    EXPECT_TRUE(third->hops.empty());
}

TEST_F(IpOutput, LoopbackGoesToTheLocalQueueAndComesBackAsLocal) {
    // Output only queues a loopback datagram. Nothing is delivered until DEFAULT_PROCESS runs,
    // which is why the count is checked here and the deliveries further down.
    ASSERT_TRUE(Send(Ip("127.0.0.1"), Ip("127.0.0.1"), Pattern(20)));  // queued even without interfaces
    EXPECT_EQ(NET_IP::IP_Q.queue.count, 1);
    auto* d = AddInterface("192.0.2.2", "255.255.255.0");
    ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.2"), Pattern(30)));  // own address: never on a wire
    EXPECT_TRUE(d->sent.empty());
    NET_IP::DEFAULT_PROCESS();
    NET_IP::DEFAULT_PROCESS();
    ASSERT_EQ(delivered().size(), 2u);  // 127/8 from this host itself is not dropped
    EXPECT_EQ(NET_IP::IP_DROPPED, 0u);
    // Accepts either outcome for a destination outside the attached network, but not a false
    // success: if Send returns true, a frame must have reached the driver. The && makes sure that
    // `sent` is looked at after the send.
    EXPECT_FALSE(Send(Ip("192.0.2.2"), Ip("203.0.113.1"), Pattern(8)) && d->sent.empty());
}

// Fragments the datagram through output, then feeds the pieces to input in
// the order given (indexes into the pieces; repeats are duplicates).
struct RoundTrip {
    const char* name;  // the case's name in the test's name
    // The MTU of the sending side only; the test switches the interface to 1500 before it feeds
    // the pieces back.
    std::uint16_t mtu;
    // Data bytes without the IP header.
    std::size_t length;
    std::vector<int> order;  // -1: last piece, -2: all pieces in order
};

// Shown in the test's listed name: never the raw bytes, which differ between builds.
[[maybe_unused]] void PrintTo(const RoundTrip& t, std::ostream* os) { *os << t.name; }

class FragmentRoundTrip : public IpStack, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(FragmentRoundTrip, GivesBackTheDatagram) {
    const RoundTrip& t = GetParam();
    auto* d = AddInterface("192.0.2.2", "255.255.255.0", t.mtu);
    Bytes data = Pattern(t.length, 3);
    ASSERT_TRUE(Send(Ip("192.0.2.2"), Ip("192.0.2.9"), data, 17, 0x7777));
    // The copy keeps the pieces and their indexes fixed while the same interface changes its
    // address and takes on the receiving role.
    std::vector<Bytes> pieces = d->sent;
    ASSERT_GE(pieces.size(), 1u);
    // The receiving side: the same stack, now owning the destination address.
    d->SET_DRIVER(Ip("192.0.2.9"), Ip("255.255.255.0"), 0, 1500);
    std::vector<int> order;
    // Turns the symbolic order into real indexes: with three pieces, {-1, 0, 1} becomes {2, 0, 1}.
    // The test for -2 has to come first, or the negative branch would read it as the last piece
    // but one.
    for (int i : t.order) {
        if (i == -2)
            for (int k = 0; k < static_cast<int>(pieces.size()); ++k) order.push_back(k);
        else
            order.push_back(i < 0 ? static_cast<int>(pieces.size()) + i : i);
    }
    for (int i : order) Inject(pieces[static_cast<std::size_t>(i)]);
    // Exactly one delivery: the set must complete once, and duplicates must not produce a second
    // datagram.
    ASSERT_EQ(delivered().size(), 1u);
    const Bytes& got = delivered()[0];
    // Delivered datagrams start at the IP header, without the Ethernet header, so the data begins
    // at byte 20.
    ASSERT_EQ(got.size(), t.length + 20);
    EXPECT_EQ(Word(got, 6), 0);  // flags and offset cleared
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 20));
}

// MTU 576 leaves 556 bytes, rounded down to 552, so 8192 bytes make 15 pieces, the last with 464;
// the order list must name all 15. 2961 bytes make 1480 + 1480 + 1, a last piece of a single byte.
// MTU 68 leaves 48, so 100 bytes make 48 + 48 + 4. A changed length or MTU needs a new order list
// wherever it names indexes.
INSTANTIATE_TEST_SUITE_P(
    Orders, FragmentRoundTrip,
    ::testing::Values(RoundTrip{"InOrder", 1500, 4000, {-2}},
                      RoundTrip{"Reversed", 1500, 4000, {2, 1, 0}},
                      RoundTrip{"LastFirstMiddle", 1500, 4000, {-1, 0, 1}},
                      RoundTrip{"LargestOver576LastFirst", 576, 8192,
                                {-1, 3, 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
                      RoundTrip{"DuplicatesOddLength", 1500, 2961, {0, 0, 2, 2, 1}},
                      RoundTrip{"SmallestMtu48BytePieces", 68, 100, {-2}}),
    [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

TEST_F(IpInput, OverlappingFragmentsLaterDataWins) {
    AddInterface("192.0.2.9", "255.255.255.0");
    Bytes a = Pattern(24, 1), b = Pattern(16, 9);
    // Blocks 0..2 from a, then blocks 2..3 (last) from b overwrite block 2.
    Inject(Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, a, 64, 9, IPV4::MF | 0));
    // Offset 2 is byte 16, and the clear "more fragments" flag makes this the last piece, fixing
    // the total at 16 + 16 = 32 bytes. The result is 16 bytes of `a` followed by all of `b`.
    Inject(Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, b, 64, 9, 2));
    ASSERT_EQ(delivered().size(), 1u);
    Bytes want(a.begin(), a.begin() + 16);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(Bytes(delivered()[0].begin() + 20, delivered()[0].end()), want);
}

TEST_F(IpInput, ReassemblyLimits) {
    AddInterface("192.0.2.9", "255.255.255.0");
    // `word` is the raw flags and offset field. Fragments belong together when they share the
    // identification, as the addresses and the protocol are the same throughout.
    auto frag = [&](std::uint16_t ident, std::size_t n, std::uint16_t word) {
        return Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, Pattern(n), 64, ident, word);
    };
    // Offset 1023 (8-byte units): 8 bytes fit the 8192-byte limit, 9 do not.
    Inject(frag(1, 9, 1023));
    // Fills bytes 0 to 8183, exactly up to the refused piece at 1023 * 8 = 8184. Had the 9-byte
    // piece been kept, this one would complete a datagram of 8193 bytes.
    Inject(frag(1, 8184, IPV4::MF | 0));
    EXPECT_TRUE(delivered().empty());
    Inject(frag(1, 8, 1023));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].size(), 8212u);

    // Eight reassemblies at once; a ninth datagram finds no record until one completes.
    delivered().clear();
    // Identifications 10 to 17 each leave a first piece waiting, which takes all eight records.
    // Datagram 1 was completed above and no longer holds one.
    for (std::uint16_t id = 10; id < 18; ++id) Inject(frag(id, 8, IPV4::MF | 0));
    Inject(frag(30, 8, IPV4::MF | 0));
    Inject(frag(30, 8, 1));
    EXPECT_TRUE(delivered().empty());
    // Completing datagram 10 frees its record. Both pieces of datagram 30 then have to be sent
    // again, since the earlier ones were not kept anywhere.
    Inject(frag(10, 8, 1));
    EXPECT_EQ(delivered().size(), 1u);
    Inject(frag(30, 8, IPV4::MF | 0));
    Inject(frag(30, 8, 1));
    EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(IpInput, ReassemblyLivesFiveSecondsAfterItsLatestFragment) {
    AddInterface("192.0.2.9", "255.255.255.0");
    auto frag = [&](std::uint16_t ident, std::uint16_t word) {
        return Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, Pattern(16), 64, ident, word);
    };
    // Each piece holds 16 bytes, or two offset units, so the pieces of datagram 1 sit at offsets
    // 0, 2 and 4. The clock moves only when the test advances it, and a record expires when
    // CHECK_REASM_TIMEOUT runs.
    Inject(frag(1, IPV4::MF | 0));
    Inject(frag(2, IPV4::MF | 0));
    nt::AdvanceSystemTimeMs(4000);
    NET_IP::CHECK_REASM_TIMEOUT();
    Inject(frag(1, IPV4::MF | 2));  // renews datagram 1 only
    nt::AdvanceSystemTimeMs(1500);
    NET_IP::CHECK_REASM_TIMEOUT();  // datagram 2 is 5500 ms old: gone
    // Datagram 1 was renewed at 4000 ms and is now 1500 ms old, so this last piece completes its
    // 48 bytes. The piece for datagram 2 finds no first half, and nothing comes of it.
    Inject(frag(1, 4));
    Inject(frag(2, 2));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].size(), 20u + 48u);
}

struct Malformed {
    const char* what;
    void (*mangle)(Bytes& f);
    // Whether the drop shows in IP_DROPPED. A refused fragment is discarded without being counted.
    bool counted;
};

TEST_F(IpInput, MalformedDatagramsAreDroppedAndCounted) {
    AddInterface("192.0.2.9", "255.255.255.0");
    // The unmangled frame has 14 + 20 + 24 = 58 bytes and a total length of 44. FixChecksum
    // follows a header change where the checksum would otherwise be the reason for the drop. Bytes
    // 26 and 30 hold the source and destination addresses. The fragment case ends at 8184 + 24 =
    // 8208, above 8192.
    const Malformed cases[] = {
        {"header length below 5", [](Bytes& f) { f[14] = 0x44; FixChecksum(f); }, true},
        {"header length above the total", [](Bytes& f) { f[14] = 0x4F; }, true},
        {"total below 20", [](Bytes& f) { IPV4::SetTotalLength(f.data() + 14, 19); FixChecksum(f); }, true},
        {"total above the frame", [](Bytes& f) { IPV4::SetTotalLength(f.data() + 14, 60); FixChecksum(f); }, true},
        {"frame shorter than a header", [](Bytes& f) { f.resize(14 + 12); }, true},
        {"bad checksum", [](Bytes& f) { f[14 + 10] ^= 0x55; }, true},
        {"all-ones source", [](Bytes& f) { IPV4::PutAddr(f.data() + 26, 0xFFFFFFFFu); FixChecksum(f); }, true},
        {"127/8 source from a wire", [](Bytes& f) { IPV4::PutAddr(f.data() + 26, Ip("127.0.0.1")); FixChecksum(f); }, true},
        {"127/8 destination from a wire", [](Bytes& f) { IPV4::PutAddr(f.data() + 30, Ip("127.1.2.3")); FixChecksum(f); }, true},
        {"fragment beyond 8192 bytes", [](Bytes& f) { IPV4::SetFlagsOffset(f.data() + 14, 1023); FixChecksum(f); }, false},
    };
    for (const Malformed& c : cases) {
        Bytes f = Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, Pattern(24));
        c.mangle(f);
        // The counter runs on across the cases, so each one compares the difference.
        std::uint32_t before = NET_IP::IP_DROPPED;
        // Builds the packet by hand and calls the input routine directly, because the test needs
        // the buffer itself in order to mark the bytes behind the frame.
        PACKET* p = NET_IP::IP_Q.GET_FREE(0);
        ASSERT_NE(p, nullptr);
        std::memcpy(p->frame, f.data(), f.size());
        p->length = static_cast<std::uint16_t>(f.size());
        // Whatever lies past the frame must never be read.
        POISON(p->frame + f.size(), p->capacity() - f.size());
        NET_IP::IP_PROCESS_V4(p, 1, true);
        // Has to happen before RELEASE: the next user of this memory would otherwise be stopped at
        // bytes still marked unreadable.
        UNPOISON(p->frame + f.size(), p->capacity() - f.size());
        RELEASE(p);
        EXPECT_EQ(NET_IP::IP_DROPPED - before, c.counted ? 1u : 0u) << c.what;
        EXPECT_TRUE(delivered().empty()) << c.what;
    }
}

TEST_F(IpInput, OptionsAreStripped) {
    AddInterface("192.0.2.9", "255.255.255.0");
    Bytes data = Pattern(12);
    Bytes f = Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, Bytes(4, 0x01));  // 4 option bytes as data
    f.insert(f.end(), data.begin(), data.end());
    // 0x46 is version 4 with a header of six 32-bit words: the first 4 data bytes become options,
    // each a one-byte no-operation. The total is 24 + 12 = 36, and both changes need a new
    // checksum.
    f[14] = 0x46;
    IPV4::SetTotalLength(f.data() + 14, 36);
    FixChecksum(f);
    Inject(f);
    ASSERT_EQ(delivered().size(), 1u);
    // 20 + 12 bytes: the options are cut out and the header length goes back to five words, so
    // upper layers find the data at byte 20.
    EXPECT_EQ(delivered()[0].size(), 32u);
    EXPECT_EQ(delivered()[0][0], 0x45);
    EXPECT_EQ(Bytes(delivered()[0].begin() + 20, delivered()[0].end()), data);
}

TEST_F(IpInput, EchoRequestIsAnsweredInPlace) {
    auto* d = AddInterface("192.0.2.9", "255.255.255.0");
    Bytes icmp = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g'};
    // The sum is taken while bytes 2 and 3 are still 0, then copied in as it stands, without a
    // byte swap.
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, icmp.data(), icmp.size());
    std::memcpy(icmp.data() + 2, &c, 2);
    Inject(Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 1, icmp, 1, 0x5555));  // TTL 1 is delivered
    ASSERT_EQ(d->sent.size(), 1u);
    const Bytes& r = d->sent[0];
    EXPECT_EQ(IPV4::Source(r.data() + 14), Ip("192.0.2.9"));
    EXPECT_EQ(IPV4::Destination(r.data() + 14), Ip("192.0.2.1"));
    // The reply keeps the request's identification and, from byte 38 (14 + 20 + 4) on, its ICMP
    // identifier, sequence number and data. The type and the checksum differ.
    EXPECT_EQ(Word(r, 14 + 4), 0x5555);
    EXPECT_EQ(r[34], 0);  // echo reply
    EXPECT_EQ(IPDEF::CALC_CHECKSUM(0, r.data() + 34, icmp.size()), 0);
    EXPECT_TRUE(std::equal(icmp.begin() + 4, icmp.end(), r.begin() + 38));

    // To the subnet broadcast: answered from the interface's own address.
    d->sent.clear();
    Inject(Datagram(Ip("192.0.2.1"), Ip("192.0.2.255"), 1, icmp));
    ASSERT_EQ(d->sent.size(), 1u);
    EXPECT_EQ(IPV4::Source(d->sent[0].data() + 14), Ip("192.0.2.9"));
}

TEST_F(IpInput, TimeExceededQuotesOnlyWhatTheDatagramHolds) {
    auto* d = AddInterface("192.0.2.9", "255.255.255.0");
    Bytes f = Datagram(Ip("192.0.2.1"), Ip("192.0.2.9"), 17, Bytes{1, 2, 3, 4}, 0);
    Inject(f);
    ASSERT_EQ(d->sent.size(), 1u);
    const Bytes& r = d->sent[0];
    // An error normally quotes the IP header and 8 data bytes, 28 in all, but this datagram holds
    // only 20 + 4 = 24. Quoting 28 would send out bytes from behind it. The quote starts at byte
    // 42, after 14 + 20 + 8.
    ASSERT_EQ(Word(r, 14 + 2), 20 + 8 + 24);
    EXPECT_EQ(r[34], 11);
    EXPECT_EQ(IPDEF::CALC_CHECKSUM(0, r.data() + 34, 32), 0);
    EXPECT_TRUE(std::equal(f.begin() + 14, f.end(), r.begin() + 42));
}

TEST_F(IpInput, ForwardingDecrementsTtlOrAnswersTimeExceeded) {
    auto* a = AddInterface("192.0.2.2", "255.255.255.0");
    auto* b = AddInterface("198.51.100.2", "255.255.255.0");
    // The flag that counts is the one on the interface where the datagram arrives; `b` is left as
    // it was created.
    a->forward.store(1);
    Inject(Datagram(Ip("192.0.2.1"), Ip("198.51.100.1"), 17, Pattern(8), 2));
    ASSERT_EQ(b->sent.size(), 1u);
    // TTL 2 leaves as 1, and the header checksum must match the new value. A datagram arriving
    // with TTL 1 would reach 0, so it is answered through `a` from that interface's own address.
    EXPECT_EQ(b->sent[0][14 + 8], 1);
    EXPECT_EQ(IPDEF::CALC_CHECKSUM(0, b->sent[0].data() + 14, 20), 0);

    Inject(Datagram(Ip("192.0.2.1"), Ip("198.51.100.1"), 17, Pattern(8), 1));
    ASSERT_EQ(a->sent.size(), 1u);
    EXPECT_EQ(a->sent[0][34], 11);
    EXPECT_EQ(IPV4::Source(a->sent[0].data() + 14), Ip("192.0.2.2"));

    // Forwarding off on the receiving interface: nothing.
    a->forward.store(0);
    // TTL 9 rules out an expired TTL as the reason. The count on `b` stays at the one frame
    // forwarded at the start.
    Inject(Datagram(Ip("192.0.2.1"), Ip("198.51.100.1"), 17, Pattern(8), 9));
    EXPECT_EQ(b->sent.size(), 1u);
}

TEST_F(IpInput, EverythingIsLocalUntilAnAddressIsSet) {
    auto* d = AddInterface("0.0.0.0", "0.0.0.0");
    Inject(Datagram(Ip("192.0.2.1"), Ip("203.0.113.50"), 17, Pattern(8)));
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_TRUE(d->sent.empty());
}

}  // namespace
}  // namespace quenlo_test
