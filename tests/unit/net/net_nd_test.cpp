// Neighbour discovery and autoconfiguration in-process on the injected clock:
// the neighbour cache's states and timers, what solicitations and
// advertisements teach the cache and draw as answers, and router
// advertisements recording prefixes and forming addresses.
#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "driver/net/net_nd.h"
#include "driver/services/vxd.h"
#include "platform/nt/clock.h"
#include "tests/unit/net/ip_test_env.h"
#include "tests/unit/net/udp6_frame.h"

namespace quenlo_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Addr = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 6>;

// Parses IPv6 text into its 16 bytes in network order. The array starts as zeros and EXPECT_EQ
// does not stop the test, so text that fails to parse is reported and the caller goes on with ::.
Addr A(const char* text) {
    Addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}
// Gives the lower-case, zero-compressed form of inet_ntop. Trace lines print addresses in upper
// case, so the two forms cannot be compared with each other directly.
std::string Text(const std::uint8_t* a) {
    char b[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a, b, sizeof b);
    return b;
}
// Reads six bytes without a length check. Parse checks the frame and the option's extent before
// calling it.
Mac MacOf(const std::uint8_t* p) {
    Mac m;
    std::memcpy(m.data(), p, 6);
    return m;
}

constexpr Mac kZeroMac = {};
constexpr Mac kPeerMac = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
constexpr Mac kOtherMac = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x02};
// The Ethernet group address of ff02::1. Its first byte has the lowest bit set, which marks a
// group, so it must not be learned as a neighbour's MAC. The tables offer it in an option to show
// that.
constexpr Mac kGroupMac = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kOurMac = {0x00, 0xA0, 0x24, 0x1B, 0x2C, 0x3D};
// The modified EUI-64 identifier of kOurMac, universal/local bit inverted.
constexpr const char* kOurLinkLocal = "fe80::2a0:24ff:fe1b:2c3d";
constexpr const char* kOurAddress = "2001:db8:1::2";
// The low 24 bits, 65:4321, decide the solicited-node group: ff02::1:ff65:4321, and
// 33:33:FF:65:43:21 on Ethernet. The first cache test expects exactly these.
constexpr const char* kPeer = "2001:db8:1::9:8765:4321";
// The size of an interface's frame pool. Tests compare pool.nfree with it to tell whether a
// waiting frame still holds a buffer.
constexpr std::int32_t kBuffers = 32;
// Just below the 32-bit wrap, so every deadline of a test crosses it.
constexpr std::uint64_t kBase = 0xFFFFFFFFull - 15000;

// An interface that records what it sends: Ethernet-like (resolving with
// ARP) or a link without link-layer addresses.
class NdDriver : public Driver {
public:
    explicit NdDriver(bool ethernet) : Driver(ethernet ? 1 : 2, ShortString("nd"), kBuffers, 1500) {
        no_arp = ethernet ? 0 : 1;
        std::memcpy(mac, kOurMac.data(), 6);
        // kOurMac split in half with FF FE between the halves and bit 0x02 of the first byte
        // flipped: 00:A0:24:1B:2C:3D gives 02 A0 24 FF FE 1B 2C 3D. It must stay in step with
        // kOurMac and kOurLinkLocal.
        const std::uint8_t id[8] = {0x02, 0xA0, 0x24, 0xFF, 0xFE, 0x1B, 0x2C, 0x3D};
        std::memcpy(interface_id, id, 8);
        state.store(ifsOnline);
    }
    // Stands in for the hardware. The bytes are copied before RELEASE, since the buffer may be
    // reused afterwards, and releasing it here lets the pool counts in Dispose come out even.
    bool SEND_RAW(PACKET*& packet) override {
        frames.emplace_back(packet->frame, packet->frame + packet->length);
        RELEASE(packet);
        return true;
    }
    std::vector<Bytes> frames;
};

// ---- Frames as the wire carries them

// The checksum over the pseudo header laid out byte by byte, as a receiver
// checks it: 0 when right.
std::uint16_t Verify(const Bytes& frame) {
    // The Ethernet header takes 14 bytes. The length comes from the IPv6 header, so a caller must
    // make sure that header claims no more than the frame holds, or the copy below reads past its
    // end.
    const std::uint8_t* ip = frame.data() + 14;
    const std::size_t length = static_cast<std::size_t>(ip[4] << 8 | ip[5]);
    // Bytes 8 to 39 of the IPv6 header are the source and destination addresses. The tail adds the
    // 32-bit upper-layer length, three zero bytes and next header 58, ICMPv6.
    Bytes pseudo(ip + 8, ip + 40);
    const std::uint8_t tail[8] = {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 0, 58};
    pseudo.insert(pseudo.end(), tail, tail + 8);
    pseudo.insert(pseudo.end(), ip + 40, ip + 40 + length);
    return IPDEF::CALC_CHECKSUM(0, pseudo.data(), pseudo.size());
}

// The ingredients of a received message. The defaults describe a valid one, so a test case changes
// just the field it is about. Hop limit 255 shows that no router has forwarded the packet, which
// is why other values must be refused.
struct Msg {
    std::uint8_t type;
    Addr source;
    Addr destination;
    Bytes body;  // behind type, code and checksum
    std::uint8_t hop = 255;
    std::uint8_t code = 0;
    Mac eth_source = kPeerMac;
    std::optional<std::uint16_t> payload_length = std::nullopt;  // what the header claims, when not the truth
};

// Builds the complete Ethernet frame, with an ICMPv6 length of 4 bytes of type, code and checksum
// plus the body. Table cases alter the Msg beforehand, so a wrong hop limit or code still travels
// with a correct checksum and is refused for its own sake.
Bytes Frame(const Msg& m) {
    const std::size_t icmp = 4 + m.body.size();
    // 54 is 14 bytes of Ethernet header plus 40 of IPv6 header. The zero fill also leaves the
    // checksum field at 0, which the calculation below depends on.
    Bytes f(54 + icmp, 0);
    std::memcpy(f.data(), kOurMac.data(), 6);
    std::memcpy(f.data() + 6, m.eth_source.data(), 6);
    f[12] = 0x86;
    f[13] = 0xDD;
    std::uint8_t* ip = f.data() + 14;
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(icmp >> 8);
    ip[5] = static_cast<std::uint8_t>(icmp);
    ip[6] = 58;
    ip[7] = m.hop;
    std::memcpy(ip + 8, m.source.data(), 16);
    std::memcpy(ip + 24, m.destination.data(), 16);
    ip[40] = m.type;
    ip[41] = m.code;
    std::memcpy(ip + 44, m.body.data(), m.body.size());
    // With the checksum field still zero, Verify yields the value to store. It is copied in memory
    // order as returned, with no byte swap.
    const std::uint16_t c = Verify(f);
    std::memcpy(ip + 42, &c, 2);
    // The false length goes in after the checksum, because Verify trusts the header's length. A
    // claim of 40 for 32 real bytes would make it read beyond the vector.
    if (m.payload_length) {
        ip[4] = static_cast<std::uint8_t>(*m.payload_length >> 8);
        ip[5] = static_cast<std::uint8_t>(*m.payload_length);
    }
    return f;
}

// Option lengths count units of 8 bytes, so type, length and a 6-byte MAC make exactly one unit.
// Type 1 carries the sender's own address, type 2 the target's.
Bytes MacOption(std::uint8_t type, const Mac& mac) {
    Bytes o = {type, 1};
    o.insert(o.end(), mac.begin(), mac.end());
    return o;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Solicitation and advertisement bodies: 4 bytes (reserved or flags), target, options.
Bytes NdBody(std::uint8_t flags, const Addr& target, const Bytes& options) {
    Bytes b = {flags, 0, 0, 0};
    b.insert(b.end(), target.begin(), target.end());
    b.insert(b.end(), options.begin(), options.end());
    return b;
}

// Builds an option of `units` times 8 bytes whose length byte agrees with its real size, so a
// wrong size is tested without breaking the option walk. In the flags, 0x80 is the on-link bit and
// 0x40 the autonomous bit, so 0xC0 sets both.
Bytes PrefixOption(const char* prefix, std::uint8_t length, std::uint8_t flags, std::uint8_t units = 4) {
    Bytes o(8 * units, 0);
    o[0] = 3;
    o[1] = units;
    o[2] = length;
    o[3] = flags;
    const std::uint8_t lifetimes[8] = {0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40};  // 86400 and 14400 s
    std::memcpy(o.data() + 4, lifetimes, 8);
    // The prefix occupies bytes 16 to 31. An option of 3 units has 24 bytes and no room for it, so
    // it is left out there.
    if (o.size() >= 32) {
        Addr p = A(prefix);
        std::memcpy(o.data() + 16, p.data(), 16);
    }
    return o;
}

// Router advertisement body: hop limit, flags, lifetime 1800 s, reachable and
// retransmission times 0, options.
Bytes RaBody(const Bytes& options) {
    Bytes b = {64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), options.begin(), options.end());
    return b;
}

// What a neighbour-discovery frame the stack sent says.
struct Sent {
    Mac eth_destination{};
    Mac eth_source{};
    Addr source{};
    Addr destination{};
    std::uint8_t hop = 0;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint8_t flags = 0;
    Addr target{};
    std::size_t icmp_length = 0;
    int option_type = -1;
    Mac option_mac{};
};

// 58 bytes reach through the ICMPv6 type, code and checksum. The size test comes first so that the
// indexing after it stays inside the frame. Another ICMPv6 message would pass too, so callers
// still look at the type.
bool IsNd(const Bytes& f) { return f.size() >= 58 && f[12] == 0x86 && f[13] == 0xDD && f[14 + 6] == 58; }

Sent Parse(const Bytes& f) {
    Sent s;
    EXPECT_TRUE(IsNd(f));
    // The expectation above does not end the function, so a frame too short to read is turned away
    // here with an empty result.
    if (!IsNd(f)) return s;
    const std::uint8_t* ip = f.data() + 14;
    s.eth_destination = MacOf(f.data());
    s.eth_source = MacOf(f.data() + 6);
    std::memcpy(s.source.data(), ip + 8, 16);
    std::memcpy(s.destination.data(), ip + 24, 16);
    s.hop = ip[7];
    s.icmp_length = static_cast<std::size_t>(ip[4] << 8 | ip[5]);
    // The frame must end where the IPv6 payload ends, without padding. This also backs the
    // checksum check below, which reads as many bytes as the header claims.
    EXPECT_EQ(f.size(), 54 + s.icmp_length);
    EXPECT_EQ(ip[0], 0x60);
    EXPECT_EQ(Verify(f), 0) << "checksum";
    const std::uint8_t* icmp = ip + 40;
    s.type = icmp[0];
    s.code = icmp[1];
    // A router solicitation has its options at byte 8, behind 4 reserved bytes. Solicitations and
    // advertisements of neighbours put a 16-byte target in between, which moves them to 24.
    std::size_t options = 8;
    if (s.type == 135 || s.type == 136) {
        s.flags = icmp[4];
        std::memcpy(s.target.data(), icmp + 8, 16);
        options = 24;
    }
    // Reads the first option and expects it to be one unit long, the size of a MAC option. With 24
    // bytes of neighbour solicitation the condition fails, since 32 are needed, and option_type
    // stays -1.
    if (s.icmp_length >= options + 8) {
        EXPECT_EQ(icmp[options + 1], 1);
        s.option_type = icmp[options];
        s.option_mac = MacOf(icmp + options + 2);
    }
    return s;
}

// The marks of the data frames sent (not neighbour discovery), with their
// destination MACs.
struct Data {
    std::uint8_t mark;
    Mac to;
    bool operator==(const Data&) const = default;
};

class NdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the IP layer starts, so that StopIpLayer can compare against the pool as it
        // was without any of the layer's blocks.
        pool_start_ = nt::PoolOutstandingBlocks();
        StartIpLayer();
        if (HasFatalFailure()) return;
        nt::SetSystemTimeMs(kBase);
        ClearTrace();
    }
    void TearDown() override {
        // Tracing and simulated allocation failures are switched off first, so that a test that
        // ended early cannot disturb the shutdown.
        TRACE.store(0);
        nt::PoolFailNone();
        // Stopping discovery has to empty the shared lists by itself, which the next three checks
        // confirm while the interfaces still exist. Interfaces are deleted after that, and the IP
        // layer stops last.
        NET_IPV6::ND_STOP();
        EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 0);
        EXPECT_EQ(NET_IPV6::N_PREFIXES, 0);
        EXPECT_EQ(NET_IPV6::ROUTER, nullptr);
        for (NdDriver* d : drivers_) Dispose(d);
        drivers_.clear();
        StopIpLayer(true, pool_start_);
    }

    // An interface whose first IPv6 address is set as request 1033 sets it.
    NdDriver* Add(bool ethernet, const char* address = kOurAddress) {
        auto* d = new NdDriver(ethernet);
        Addr a = A(address);
        const std::uint8_t none[16] = {};
        // The address table counts from 1, so the first address is entry 1 and n_addresses_v6 is
        // also the index of the last one. The on-link route gets a 64-bit prefix and an all-zero
        // gateway.
        std::memcpy(d->addresses_v6[1].address, a.data(), 16);
        d->addresses_v6[1].on_link.INIT(a.data(), none, 64);
        d->n_addresses_v6 = 1;
        drivers_.push_back(d);
        return d;
    }
    // Its neighbours forgotten and every frame back in its pool.
    void Dispose(NdDriver* d) {
        // The neighbours go before the pool is counted, because a frame waiting for resolution
        // holds one of this interface's buffers until its entry is freed. The records must also be
        // gone before the object they point at is deleted.
        NET_IPV6::FREE_NEIGHBOR_CACHE_DRIVER(d);
        NET_IPV6::FREE_PREFIX_DRIVER(d);
        EXPECT_EQ(d->pool.nfree, kBuffers) << "frames left waiting";
        d->DONE();
        delete d;
    }
    // Lets a test remove an interface midway. It leaves drivers_ as well, otherwise TearDown would
    // dispose of it a second time.
    void Forget(NdDriver* d) {
        Dispose(d);
        drivers_.erase(std::find(drivers_.begin(), drivers_.end(), d));
    }

    // Sets the clock to an offset from kBase, not from the previous call. Timers do not run by
    // themselves: a test moves the clock and then calls ND_CHECK_TIMER.
    static void At(std::uint32_t ms) { nt::SetSystemTimeMs(kBase + ms); }

    // The send path's step for one datagram toward next hop `hop`: true when
    // it went out at once.
    bool Send(NdDriver* d, const Addr& hop, std::uint8_t mark) {
        PACKET* p = NET_IP::IP_Q.GET_FREE(0);
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        PutUdp6Frame(p, d->addresses_v6[1].address, hop.data(), mark);
        // False means the datagram did not go out: it either waits in the cache or was dropped for
        // want of memory. A waiting frame occupies one of the interface's own buffers, so p is
        // released here in both outcomes.
        const bool now = NET_IPV6::FIND_NEIGHBOR(d, p, hop.data());
        if (now) d->SENDV6(p);
        RELEASE(p);
        return now;
    }

    // Hands the message straight to neighbour discovery, on the calling thread, so its effects can
    // be checked on return. The handler does not take over the packet, which is released here.
    void Receive(NdDriver* d, const Msg& m) {
        Bytes f = Frame(m);
        PACKET* p = NET_IP::IP_Q.GET_FREE(0);
        ASSERT_NE(p, nullptr);
        std::memcpy(p->frame, f.data(), f.size());
        p->length = static_cast<std::uint16_t>(f.size());
        NET_IPV6::ND_PROCESS_PACKET(p, d);
        RELEASE(p);
    }

    // Neighbour solicitation from `source` for `target`, with a source MAC option.
    Msg Solicitation(const Addr& source, const Addr& target, std::optional<Mac> mac = kPeerMac) {
        Bytes options = mac ? MacOption(1, *mac) : Bytes{};
        return Msg{135, source, target, NdBody(0, target, options)};
    }
    // The sender announces its own address, so source and target are the same. The destination is
    // our unicast address, which matters because a solicited advertisement sent to a group is
    // refused.
    Msg Advertisement(const Addr& target, std::uint8_t flags, std::optional<Mac> mac = kPeerMac) {
        Bytes options = mac ? MacOption(2, *mac) : Bytes{};
        return Msg{136, target, A(kOurAddress), NdBody(flags, target, options)};
    }

    // Parsing checks length, version and checksum of the frames it returns, so a test that merely
    // counts them verifies their form as well.
    static std::vector<Sent> NdFrames(NdDriver* d, std::uint8_t type) {
        std::vector<Sent> out;
        for (const Bytes& f : d->frames)
            if (IsNd(f) && f[54] == type) out.push_back(Parse(f));
        return out;
    }
    // Picks frames with next header 17, UDP, in the order they were sent. Byte 54, the first
    // behind the IPv6 header, is where the mark is read back.
    static std::vector<Data> DataFrames(NdDriver* d) {
        std::vector<Data> out;
        for (const Bytes& f : d->frames)
            if (f.size() >= 55 && f[14 + 6] == 17) out.push_back({f[54], MacOf(f.data())});
        return out;
    }

    // The cache entry, found without moving the head.
    static NET_IPV6::NEIGHBOR* Entry(const Addr& address) {
        NET_IPV6::NEIGHBOR* e = NET_IPV6::NEIGHBORS;
        // The walk stops after N_NEIGHBORS entries, so it ends even if the last entry links back
        // to the first.
        for (int i = 0; e && i < NET_IPV6::N_NEIGHBORS; ++i, e = e->next)
            if (std::memcmp(e->address, address.data(), 16) == 0) return e;
        return nullptr;
    }

    std::vector<NdDriver*> drivers_;

private:
    std::int64_t pool_start_ = 0;
};

using NeighborCache = NdTest;
using Autoconfig = NdTest;

// These are bits of the first body byte of an advertisement. Solicited says it answers a request
// and so proves the neighbour reachable; override lets it replace a MAC already known.
constexpr std::uint8_t S = 0x40;  // solicited
constexpr std::uint8_t O = 0x20;  // override

TEST_F(NeighborCache, UnansweredNeighborIsSolicitedThreeMoreTimesThenDropped) {
    NdDriver* d = Add(true);
    const Addr peer = A(kPeer);
    At(0);
    EXPECT_FALSE(Send(d, peer, 1)) << "the frame waits";
    std::vector<Sent> ns = NdFrames(d, 135);
    ASSERT_EQ(ns.size(), 1u);
    // To the target's solicited-node group, with our MAC in a source option.
    EXPECT_EQ(ns[0].eth_destination, (Mac{0x33, 0x33, 0xFF, 0x65, 0x43, 0x21}));
    EXPECT_EQ(Text(ns[0].destination.data()), "ff02::1:ff65:4321");
    EXPECT_EQ(ns[0].source, A(kOurAddress));
    EXPECT_EQ(ns[0].eth_source, kOurMac);
    EXPECT_EQ(ns[0].hop, 255);
    EXPECT_EQ(ns[0].code, 0);
    EXPECT_EQ(ns[0].target, peer);
    EXPECT_EQ(ns[0].icmp_length, 32u);
    EXPECT_EQ(ns[0].option_type, 1);
    EXPECT_EQ(ns[0].option_mac, kOurMac);

    // A new deadline is counted from the pass that sent, not from the old deadline: the retry due
    // at 1000 leaves in the pass at 1100, so the next is due at 2100. The times sit on both sides
    // of each deadline to catch a timer that fires early or late.
    struct Pass {
        std::uint32_t at;
        std::size_t solicitations;  // sent so far
        bool cached;
    } passes[] = {
        {900, 1, true},    // the first retry is due at 1000
        {1100, 2, true},   // next due 2100
        {2000, 2, true},
        {2200, 3, true},   // next due 3200
        {3300, 4, true},   // the third retry; next due 4300
        {4200, 4, true},
        {4400, 4, false},  // no answer: dropped, its frame released
        {6000, 4, false},
    };
    for (const Pass& p : passes) {
        At(p.at);
        NET_IPV6::ND_CHECK_TIMER();
        EXPECT_EQ(NdFrames(d, 135).size(), p.solicitations) << "at " << p.at;
        EXPECT_EQ(Entry(peer) != nullptr, p.cached) << "at " << p.at;
    }
    EXPECT_TRUE(DataFrames(d).empty());
    // A full pool shows that dropping the entry also gave back the frame that was waiting on it.
    EXPECT_EQ(d->pool.nfree, kBuffers);
}

// A dial-up link has no link-layer addresses: a datagram goes at once, with
// no solicitation and no cache entry (its peer may not hear solicited-node
// groups at all). A solicitation there carries no address option (a peer
// refuses one).
TEST_F(NeighborCache, LinkWithoutAddressesSendsAtOnceAndSolicitsWithoutAnOption) {
    NdDriver* d = Add(false);
    const Addr peer = A(kPeer);
    At(0);
    EXPECT_TRUE(Send(d, peer, 1)) << "nothing to resolve";
    EXPECT_TRUE(Send(d, peer, 2));
    EXPECT_EQ(DataFrames(d), (std::vector<Data>{{1, kZeroMac}, {2, kZeroMac}}));
    EXPECT_TRUE(NdFrames(d, 135).empty());
    EXPECT_EQ(Entry(peer), nullptr);
    EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 0);
    At(5000);
    NET_IPV6::ND_CHECK_TIMER();
    EXPECT_TRUE(NdFrames(d, 135).empty()) << "no retries either";

    // The send path makes no entry on such a link, so one is added by hand to reach the
    // solicitation code. Its 24 bytes are the fixed part with nothing behind it.
    NET_IPV6::SOLICIT(true, NET_IPV6::FIND_AND_ADD_NEIGHBOR(peer.data(), d, NET_IPV6::ND_INCOMPLETE));
    std::vector<Sent> ns = NdFrames(d, 135);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].icmp_length, 24u);
    EXPECT_EQ(ns[0].option_type, -1);
}

TEST_F(NeighborCache, SolicitedAdvertisementReleasesWaitingFramesAndGoesStaleAfter30s) {
    NdDriver* d = Add(true);
    const Addr peer = A(kPeer);
    At(0);
    EXPECT_FALSE(Send(d, peer, 1));
    EXPECT_FALSE(Send(d, peer, 2));
    EXPECT_EQ(NdFrames(d, 135).size(), 2u) << "every waiting frame solicits";
    At(100);
    Receive(d, Advertisement(peer, S | O));
    // The waiting frames leave in the order they were queued, now addressed to the MAC just
    // learned.
    EXPECT_EQ(DataFrames(d), (std::vector<Data>{{1, kPeerMac}, {2, kPeerMac}}));
    ASSERT_NE(Entry(peer), nullptr);
    EXPECT_EQ(Entry(peer)->state, NET_IPV6::ND_REACHABLE);

    EXPECT_TRUE(Send(d, peer, 3));
    // Reachable since 100, the entry expires at 30100. This pass at 29900 is just before that and
    // the one at 30300 just after. The clock passes the 32-bit wrap near 15000, so the comparison
    // must hold across it.
    At(100 + 29800);
    NET_IPV6::ND_CHECK_TIMER();
    EXPECT_EQ(Entry(peer)->state, NET_IPV6::ND_REACHABLE);
    At(100 + 30200);
    NET_IPV6::ND_CHECK_TIMER();
    EXPECT_EQ(Entry(peer)->state, NET_IPV6::ND_STALE);
    // Stale is used as it is, and stays stale: no delay, no probe.
    EXPECT_TRUE(Send(d, peer, 4));
    // Passes at 31000, 34000, 37000 and 40000 give a delay or probe timer time to show itself if
    // sending had started one. The solicitation count stays at the two from the beginning.
    for (std::uint32_t t = 31000; t <= 40000; t += 3000) {
        At(t);
        NET_IPV6::ND_CHECK_TIMER();
    }
    EXPECT_EQ(Entry(peer)->state, NET_IPV6::ND_STALE);
    EXPECT_EQ(NdFrames(d, 135).size(), 2u);
    EXPECT_EQ(DataFrames(d), (std::vector<Data>{{1, kPeerMac}, {2, kPeerMac}, {3, kPeerMac}, {4, kPeerMac}}));
}

TEST_F(NeighborCache, AdvertisementTable) {
    // How the entry stands before the advertisement under test: absent, waiting for a MAC, or
    // already holding kPeerMac as stale or reachable.
    enum Before { kUnknown, kIncomplete, kStaleAt, kReachableAt };
    struct Case {
        const char* what;
        bool ethernet;
        Before before;
        std::uint8_t flags;
        std::optional<Mac> option;
        bool cached;
        std::uint8_t state;
        Mac mac;
        std::size_t released;  // waiting frames that went out, to `mac`
        // Runs on the finished Msg before Frame builds it, to spoil one field of an otherwise good
        // advertisement. When null, the message goes as it is.
        void (*mangle)(Msg&) = nullptr;
    };
    // The hardest rows are those with a second MAC. A reachable entry hearing kOtherMac without
    // override keeps kPeerMac but turns stale; a stale one hearing it with the solicited bit keeps
    // kPeerMac and turns reachable. In the length rows the real payload is 32 bytes with the
    // option at 24: a claim of 30 cuts the option, and 40 exceeds the frame.
    const Case cases[] = {
        {"unsolicited, unknown target", true, kUnknown, O, kPeerMac, false, 0, kZeroMac, 0},
        {"solicited, unknown target", true, kUnknown, S | O, kPeerMac, false, 0, kZeroMac, 0},
        {"solicited answer", true, kIncomplete, S | O, kPeerMac, true, NET_IPV6::ND_REACHABLE, kPeerMac, 1},
        {"unsolicited answer", true, kIncomplete, O, kPeerMac, true, NET_IPV6::ND_STALE, kPeerMac, 1},
        {"no target option on Ethernet", true, kIncomplete, S, std::nullopt, true, NET_IPV6::ND_INCOMPLETE,
         kZeroMac, 0},
        {"no target option, link without ARP", false, kIncomplete, S, std::nullopt, true,
         NET_IPV6::ND_REACHABLE, kZeroMac, 0},
        {"group MAC on Ethernet", true, kIncomplete, S | O, kGroupMac, true, NET_IPV6::ND_INCOMPLETE, kZeroMac, 0},
        {"override, new MAC", true, kStaleAt, O, kOtherMac, true, NET_IPV6::ND_STALE, kOtherMac, 0},
        {"no override keeps the MAC", true, kReachableAt, 0, kOtherMac, true, NET_IPV6::ND_STALE, kPeerMac, 0},
        {"solicited, no override", true, kStaleAt, S, kOtherMac, true, NET_IPV6::ND_REACHABLE, kPeerMac, 0},
        {"spoofed hop limit", true, kIncomplete, S | O, kPeerMac, true, NET_IPV6::ND_INCOMPLETE, kZeroMac, 0,
         [](Msg& m) { m.hop = 64; }},
        {"code 1", true, kIncomplete, S | O, kPeerMac, true, NET_IPV6::ND_INCOMPLETE, kZeroMac, 0,
         [](Msg& m) { m.code = 1; }},
        {"solicited, to a group", true, kIncomplete, S | O, kPeerMac, true, NET_IPV6::ND_INCOMPLETE, kZeroMac, 0,
         [](Msg& m) { m.destination = A("ff02::1"); }},
        {"zero-length option ends the walk", true, kIncomplete, S | O, std::nullopt, true, NET_IPV6::ND_INCOMPLETE,
         kZeroMac, 0, [](Msg& m) { m.body = Join({m.body, {14, 0, 0, 0, 0, 0, 0, 0}, MacOption(2, kPeerMac)}); }},
        {"payload ends inside the option", true, kIncomplete, S | O, kPeerMac, true, NET_IPV6::ND_INCOMPLETE,
         kZeroMac, 0, [](Msg& m) { m.payload_length = 30; }},
        {"frame shorter than the payload", true, kIncomplete, S | O, kPeerMac, true, NET_IPV6::ND_INCOMPLETE,
         kZeroMac, 0, [](Msg& m) { m.payload_length = 40; }},
    };
    const Addr peer = A(kPeer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdDriver* d = Add(c.ethernet);
        At(0);
        if (c.before != kUnknown && c.ethernet) {
            EXPECT_FALSE(Send(d, peer, 7));
        } else if (c.before != kUnknown) {
            // Nothing waits on a link without ARP: the entry alone.
            ASSERT_NE(NET_IPV6::FIND_AND_ADD_NEIGHBOR(peer.data(), d, NET_IPV6::ND_INCOMPLETE), nullptr);
        }
        // A first advertisement brings the entry to its starting state: unsolicited makes it
        // stale, solicited makes it reachable. It also releases frame 7, so nothing is waiting
        // when the real case begins.
        if (c.before == kStaleAt || c.before == kReachableAt)
            Receive(d, Advertisement(peer, c.before == kReachableAt ? (S | O) : O, kPeerMac));
        // Forgets the solicitation and any data frame sent during preparation, so the checks below
        // see just what the tested advertisement caused.
        d->frames.clear();
        Msg m = Advertisement(peer, c.flags, c.option);
        if (c.mangle) c.mangle(m);
        Receive(d, m);
        NET_IPV6::NEIGHBOR* e = Entry(peer);
        ASSERT_EQ(e != nullptr, c.cached);
        if (e) {
            EXPECT_EQ(e->state, c.state);
            EXPECT_EQ(MacOf(e->mac), c.mac);
        }
        // For a count of 0 the list is empty, so the comparison also proves that no frame slipped
        // out after a refused advertisement.
        std::vector<Data> expected(c.released, Data{7, c.mac});
        EXPECT_EQ(DataFrames(d), expected);
        EXPECT_TRUE(NdFrames(d, 136).empty()) << "an advertisement is not answered";
        // A fresh interface and an empty cache for the next row. If an ASSERT leaves the loop
        // early, TearDown disposes of the interface instead.
        Forget(d);
    }
}

TEST_F(NeighborCache, SolicitationTable) {
    // The kind of advertisement expected back: none, one to the asker's own address, or one to
    // ff02::1 when the asker has no address yet.
    enum Answer { kNone, kToSource, kToAllNodes };
    struct Case {
        const char* what;
        bool ethernet;
        const char* source;
        const char* target;
        std::optional<Mac> option;
        bool cached;
        Mac learned;
        Answer answer;
        Mac answer_mac;  // destination MAC of the answer
        void (*mangle)(Msg&) = nullptr;
    };
    // Learning and answering are separate. A question about another host teaches us the asker's
    // MAC but draws no answer; one without a usable MAC option on Ethernet is answered to the
    // frame's source MAC but leaves no entry. The rows that expect this use kOtherMac as the
    // Ethernet source to tell the two origins apart. The short row has 4 + 12 = 16 bytes, less
    // than the 24 a solicitation needs.
    const Case cases[] = {
        {"new node asks for our address", true, kPeer, kOurAddress, kPeerMac, true, kPeerMac, kToSource, kPeerMac},
        {"duplicate-address probe from ::", true, "::", kOurAddress, std::nullopt, false, kZeroMac, kToAllNodes,
         {0x33, 0x33, 0, 0, 0, 1}},
        {"no source option on Ethernet", true, kPeer, kOurAddress, std::nullopt, false, kZeroMac, kToSource,
         kOtherMac, [](Msg& m) { m.eth_source = kOtherMac; }},
        {"no source option, link without ARP", false, kPeer, kOurAddress, std::nullopt, true, kZeroMac,
         kToSource, kZeroMac},
        {"for another host's address", true, kPeer, "2001:db8:1::77", kPeerMac, true, kPeerMac, kNone, kZeroMac},
        {"group MAC in the option", true, kPeer, kOurAddress, kGroupMac, false, kZeroMac, kToSource, kOtherMac,
         [](Msg& m) { m.eth_source = kOtherMac; }},
        {"zero-length option ends the walk", true, kPeer, kOurAddress, std::nullopt, false, kZeroMac, kToSource,
         kPeerMac, [](Msg& m) { m.body = Join({m.body, {1, 0, 0, 0, 0, 0, 0, 0}, MacOption(1, kPeerMac)}); }},
        {"spoofed hop limit", true, kPeer, kOurAddress, kPeerMac, false, kZeroMac, kNone, kZeroMac,
         [](Msg& m) { m.hop = 254; }},
        {"multicast target", true, kPeer, "ff02::1", kPeerMac, false, kZeroMac, kNone, kZeroMac},
        {"shorter than a solicitation", true, kPeer, kOurAddress, std::nullopt, false, kZeroMac, kNone, kZeroMac,
         [](Msg& m) { m.body.resize(12); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdDriver* d = Add(c.ethernet);
        const Addr source = A(c.source);
        Msg m = Solicitation(source, A(c.target), c.option);
        // The solicited-node group of kOurAddress, whose low 24 bits are 00:0002. It is set before
        // mangle so that a case could still replace it.
        m.destination = A("ff02::1:ff00:2");
        if (c.mangle) c.mangle(m);
        Receive(d, m);
        NET_IPV6::NEIGHBOR* e = Entry(source);
        ASSERT_EQ(e != nullptr, c.cached);
        EXPECT_EQ(NET_IPV6::N_NEIGHBORS, c.cached ? 1 : 0);
        if (e) {
            EXPECT_EQ(e->state, NET_IPV6::ND_STALE);
            EXPECT_EQ(MacOf(e->mac), c.learned);
        }
        std::vector<Sent> na = NdFrames(d, 136);
        // Fatal on a mismatch, because the checks below index na[0].
        ASSERT_EQ(na.size(), c.answer == kNone ? 0u : 1u);
        if (c.answer != kNone) {
            EXPECT_EQ(na[0].eth_destination, c.answer_mac);
            EXPECT_EQ(na[0].destination, c.answer == kToSource ? source : A("ff02::1"));
            // The whole flag byte is compared, so this also requires the router and override bits
            // to be clear in our answers.
            EXPECT_EQ(na[0].flags, c.answer == kToSource ? S : 0) << "solicited only toward a unicast asker";
            EXPECT_EQ(na[0].target, A(kOurAddress));
            EXPECT_EQ(na[0].source, A(kOurAddress));
            EXPECT_EQ(na[0].hop, 255);
            // A link without link-layer addresses has none to put in an option.
            EXPECT_EQ(na[0].icmp_length, c.ethernet ? 32u : 24u);
            EXPECT_EQ(na[0].option_type, c.ethernet ? 2 : -1);
            if (c.ethernet) {
                EXPECT_EQ(na[0].option_mac, kOurMac);
            }
        }
        Forget(d);
    }
}

TEST_F(NeighborCache, BothEndsResolvingEachOtherAtOnce) {
    NdDriver* d = Add(true);
    const Addr peer = A(kPeer);
    // Switched on before the first send, so the line about creating the neighbour is captured.
    // TearDown switches it off again.
    TRACE.store(TRACE_IPV6);
    At(0);
    EXPECT_FALSE(Send(d, peer, 1));
    // The peer is resolving us at the same moment: its solicitation gives us
    // its MAC, which ends our wait.
    Receive(d, Solicitation(peer, A(kOurAddress)));
    EXPECT_EQ(DataFrames(d), (std::vector<Data>{{1, kPeerMac}}));
    ASSERT_NE(Entry(peer), nullptr);
    EXPECT_EQ(Entry(peer)->state, NET_IPV6::ND_STALE);
    std::vector<Sent> na = NdFrames(d, 136);
    ASSERT_EQ(na.size(), 1u);
    EXPECT_EQ(na[0].eth_destination, kPeerMac);
    // Its answer to our solicitation then makes it reachable; no more retries.
    Receive(d, Advertisement(peer, S | O));
    EXPECT_EQ(Entry(peer)->state, NET_IPV6::ND_REACHABLE);
    // The times at which an unanswered entry would be retried three times and then dropped. The
    // solicitation count staying at 1 shows the retry timer was replaced.
    for (std::uint32_t t : {1100u, 2200u, 3300u, 4400u}) {
        At(t);
        NET_IPV6::ND_CHECK_TIMER();
    }
    EXPECT_EQ(NdFrames(d, 135).size(), 1u);
    EXPECT_TRUE(Send(d, peer, 2));
    EXPECT_EQ(DataFrames(d), (std::vector<Data>{{1, kPeerMac}, {2, kPeerMac}}));
    const std::vector<std::string> expected = {
        "create neighbor 2001:DB8:1::9:8765:4321",
        "sending neighbor solicit 2001:DB8:1::9:8765:4321",
        "receive neighbor solicit 2001:DB8:1::2",
        "sending neighbor advertise 2001:DB8:1::2",
        "receive neighbor advertise 2001:DB8:1::9:8765:4321",
    };
    std::vector<std::string> lines = TraceLines();
    // Looks for the lines one by one, so neither their order nor extra lines between them matter.
    for (const std::string& line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST_F(NeighborCache, DelayGoesToProbeWhichSolicitsUnicastWithoutLimit) {
    NdDriver* d = Add(true);
    const Addr peer = A(kPeer);
    At(0);
    // Asking for an address that is not ours fills the entry with the peer's MAC without drawing
    // an answer from us.
    Receive(d, Solicitation(peer, A("2001:db8:1::77")));
    NET_IPV6::NEIGHBOR* e = Entry(peer);
    ASSERT_NE(e, nullptr);
    // Set by hand because sending to a stale neighbour does not lead to this state. The pointer e
    // is used through the passes below, so the entry must stay in the cache.
    e->state = NET_IPV6::ND_DELAY;
    e->timer = VXD_SEM::FUTURE(500);
    At(200);
    NET_IPV6::ND_CHECK_TIMER();
    EXPECT_EQ(e->state, NET_IPV6::ND_DELAY);
    // The pass that finds the delay expired just changes the state. The first probe is left to the
    // next pass, at 800.
    At(700);
    NET_IPV6::ND_CHECK_TIMER();
    EXPECT_EQ(e->state, NET_IPV6::ND_PROBE);
    EXPECT_TRUE(NdFrames(d, 135).empty());
    // Each pass after the deadline: one unicast solicitation, 1000 ms apart, on and on.
    std::uint32_t t = 800;
    // A probe sent at 800 makes the next due at 1800: the pass at 1300 sends nothing and the one
    // at 1900 does. Six rounds go well past the three retries after which an unresolved entry is
    // dropped.
    for (int i = 1; i <= 6; ++i, t += 1100) {
        At(t);
        NET_IPV6::ND_CHECK_TIMER();
        At(t + 500);
        NET_IPV6::ND_CHECK_TIMER();
        std::vector<Sent> ns = NdFrames(d, 135);
        ASSERT_EQ(ns.size(), static_cast<std::size_t>(i));
        EXPECT_EQ(ns.back().eth_destination, kPeerMac);
        EXPECT_EQ(ns.back().destination, peer);
        EXPECT_EQ(ns.back().target, peer);
    }
    EXPECT_EQ(e->state, NET_IPV6::ND_PROBE);
    Receive(d, Advertisement(peer, S));
    EXPECT_EQ(e->state, NET_IPV6::ND_REACHABLE);
}

TEST_F(NeighborCache, FullCacheReusesTheLastEntryAndNoMemoryDropsTheFrame) {
    NdDriver* d = Add(true);
    // No entry and no memory: the frame has nowhere to wait.
    nt::PoolFailAfter(0, 1);
    EXPECT_FALSE(Send(d, A(kPeer), 1));
    nt::PoolFailNone();
    EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 0);
    EXPECT_EQ(d->pool.nfree, kBuffers);

    // Puts i into the last two bytes, so 256 and 257 become 1:0 and 1:1 without clashing with the
    // lower numbers.
    auto address = [](int i) {
        Addr a = A("2001:db8:7::");
        a[14] = static_cast<std::uint8_t>(i >> 8);
        a[15] = static_cast<std::uint8_t>(i);
        return a;
    };
    // The target is not our address, so these messages fill the cache without producing answers.
    // They leave no frame waiting either, and the pool stays full until the send below.
    for (int i = 1; i <= 255; ++i) Receive(d, Solicitation(address(i), A("2001:db8:1::ffff")));
    EXPECT_FALSE(Send(d, address(256), 2));  // the 256th waits with a frame, last in walk order
    EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 256);
    EXPECT_EQ(d->pool.nfree, kBuffers - 1);
    Receive(d, Solicitation(address(257), A("2001:db8:1::ffff")));
    EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 256);
    EXPECT_EQ(Entry(address(256)), nullptr) << "the 257th took over the last entry";
    ASSERT_NE(Entry(address(257)), nullptr);
    EXPECT_EQ(MacOf(Entry(address(257))->mac), kPeerMac);
    EXPECT_NE(Entry(address(1)), nullptr);
    EXPECT_EQ(d->pool.nfree, kBuffers) << "its waiting frame was released";
    // Memory short with room in the cache: the last entry is taken over too.
    NET_IPV6::DROP_NEIGHBOR(Entry(address(2)));
    nt::PoolFailAfter(0, 1);
    EXPECT_FALSE(Send(d, address(300), 3));
    nt::PoolFailNone();
    EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 255);
    EXPECT_NE(Entry(address(300)), nullptr);
}

TEST_F(NeighborCache, ForgettingAnInterfaceTakesItsNeighborsPrefixesAndRouter) {
    NdDriver* a = Add(true);
    NdDriver* b = Add(true, "2001:db8:2::2");
    EXPECT_FALSE(Send(a, A(kPeer), 1));
    EXPECT_FALSE(Send(b, A("2001:db8:2::9"), 2));
    // Neither interface has autoconfig set, so the advertisements record a prefix and perhaps a
    // router but form no addresses.
    Receive(a, Msg{134, A("fe80::1"), A("ff02::1"), RaBody(PrefixOption("2001:db8:5::", 64, 0xC0))});
    Receive(b, Msg{134, A("fe80::2"), A("ff02::1"), RaBody(PrefixOption("2001:db8:6::", 64, 0xC0))});
    ASSERT_NE(NET_IPV6::ROUTER, nullptr);
    EXPECT_EQ(NET_IPV6::ROUTER->drvr, a) << "the first router heard";
    EXPECT_EQ(NET_IPV6::N_PREFIXES, 2);

    Forget(a);  // checks that a's waiting frame went back to its pool
    EXPECT_EQ(Entry(A(kPeer)), nullptr);
    EXPECT_NE(Entry(A("2001:db8:2::9")), nullptr);
    EXPECT_EQ(NET_IPV6::N_PREFIXES, 1);
    EXPECT_EQ(NET_IPV6::ROUTER, nullptr) << "no record may point at a deleted interface";
    Driver* via = nullptr;
    std::uint8_t hop[16];
    EXPECT_FALSE(NET_IPV6::LEARNED_ROUTE(A("2001:db8:5::1").data(), via, hop));
    // The prefix heard on b keeps its own router, fe80::2, although the default router is gone.
    // The two are recorded separately.
    ASSERT_TRUE(NET_IPV6::LEARNED_ROUTE(A("2001:db8:6::1").data(), via, hop));
    EXPECT_EQ(via, b);
    EXPECT_EQ(Text(hop), "fe80::2");
    // Losing a's router does not promote the one already heard on b. There is no default route
    // until another advertisement arrives.
    EXPECT_FALSE(NET_IPV6::DEFAULT_ROUTER(via, hop));
    // The next advertisement heard records a router again.
    Receive(b, Msg{134, A("fe80::2"), A("ff02::1"), RaBody({})});
    ASSERT_TRUE(NET_IPV6::DEFAULT_ROUTER(via, hop));
    EXPECT_EQ(via, b);
}

TEST_F(Autoconfig, StartFormsTheLinkLocalAddressAndSolicitsARouter) {
    NdDriver* d = Add(true);
    // Together with the address from Add this gives the table old contents, so a count of 1 below
    // shows a restart and not an append.
    d->n_addresses_v6 = 2;  // whatever was there is forgotten
    d->autoconfig = 1;
    TRACE.store(TRACE_IPV6);
    NET_IPV6::AUTO_CONFIG_DRVR(d);
    ASSERT_EQ(d->n_addresses_v6, 1);
    EXPECT_EQ(Text(d->addresses_v6[1].address), kOurLinkLocal);
    EXPECT_EQ(d->addresses_v6[1].on_link.prefix_length, 64);
    // The flag that lets the next router advertisement form addresses. The first one accepted
    // clears it.
    EXPECT_EQ(d->awaiting_ra, 1);
    ASSERT_EQ(d->frames.size(), 1u);
    Sent rs = Parse(d->frames[0]);
    EXPECT_EQ(rs.type, 133);
    EXPECT_EQ(rs.code, 0);
    EXPECT_EQ(rs.eth_destination, (Mac{0x33, 0x33, 0, 0, 0, 2}));
    EXPECT_EQ(Text(rs.destination.data()), "ff02::2");
    EXPECT_EQ(Text(rs.source.data()), kOurLinkLocal);
    EXPECT_EQ(rs.hop, 255);
    // 8 bytes of fixed part plus one MAC option of 8. The source option is allowed because the
    // link-local address is already in use as the source.
    EXPECT_EQ(rs.icmp_length, 16u);
    EXPECT_EQ(rs.option_type, 1);
    EXPECT_EQ(rs.option_mac, kOurMac);
    std::vector<std::string> lines = TraceLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sending router solicit FF02::2"), lines.end());
}

TEST_F(Autoconfig, RouterAdvertisementTable) {
    struct Case {
        const char* what;
        Bytes options;
        std::vector<const char*> formed;
        std::int32_t prefixes;
        bool router;
        void (*mangle)(Msg&) = nullptr;
        bool autoconfig = true;
    };
    // The prefix 2001:db8:1:0 followed by the interface identifier. inet_ntop does not shorten a
    // single zero group to ::, so the 0 is spelled out.
    const char* k64 = "2001:db8:1:0:2a0:24ff:fe1b:2c3d";
    // Two kinds of refusal: a bad prefix option is skipped or ends the walk, yet the router is
    // still recorded, while a wrong hop limit, code or source discards the advertisement whole. An
    // address needs the autonomous bit, exactly 64 bits and a prefix other than link-local. In the
    // truncated row 40 of 48 bytes are claimed, which cuts the 32-byte option.
    const Case cases[] = {
        {"/64 with the autonomous bit", PrefixOption("2001:db8:1::", 64, 0xC0), {k64}, 1, true},
        {"/48 is recorded only", PrefixOption("2001:db8:2::", 48, 0xC0), {}, 1, true},
        {"/64 and /48", Join({PrefixOption("2001:db8:2::", 48, 0xC0), PrefixOption("2001:db8:1::", 64, 0xC0)}),
         {k64}, 2, true},
        {"/64 without the autonomous bit", PrefixOption("2001:db8:1::", 64, 0x80), {}, 1, true},
        {"/64 twice forms one address",
         Join({PrefixOption("2001:db8:1::", 64, 0xC0), PrefixOption("2001:db8:1::", 64, 0xC0)}), {k64}, 1, true},
        {"link-local prefix", PrefixOption("fe80::", 64, 0xC0), {}, 1, true},
        {"prefix length 129", PrefixOption("2001:db8:1::", 129, 0xC0), {}, 0, true},
        {"prefix option of length 3", PrefixOption("2001:db8:1::", 64, 0xC0, 3), {}, 0, true},
        {"prefix option of length 5", PrefixOption("2001:db8:1::", 64, 0xC0, 5), {}, 0, true},
        {"zero-length option ends the walk",
         Join({{1, 0, 0, 0, 0, 0, 0, 0}, PrefixOption("2001:db8:1::", 64, 0xC0)}), {}, 0, true},
        {"payload ends inside the prefix option", PrefixOption("2001:db8:1::", 64, 0xC0), {}, 0, true,
         [](Msg& m) { m.payload_length = 16 + 24; }},
        {"options after an MTU and an address", Join({MacOption(1, kPeerMac), {5, 1, 0, 0, 0, 0, 0x05, 0xDC},
         {200, 1, 0, 0, 0, 0, 0, 0}, PrefixOption("2001:db8:1::", 64, 0xC0)}), {k64}, 1, true},
        {"spoofed hop limit", PrefixOption("2001:db8:1::", 64, 0xC0), {}, 0, false, [](Msg& m) { m.hop = 64; }},
        {"code 1", PrefixOption("2001:db8:1::", 64, 0xC0), {}, 0, false, [](Msg& m) { m.code = 1; }},
        {"from a global source", PrefixOption("2001:db8:1::", 64, 0xC0), {}, 0, false,
         [](Msg& m) { m.source = A("2001:db8:1::1"); }},
        {"autoconfiguration off", PrefixOption("2001:db8:1::", 64, 0xC0), {}, 1, true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdDriver* d = Add(true);
        d->autoconfig = c.autoconfig ? 1 : 0;
        if (c.autoconfig) NET_IPV6::AUTO_CONFIG_DRVR(d);
        // This is 1 either way: the link-local address after autoconfiguration, or the one from
        // Add without it. Counting from here leaves it out of the comparison.
        const std::int32_t before = d->n_addresses_v6;
        Msg m{134, A("fe80::1"), A("ff02::1"), RaBody(c.options)};
        if (c.mangle) c.mangle(m);
        Receive(d, m);
        ASSERT_EQ(d->n_addresses_v6 - before, static_cast<std::int32_t>(c.formed.size()));
        for (std::size_t i = 0; i < c.formed.size(); ++i) {
            // New addresses are appended to a table that counts from 1, so with one address
            // before, the first one formed is entry 2.
            const ADDRESS_ENTRY_V6& e = d->addresses_v6[before + 1 + static_cast<std::int32_t>(i)];
            EXPECT_EQ(Text(e.address), c.formed[i]);
            EXPECT_EQ(e.on_link.prefix_length, 64);
            // An empty gateway marks the prefix as directly on the link, although the
            // advertisement came from a router.
            EXPECT_EQ(Text(e.on_link.gateway), "::");
        }
        EXPECT_EQ(NET_IPV6::N_PREFIXES, c.prefixes);
        EXPECT_EQ(NET_IPV6::ROUTER != nullptr, c.router);
        if (c.router) {
            Driver* via = nullptr;
            std::uint8_t hop[16];
            ASSERT_TRUE(NET_IPV6::DEFAULT_ROUTER(via, hop));
            EXPECT_EQ(via, d);
            // The next hop is the source address of the advertisement, which is why a link-local
            // source is demanded.
            EXPECT_EQ(Text(hop), "fe80::1");
        }
        Forget(d);
    }
}

TEST_F(Autoconfig, OnlyTheFirstAdvertisementFormsAddressesAndPrefixesRouteThroughTheirRouter) {
    NdDriver* d = Add(true);
    d->autoconfig = 1;
    NET_IPV6::AUTO_CONFIG_DRVR(d);
    // Tracing starts after autoconfiguration, so the lines below come from the advertisement
    // alone.
    TRACE.store(TRACE_IPV6);
    ClearTrace();
    Receive(d, Msg{134, A("fe80::1"), A("ff02::1"),
                   RaBody(Join({MacOption(1, kPeerMac), PrefixOption("2001:db8:1::", 64, 0xC0)}))});
    // The link-local address and the one formed from the /64.
    EXPECT_EQ(d->n_addresses_v6, 2);
    EXPECT_EQ(d->awaiting_ra, 0);
    std::vector<std::string> lines = TraceLines();
    const std::vector<std::string> expected = {
        "receive router advertise : flags=00 lifetime=1800 reachabletime=0 retranstimer=0",
        "opt=1 len=1 eth=02:00:5E:00:53:01",
        "opt=3 len=4 prefix=2001:DB8:1::/64 flags=C0 valid lifetime=86400 preferred lifetime=14400",
    };
    for (const std::string& line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

    // A second router: its new /64 is recorded but forms no address; the
    // known prefix keeps the router that first advertised it.
    Receive(d, Msg{134, A("fe80::2"), A("ff02::1"),
                   RaBody(Join({PrefixOption("2001:db8:3::", 64, 0xC0), PrefixOption("2001:db8:1::", 64, 0xC0)}))});
    EXPECT_EQ(d->n_addresses_v6, 2);
    EXPECT_EQ(NET_IPV6::N_PREFIXES, 2);
    Driver* via = nullptr;
    std::uint8_t hop[16];
    // An address inside a learned prefix goes to the router recorded with that prefix, even though
    // the default router is a different one.
    ASSERT_TRUE(NET_IPV6::LEARNED_ROUTE(A("2001:db8:3::5").data(), via, hop));
    EXPECT_EQ(via, d);
    EXPECT_EQ(Text(hop), "fe80::2");
    ASSERT_TRUE(NET_IPV6::LEARNED_ROUTE(A("2001:db8:1::5").data(), via, hop));
    EXPECT_EQ(Text(hop), "fe80::1");
    // No advertised prefix covers this address. The lookup reports that and does not fall back to
    // the default router, which has its own call.
    EXPECT_FALSE(NET_IPV6::LEARNED_ROUTE(A("2001:db8:4::5").data(), via, hop));
    ASSERT_TRUE(NET_IPV6::DEFAULT_ROUTER(via, hop));
    EXPECT_EQ(Text(hop), "fe80::1") << "the first router heard stays";
}

}  // namespace
}  // namespace quenlo_test
