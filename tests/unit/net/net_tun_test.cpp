// The tunnel interface in-process, over the IPv4 and IPv6 layers:
// encapsulation and decapsulation byte for byte in every mode, IPv6 output
// into a tunnel without neighbour discovery, ICMPv6 and ICMP echoes answered
// through the tunnel they came by, the slot unwrapped datagrams are taken up
// under, frames and configurations a tunnel must refuse, broadcast and
// multicast output past a tunnel of the other version, and the tunnel
// requests of the dispatcher.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "driver/net/net_tun.h"
#include "driver/transport/socks.h"
#include "tests/unit/driver_fixture.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

std::uint16_t Word(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

const std::uint8_t kV6Source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::uint8_t kV6Destination[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// An IPv6 packet (UDP next header, the payload a pattern) in an Ethernet II
// frame of ethertype 0x86DD; `slack` bytes follow the packet in the frame.
Bytes V6Frame(std::size_t payload, std::size_t slack = 0, std::uint8_t seed = 3) {
    Bytes f(14 + 40 + payload + slack, 0xEE);
    std::memset(f.data(), 0, 12);
    f[12] = 0x86;
    f[13] = 0xDD;
    std::uint8_t* h = f.data() + 14;
    h[0] = 0x60;
    h[1] = h[2] = h[3] = 0;
    IPV4::Put16(h + 4, static_cast<std::uint16_t>(payload));
    h[6] = 17;
    h[7] = 64;
    std::memcpy(h + 8, kV6Source, 16);
    std::memcpy(h + 24, kV6Destination, 16);
    Bytes data = Pattern(payload, seed);
    std::copy(data.begin(), data.end(), f.begin() + 54);
    return f;
}

Bytes Inner(const Bytes& frame, std::size_t length) {
    return Bytes(frame.begin() + 14, frame.begin() + 14 + static_cast<std::ptrdiff_t>(length));
}

// An ICMP echo message (type 8 request or 0 reply) with its checksum.
Bytes Echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& data) {
    Bytes m = {type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    m.insert(m.end(), data.begin(), data.end());
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, m.data(), m.size());
    std::memcpy(m.data() + 2, &c, 2);
    return m;
}

// What the engine pass handed the IPv6 input, which then runs as it is.
struct V6Input {
    Bytes frame;
    std::int32_t interface;
    bool from_wire;
};
std::vector<V6Input>& V6Inputs() {
    static std::vector<V6Input> v;
    return v;
}
void V6Recorder(PACKET*& packet, std::int32_t interface, bool from_wire) {
    V6Inputs().push_back({Bytes(packet->frame, packet->frame + packet->length), interface, from_wire});
    NET_IPV6::IP_PROCESS_V6(packet, interface, from_wire);
}

// The IPv6 datagram (header on) of an Ethernet frame.
Bytes Ip6Of(const Bytes& frame) { return Bytes(frame.begin() + 14, frame.end()); }

// An ICMPv6 echo request (128) or reply (129) from src to dst, checksum set.
Bytes Echo6(std::uint8_t type, const Addr6& src, const Addr6& dst, std::uint16_t id, std::uint16_t seq,
            const Bytes& data, std::uint8_t hop = 64) {
    Bytes m = {type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    m.insert(m.end(), data.begin(), data.end());
    Bytes f = Datagram6(src, dst, 58, m, hop);
    FixIcmp6(f);
    return f;
}

// A tunnel that counts how often its SEND_RAW is entered.
class CountingTunnel : public TunnelDriver {
public:
    using TunnelDriver::TunnelDriver;
    bool SEND_RAW(PACKET*& packet) override {
        ++entries;
        return TunnelDriver::SEND_RAW(packet);
    }
    int entries = 0;
};

// An adapter in slot 1 (192.0.2.2/24 and 2001:db8:1::2/64, the default
// interface, its IPv6 neighbour 2001:db8:1::1 known) and a tunnel in slot 2
// (inner networks 203.0.113.0/24 and 2001:db8:6::/64) from 192.0.2.2 to
// 192.0.2.1, over the IPv4 and IPv6 layers.
class Tunnel : public Ip6Stack {
protected:
    void SetUp() override {
        Ip6Stack::SetUp();
        if (HasFatalFailure()) return;
        rip_ = NET_IP::RIP_ENABLED;
        NET_IP::RIP_ENABLED = 0;  // the pass below runs for the tunnel's datagrams only
        V6Inputs().clear();
        ASSERT_NE(NET_IP::IP_PROCESS_V6, nullptr) << "the IPv6 start installs its input";
        NET_IP::IP_PROCESS_V6 = V6Recorder;
        ASSERT_EQ(NET_IP::FIND_TUNNEL_V4, &NET_TUN::FIND_TUNNEL_V4) << "the IPv4 start installs the tunnel match";
        adapter_ = AddInterface("192.0.2.2", "255.255.255.0");
        AddAddress6(adapter_, "2001:db8:1::2", 64);
        Neighbor(adapter_, "2001:db8:1::1", 0x01);
        tunnel_ = AddTunnel(8);
        tunnel_->ADD_ADDRESS(Ip("203.0.113.2"), Ip("255.255.255.0"), 0);
        AddAddress6(tunnel_, "2001:db8:6::2", 64);
        tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("192.0.2.1"));
    }
    void TearDown() override {
        NET_IP::RIP_ENABLED = rip_;
        Ip6Stack::TearDown();
    }

    CountingTunnel* AddTunnel(std::int32_t buffers) {
        auto* t = new CountingTunnel(NET_TUN::KIND_TUNNEL, ShortString("tun"), buffers, 1500);
        std::uint8_t slot = static_cast<std::uint8_t>(NET_IP::N_INTERNAL.load() + 1);
        NET_IP::DRVR[slot] = t;
        NET_IP::N_INTERNAL.store(slot);
        return t;
    }

    // The frame as the IPv6 or IPv4 output hands it to the tunnel.
    void Hand(TunnelDriver* t, const Bytes& frame) {
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(frame.size()));
        ASSERT_NE(p, nullptr);
        std::memcpy(p->frame, frame.data(), frame.size());
        p->length = static_cast<std::uint16_t>(frame.size());
        if (p->ethertype() == ETH_IP)
            EXPECT_TRUE(t->SEND(p, Ip("203.0.113.1")));
        else
            EXPECT_TRUE(t->SENDV6(p));
        RELEASE(p);
    }

    // The frame right in the tunnel's own packet, as its SEND_RAW gets it;
    // `fill` makes the frame use its block to the last byte.
    void HandRaw(TunnelDriver* t, Bytes frame, bool fill) {
        PACKET* p = t->pool.GET_FREE(0);
        ASSERT_NE(p, nullptr);
        if (fill) {
            frame.resize(p->capacity(), 0x11);
            IPV4::Put16(frame.data() + 14 + 4, static_cast<std::uint16_t>(frame.size() - 54));  // all of it
        }
        ASSERT_LE(frame.size(), p->capacity());
        std::memcpy(p->frame, frame.data(), frame.size());
        p->length = static_cast<std::uint16_t>(frame.size());
        PACKET* kept = p;
        EXPECT_TRUE(t->SEND_RAW(p));
        EXPECT_EQ(p, kept) << "the packet stays the caller's";
        RELEASE(p);
    }

    // Every pool back to its free count: nothing kept, nothing lost.
    void ExpectPoolsWhole(const char* what) {
        for (std::int32_t s = 1; s <= NET_IP::N_INTERNAL.load(); ++s)
            if (Driver* d = NET_IP::DRVR[s]) {
                EXPECT_EQ(d->pool.nfree, d->pool.allocated) << what << ", slot " << s;
            }
        EXPECT_EQ(NET_IP::IP_Q.nfree, NET_IP::IP_Q.allocated) << what;
        EXPECT_EQ(NET_IP::LARGE_Q.nfree, NET_IP::LARGE_Q.allocated) << what;
    }

    // Engine passes until nothing more is taken (bounded).
    static void Passes() {
        for (int pass = 0; pass < 16 && NET_IP::DEFAULT_PROCESS(); ++pass) {
        }
    }

    // Replaces the tunnel in slot 2 with a fresh one (no addresses, no endpoints).
    CountingTunnel* ReplaceTunnel(std::int32_t buffers) {
        NET_IP::DRVR[2] = nullptr;
        tunnel_->DONE();
        delete tunnel_;
        auto* t = new CountingTunnel(NET_TUN::KIND_TUNNEL, ShortString("tun"), buffers, 1500);
        NET_IP::DRVR[2] = t;
        tunnel_ = t;
        return t;
    }
    // Removes and destroys what lies in slots above 2.
    static void DropSlotsAbove2() {
        for (std::int32_t s = NET_IP::N_INTERNAL.load(); s > 2; --s) {
            Driver* d = NET_IP::DRVR[s];
            NET_IP::DRVR[s] = nullptr;
            if (d) {
                d->DONE();
                delete d;
            }
        }
        NET_IP::N_INTERNAL.store(2);
    }

    RecordingDriver* adapter_ = nullptr;
    CountingTunnel* tunnel_ = nullptr;
    std::uint8_t rip_ = 0;
};

TEST_F(Tunnel, NewTunnelCarriesIpv6OverIpv4WithNoEndpoints) {
    std::unique_ptr<TunnelDriver> made(new TunnelDriver(NET_TUN::KIND_TUNNEL, ShortString("tun"), 2, 1500));
    ASSERT_NE(made, nullptr);
    TunnelDriver& t = *made;
    EXPECT_EQ(t.mode, NET_TUN::MODE_V6_IN_V4);
    EXPECT_EQ(t.flags & DRIVER_FLAG_TUNNEL, DRIVER_FLAG_TUNNEL);
    EXPECT_EQ(t.no_arp, 1);
    EXPECT_EQ(t.kind, 16);
    std::uint32_t local = 1, remote = 1;
    t.GET_ENDPOINTS(local, remote);
    EXPECT_EQ(local, 0u);
    EXPECT_EQ(remote, 0u);
    const std::uint8_t none[16] = {};
    EXPECT_EQ(std::memcmp(t.local_v6, none, 16), 0);
    EXPECT_EQ(std::memcmp(t.remote_v6, none, 16), 0);
    EXPECT_EQ(NET_TUN::AS_TUNNEL(&t), &t);
    EXPECT_FALSE(NET_TUN::CARRIES_IPV4(&t));
    EXPECT_TRUE(NET_TUN::CARRIES_IPV6(&t));
    t.mode = NET_TUN::MODE_V4_IN_V4;
    EXPECT_TRUE(NET_TUN::CARRIES_IPV4(&t));
    EXPECT_FALSE(NET_TUN::CARRIES_IPV6(&t));
    EXPECT_TRUE(NET_TUN::CARRIES_IPV4(adapter_));
    EXPECT_TRUE(NET_TUN::CARRIES_IPV6(adapter_));
    t.DONE();
}

// What the IP output hands the tunnel leaves the adapter as one outer IPv4
// datagram: header as IP_SEND builds it (TTL 255, the next automatic
// identification), the inner datagram unchanged, bytes of the frame beyond
// the inner datagram left behind; and the tunnel's state is not looked at.
TEST_F(Tunnel, EncapsulatesOverIpv4ByteForByte) {
    struct Case {
        const char* what;
        std::uint8_t mode;
        Bytes frame;
        std::size_t inner;  // bytes of the frame's payload that are the datagram
        std::uint8_t protocol;
    };
    const Bytes v4 = Datagram(Ip("203.0.113.2"), Ip("203.0.113.1"), 17, Pattern(64, 9));
    Bytes v4_options = Datagram(Ip("203.0.113.2"), Ip("203.0.113.1"), 17, Pattern(24, 5));
    v4_options[14] = 0x46;  // a 24-byte header: the tunnel carries it as it is
    Bytes v4_padded = v4;
    v4_padded.insert(v4_padded.end(), 6, 0xAB);
    const Case cases[] = {
        {"IPv6 with 20 payload bytes: 60 inside, 80 outside", 1, V6Frame(20), 60, 41},
        {"IPv6 with no payload", 1, V6Frame(0), 40, 41},
        {"IPv6 with slack in the frame after it", 1, V6Frame(100, 9), 140, 41},
        {"IPv4 of total length 84: 104 outside", 0, v4, 84, 4},
        {"IPv4 with options", 0, v4_options, 44, 4},
        {"IPv4 with link padding after it", 0, v4_padded, 84, 4},
    };
    tunnel_->state.store(ifsDown);  // a plain interface would refuse; a tunnel does not look
    std::set<std::uint16_t> idents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel_->mode = c.mode;
        adapter_->sent.clear();
        Hand(tunnel_, c.frame);
        ASSERT_EQ(adapter_->sent.size(), 1u);
        const Bytes& got = adapter_->sent[0];
        ASSERT_GE(got.size(), 34u);
        const std::uint16_t ident = Word(got, 14 + 4);
        EXPECT_NE(ident, 0);
        idents.insert(ident);
        Bytes expected = Datagram(Ip("192.0.2.2"), Ip("192.0.2.1"), c.protocol, Inner(c.frame, c.inner), 255, ident);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(adapter_->hops.back(), Ip("192.0.2.1"));
    }
    EXPECT_EQ(idents.size(), std::size(cases)) << "every outer datagram has an identification of its own";
    ExpectPoolsWhole("after encapsulation");
}

// 1500 bytes inside make 1520 outside, which the adapter's MTU of 1500 cuts
// into two pieces of one outer datagram.
TEST_F(Tunnel, FullSizeInnerDatagramLeavesInFragments) {
    const Bytes frame = V6Frame(1460);
    Hand(tunnel_, frame);
    ASSERT_EQ(adapter_->sent.size(), 2u);
    const Bytes& first = adapter_->sent[0];
    const Bytes& second = adapter_->sent[1];
    EXPECT_EQ(Word(first, 14 + 2), 1500);
    EXPECT_EQ(Word(first, 14 + 6), 0x2000);
    EXPECT_EQ(Word(second, 14 + 2), 40);
    EXPECT_EQ(Word(second, 14 + 6), 1480 / 8);
    EXPECT_EQ(Word(first, 14 + 4), Word(second, 14 + 4));
    EXPECT_NE(Word(first, 14 + 4), 0);
    for (const Bytes* f : {&first, &second}) {
        EXPECT_EQ(f->at(14 + 9), 41);
        EXPECT_EQ(IPDEF::CALC_CHECKSUM(0, f->data() + 14, 20), 0);
    }
    Bytes joined(first.begin() + 34, first.end());
    joined.insert(joined.end(), second.begin() + 34, second.end());
    EXPECT_EQ(joined, Inner(frame, 1500));
    ExpectPoolsWhole("after fragments");
}

// Modes with an IPv6 outer header put the inner datagram behind a 40-byte
// header from the local to the remote IPv6 endpoint and send it through the
// IPv6 output, which resolves the remote endpoint on the adapter as for any
// datagram.
TEST_F(Tunnel, EncapsulatesOverIpv6ThroughTheIpv6Output) {
    const Addr6 local = Ip6("2001:db8:1::2"), remote = Ip6("2001:db8:1::1");
    std::memcpy(tunnel_->local_v6, local.data(), 16);
    std::memcpy(tunnel_->remote_v6, remote.data(), 16);
    const Bytes v4 = Datagram(Ip("203.0.113.2"), Ip("203.0.113.1"), 17, Pattern(30));
    struct Case {
        std::uint8_t mode;
        Bytes frame;
        std::size_t inner;
        std::uint8_t next_header;
    } cases[] = {{2, v4, 50, 4}, {3, V6Frame(20), 60, 41}, {3, V6Frame(1400), 1440, 41}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.mode});
        tunnel_->mode = c.mode;
        adapter_->sent.clear();
        Hand(tunnel_, c.frame);
        ASSERT_EQ(adapter_->sent.size(), 1u);
        Bytes expected = Datagram6(local, remote, c.next_header, Inner(c.frame, c.inner), 64);
        const std::uint8_t neighbour_mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
        std::memcpy(expected.data(), neighbour_mac, 6);
        EXPECT_EQ(adapter_->sent[0], expected);
    }
    ExpectPoolsWhole("after IPv6 outer headers");
}

// A frame the tunnel cannot carry, a tunnel that cannot send, and an outer
// datagram that would come back into the tunnel: nothing leaves, the result
// is still true, and every packet is back in its pool.
TEST_F(Tunnel, RefusesWhatItCannotCarryOrSend) {
    const Bytes v4 = Datagram(Ip("203.0.113.2"), Ip("203.0.113.1"), 17, Pattern(40));
    Bytes v6_as_v4 = V6Frame(20);
    v6_as_v4[14] = 0x45;  // ethertype IPv6, version nibble 4
    Bytes v6_overlong = V6Frame(20);
    IPV4::Put16(v6_overlong.data() + 14 + 4, 21);  // one byte more than the frame holds
    Bytes v4_overlong = v4;
    IPV4::SetTotalLength(v4_overlong.data() + 14, static_cast<std::uint16_t>(v4.size() - 14 + 1));
    Bytes v4_short_header = v4;
    IPV4::SetTotalLength(v4_short_header.data() + 14, 19);
    Bytes v6_header_cut = V6Frame(0);
    v6_header_cut.resize(14 + 39);
    const Bytes runt(10, 0);
    Bytes v4_as_v6 = v4;
    v4_as_v6[12] = 0x86;
    v4_as_v6[13] = 0xDD;
    Bytes v6_as_ip = V6Frame(20);
    v6_as_ip[12] = 0x08;
    v6_as_ip[13] = 0x00;

    // Through a send of the interface as the IP output calls it, or straight
    // into SEND_RAW with the frame in the tunnel's own packet (filling it).
    enum class Way { Output, Raw, RawFilled };
    enum class Setup { None, LocalUnset, RemoteUnset, BothUnset, Mode4, Mode2NoRoute, Mode3Unset,
                       RemoteInOwnNetwork, RemoteRoutedIntoTunnel, TwoTunnelsInEachOther,
                       V6RemoteInOwnNetwork, V6RemoteRoutedIntoTunnel };
    struct Case {
        const char* what;
        std::uint8_t mode;
        Bytes frame;
        Way way;
        Setup setup;
    };
    const Case cases[] = {
        {"IPv4 frame to a tunnel carrying IPv6", 1, v4, Way::Output, Setup::None},
        {"IPv6 frame to a tunnel carrying IPv4", 0, V6Frame(20), Way::Output, Setup::None},
        {"IPv6 ethertype with version nibble 4", 1, v6_as_v4, Way::Output, Setup::None},
        {"IPv4 datagram under the IPv6 ethertype", 0, v4_as_v6, Way::Output, Setup::None},
        {"IPv6 packet under the IPv4 ethertype", 1, v6_as_ip, Way::Output, Setup::None},
        {"IPv6 payload length past the frame", 1, v6_overlong, Way::Output, Setup::None},
        {"IPv4 total length past the frame", 0, v4_overlong, Way::Output, Setup::None},
        {"IPv4 total length below a header", 0, v4_short_header, Way::Output, Setup::None},
        {"IPv6 header cut short", 1, v6_header_cut, Way::Output, Setup::None},
        {"frame shorter than an Ethernet header", 1, runt, Way::Raw, Setup::None},
        {"inner datagram fills the block: no room for the outer header", 1, V6Frame(0), Way::RawFilled, Setup::None},
        {"local endpoint unset", 1, V6Frame(20), Way::Output, Setup::LocalUnset},
        {"remote endpoint unset", 1, V6Frame(20), Way::Output, Setup::RemoteUnset},
        {"both endpoints unset", 0, v4, Way::Output, Setup::BothUnset},
        {"no such mode", 4, V6Frame(20), Way::Output, Setup::Mode4},
        {"IPv6 outer header, no route to the remote endpoint", 2, v4, Way::Output, Setup::Mode2NoRoute},
        {"IPv6 outer header, endpoints unset", 3, V6Frame(20), Way::Output, Setup::Mode3Unset},
        {"remote endpoint inside the tunnel's own network", 0, v4, Way::Output, Setup::RemoteInOwnNetwork},
        {"remote endpoint routed into the tunnel", 0, v4, Way::Output, Setup::RemoteRoutedIntoTunnel},
        {"two tunnels routed through each other", 0, v4, Way::Output, Setup::TwoTunnelsInEachOther},
        {"IPv6 remote endpoint inside the tunnel's own prefix", 3, V6Frame(20), Way::Output,
         Setup::V6RemoteInOwnNetwork},
        {"IPv6 remote endpoint routed into the tunnel", 2, v4, Way::Output, Setup::V6RemoteRoutedIntoTunnel},
    };
    const Addr6 v6_local = Ip6("2001:db8:1::2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingTunnel* other = nullptr;
        tunnel_->entries = 0;
        tunnel_->mode = c.mode;
        tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("192.0.2.1"));
        std::memset(tunnel_->local_v6, 0, 16);
        std::memset(tunnel_->remote_v6, 0, 16);
        switch (c.setup) {
        case Setup::None: case Setup::Mode4: case Setup::Mode3Unset: break;
        case Setup::Mode2NoRoute:
            std::memcpy(tunnel_->local_v6, v6_local.data(), 16);
            std::memcpy(tunnel_->remote_v6, Ip6("2001:db8:99::1").data(), 16);
            break;
        case Setup::LocalUnset: tunnel_->SET_ENDPOINTS(0, Ip("192.0.2.1")); break;
        case Setup::RemoteUnset: tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), 0); break;
        case Setup::BothUnset: tunnel_->SET_ENDPOINTS(0, 0); break;
        case Setup::RemoteInOwnNetwork: tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("203.0.113.9")); break;
        case Setup::RemoteRoutedIntoTunnel:
            ASSERT_GT(NET_IP::ADD_ROUTE(Ip("198.51.100.0"), Ip("255.255.255.0"), 0, tunnel_), 0);
            tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("198.51.100.7"));
            break;
        case Setup::TwoTunnelsInEachOther:
            other = AddTunnel(8);
            other->mode = 0;  // takes the first tunnel's outer datagrams, so the loop is real
            other->ADD_ADDRESS(Ip("198.51.100.2"), Ip("255.255.255.0"), 0);
            tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("198.51.100.1"));  // through the other
            other->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("203.0.113.1"));     // back through the first
            break;
        case Setup::V6RemoteInOwnNetwork:
            std::memcpy(tunnel_->local_v6, v6_local.data(), 16);
            std::memcpy(tunnel_->remote_v6, Ip6("2001:db8:6::9").data(), 16);
            break;
        case Setup::V6RemoteRoutedIntoTunnel:
            ASSERT_GT(NET_IPV6::ADD_ROUTE_V6(Ip6("2001:db8:7::").data(), Ip6("::").data(), 48, tunnel_), 0);
            std::memcpy(tunnel_->local_v6, v6_local.data(), 16);
            std::memcpy(tunnel_->remote_v6, Ip6("2001:db8:7::1").data(), 16);
            break;
        }
        adapter_->sent.clear();
        if (c.way == Way::Output)
            Hand(tunnel_, c.frame);
        else
            HandRaw(tunnel_, c.frame, c.way == Way::RawFilled);
        EXPECT_TRUE(adapter_->sent.empty());
        // A loop is cut when the outer datagram first comes back, not when a pool runs dry.
        const bool loops = c.setup == Setup::RemoteInOwnNetwork || c.setup == Setup::RemoteRoutedIntoTunnel ||
                           c.setup == Setup::TwoTunnelsInEachOther || c.setup == Setup::V6RemoteInOwnNetwork ||
                           c.setup == Setup::V6RemoteRoutedIntoTunnel;
        EXPECT_EQ(tunnel_->entries, loops ? 2 : 1);
        if (other) {
            EXPECT_EQ(other->entries, 1);
        }
        ExpectPoolsWhole(c.what);
        EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 1) << "no neighbour is looked for in a tunnel";
        // Undone for the next row.
        while (NET_IP::N_ROUTES > 0) NET_IP::DEL_ROUTE(1);
        while (NET_IPV6::N_ROUTES_V6 > 0) NET_IPV6::DEL_ROUTE_V6(1);
        if (other) {
            NET_IP::DRVR[3] = nullptr;
            NET_IP::N_INTERNAL.store(2);
            other->DONE();
            delete other;
        }
    }
    // The same tunnel carries again once it is configured.
    tunnel_->mode = 1;
    tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("192.0.2.1"));
    Hand(tunnel_, V6Frame(20));
    EXPECT_EQ(adapter_->sent.size(), 1u);
}

// A limited-broadcast remote endpoint sends the outer datagram to every
// interface that takes IPv4 but not back into the tunnel itself.
TEST_F(Tunnel, BroadcastRemoteEndpointIsNotSentIntoItself) {
    tunnel_->mode = 0;
    tunnel_->SET_ENDPOINTS(Ip("192.0.2.2"), 0xFFFFFFFFu);
    Hand(tunnel_, Datagram(Ip("203.0.113.2"), Ip("203.0.113.1"), 17, Pattern(8)));
    ASSERT_EQ(adapter_->sent.size(), 1u);
    EXPECT_EQ(adapter_->sent[0][14 + 9], 4);
    ExpectPoolsWhole("after a broadcast outer datagram");
}

// A tunnel routed through another tunnel: wrapped twice, sent once.
TEST_F(Tunnel, TunnelInsideATunnelIsWrappedTwice) {
    CountingTunnel* outer = AddTunnel(8);
    outer->mode = 0;
    outer->ADD_ADDRESS(Ip("198.51.100.2"), Ip("255.255.255.0"), 0);
    outer->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("192.0.2.1"));
    tunnel_->SET_ENDPOINTS(Ip("198.51.100.2"), Ip("198.51.100.1"));
    const Bytes frame = V6Frame(20);
    Hand(tunnel_, frame);
    ASSERT_EQ(adapter_->sent.size(), 1u);
    const Bytes& got = adapter_->sent[0];
    ASSERT_EQ(got.size(), 14u + 20 + 20 + 60);
    const Bytes middle(got.begin() + 34, got.end());
    EXPECT_EQ(got, Datagram(Ip("192.0.2.2"), Ip("192.0.2.1"), 4, middle, 255, Word(got, 14 + 4)));
    Bytes middle_frame(14, 0);
    middle_frame[12] = 0x08;
    middle_frame.insert(middle_frame.end(), middle.begin(), middle.end());
    EXPECT_EQ(middle_frame, Datagram(Ip("198.51.100.2"), Ip("198.51.100.1"), 41, Inner(frame, 60), 255,
                                     Word(middle_frame, 14 + 4)));
    ExpectPoolsWhole("after nesting");
}

// IPv4 broadcast and multicast output offers nothing to a tunnel carrying
// IPv6 (here one with no buffers, whose send would fail and cut the loop
// short), and offers it to a tunnel carrying IPv4, which wraps it.
TEST_F(Tunnel, Ipv4BroadcastAndMulticastPassAnIpv6Tunnel) {
    struct Case {
        const char* what;
        std::uint8_t mode;
        std::int32_t buffers;
        const char* destination;
        std::size_t on_first;  // frames on the adapter before the tunnel
    };
    const Case cases[] = {
        {"broadcast past an IPv6 tunnel", 1, 0, "255.255.255.255", 1},
        {"multicast past an IPv6 tunnel", 1, 0, "224.0.0.9", 1},
        {"broadcast through an IPv4 tunnel", 0, 8, "255.255.255.255", 2},
        {"multicast through an IPv4 tunnel", 0, 8, "224.0.0.9", 2},
    };
    // The test tunnel moves out; each row puts its own into slot 2.
    NET_IP::DRVR[2] = nullptr;
    tunnel_->DONE();
    delete tunnel_;
    tunnel_ = nullptr;
    NET_IP::N_INTERNAL.store(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TunnelDriver* t = AddTunnel(c.buffers);
        t->mode = c.mode;
        t->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("192.0.2.1"));
        RecordingDriver* last = AddInterface("198.51.100.2", "255.255.255.0");
        adapter_->sent.clear();
        EXPECT_TRUE(Send(Ip("192.0.2.2"), Ip(c.destination), Pattern(12)));
        ASSERT_EQ(last->sent.size(), 1u) << "the interface after the tunnel is offered the datagram";
        EXPECT_EQ(last->sent[0][14 + 9], 17);
        ASSERT_EQ(adapter_->sent.size(), c.on_first);
        if (c.on_first == 2) {
            const Bytes& outer = adapter_->sent[1];
            EXPECT_EQ(outer[14 + 9], 4);
            EXPECT_EQ(Bytes(outer.begin() + 34, outer.end()), Inner(adapter_->sent[0], 32));
        }
        ExpectPoolsWhole(c.what);
        for (int s : {3, 2}) {
            Driver* d = NET_IP::DRVR[s];
            NET_IP::DRVR[s] = nullptr;
            d->DONE();
            delete d;
        }
        NET_IP::N_INTERNAL.store(1);
    }
}

// Arriving protocol-41 datagrams: unwrapped for the matching tunnel (the
// inner packet where the outer header began, the Ethernet header as it came,
// handed to the IPv6 input as from a wire), left alone otherwise.
TEST_F(Tunnel, DecapsulatesIpv6FromIpv4ForTheMatchingTunnelOnly) {
    const Bytes inner = Ip6Of(Datagram6(Ip6("2001:db8:6::1"), Ip6("2001:db8:6::2"), 17, Pattern(36)));
    Bytes v4_nibble = inner;
    v4_nibble[0] = 0x45;
    struct Case {
        const char* what;
        const char* source;
        const char* destination;
        Bytes payload;
        std::uint32_t local, remote;  // the tunnel's endpoints
        std::uint8_t mode;
        bool unwrapped;
    };
    const Case cases[] = {
        {"from the remote to the local endpoint", "192.0.2.1", "192.0.2.2", inner, Ip("192.0.2.2"), Ip("192.0.2.1"), 1,
         true},
        {"inner version 4 in protocol 41", "192.0.2.1", "192.0.2.2", v4_nibble, Ip("192.0.2.2"), Ip("192.0.2.1"), 1,
         false},
        {"from another source", "192.0.2.7", "192.0.2.2", inner, Ip("192.0.2.2"), Ip("192.0.2.1"), 1, false},
        {"to another address of this host", "192.0.2.1", "203.0.113.2", inner, Ip("192.0.2.2"), Ip("192.0.2.1"), 1,
         false},
        {"tunnel with an IPv6 outer header", "192.0.2.1", "192.0.2.2", inner, Ip("192.0.2.2"), Ip("192.0.2.1"), 3,
         false},
        {"from 0.0.0.0 to a tunnel whose remote is unset", "0.0.0.0", "192.0.2.2", inner, Ip("192.0.2.2"), 0, 1,
         false},
        {"an outer header and nothing inside", "192.0.2.1", "192.0.2.2", Bytes{}, Ip("192.0.2.2"), Ip("192.0.2.1"), 1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel_->mode = c.mode;
        tunnel_->SET_ENDPOINTS(c.local, c.remote);
        V6Inputs().clear();
        // (Datagram wants some data: an empty one is cut down to its header.)
        Bytes outer = Datagram(Ip(c.source), Ip(c.destination), 41, c.payload.empty() ? Bytes{0x60} : c.payload);
        if (c.payload.empty()) {
            outer.resize(34);
            IPV4::SetTotalLength(outer.data() + 14, 20);
            FixChecksum(outer);
        }
        std::memcpy(outer.data(), "\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
        delivered6().clear();
        Inject(outer, 1);
        for (int pass = 0; pass < 3; ++pass) NET_IP::DEFAULT_PROCESS();
        if (!c.unwrapped) {
            EXPECT_TRUE(V6Inputs().empty());
            EXPECT_TRUE(delivered6().empty());
        } else {
            ASSERT_EQ(V6Inputs().size(), 1u);
            Bytes expected(outer.begin(), outer.begin() + 14);  // ethertype 0x0800 stays
            expected.insert(expected.end(), c.payload.begin(), c.payload.end());
            EXPECT_EQ(V6Inputs()[0].frame, expected);
            EXPECT_TRUE(V6Inputs()[0].from_wire);
            ASSERT_EQ(delivered6().size(), 1u) << "the IPv6 input takes it for this host";
            EXPECT_EQ(delivered6()[0], c.payload);
        }
        EXPECT_TRUE(adapter_->sent.empty());
        ExpectPoolsWhole(c.what);
    }
}

// The match itself, for both outer versions: endpoints in the right roles,
// tunnels of the other outer version and objects that only carry the flag
// ignored, unset endpoints matching nothing.
TEST_F(Tunnel, MatchTakesEndpointsInTheirRolesAndNeverAnUnsetOne) {
    auto* flagged = new RecordingDriver();
    flagged->flags |= DRIVER_FLAG_TUNNEL;  // not a tunnel object
    NET_IP::DRVR[3] = flagged;
    NET_IP::N_INTERNAL.store(3);
    EXPECT_EQ(NET_TUN::AS_TUNNEL(flagged), nullptr);
    EXPECT_TRUE(NET_TUN::CARRIES_IPV4(flagged));

    struct V4Case {
        const char* what;
        std::uint8_t mode;
        std::uint32_t local, remote, source, destination;
        bool match;
    };
    const std::uint32_t a = Ip("192.0.2.2"), b = Ip("192.0.2.1");
    const V4Case v4[] = {
        {"mode 1", 1, a, b, b, a, true},
        {"mode 0", 0, a, b, b, a, true},
        {"roles swapped", 1, a, b, a, b, false},
        {"mode 2 has an IPv6 outer header", 2, a, b, b, a, false},
        {"remote unset, source 0.0.0.0", 1, a, 0, 0, a, false},
        {"local unset, destination 0.0.0.0", 1, 0, b, b, 0, false},
        {"both unset", 1, 0, 0, 0, 0, false},
    };
    for (const V4Case& c : v4) {
        SCOPED_TRACE(c.what);
        tunnel_->mode = c.mode;
        tunnel_->SET_ENDPOINTS(c.local, c.remote);
        EXPECT_EQ(NET_TUN::FIND_TUNNEL_V4(c.source, c.destination), c.match);
    }

    const std::uint8_t none[16] = {};
    struct V6Case {
        const char* what;
        std::uint8_t mode;
        const std::uint8_t* local;
        const std::uint8_t* remote;
        const std::uint8_t* source;
        const std::uint8_t* destination;
        bool match;
    };
    const V6Case v6[] = {
        {"mode 3", 3, kV6Destination, kV6Source, kV6Source, kV6Destination, true},
        {"mode 2", 2, kV6Destination, kV6Source, kV6Source, kV6Destination, true},
        {"roles swapped", 3, kV6Destination, kV6Source, kV6Destination, kV6Source, false},
        {"mode 1 has an IPv4 outer header", 1, kV6Destination, kV6Source, kV6Source, kV6Destination, false},
        {"remote unset, source ::", 3, kV6Destination, none, none, kV6Destination, false},
        {"local unset, destination ::", 3, none, kV6Source, kV6Source, none, false},
    };
    for (const V6Case& c : v6) {
        SCOPED_TRACE(c.what);
        tunnel_->mode = c.mode;
        std::memcpy(tunnel_->local_v6, c.local, 16);
        std::memcpy(tunnel_->remote_v6, c.remote, 16);
        EXPECT_EQ(NET_TUN::FIND_TUNNEL_V6(c.source, c.destination), c.match);
    }
}

// IPv4 in IPv4: an echo request wrapped in protocol 4 is unwrapped and
// answered; the reply goes back through the tunnel as its mode allows:
// wrapped the same way in mode 0, not at all by a tunnel carrying IPv6.
TEST_F(Tunnel, EchoInsideProtocol4IsAnsweredAsTheModeAllows) {
    for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(int{mode});
        tunnel_->mode = mode;
        adapter_->sent.clear();
        const Bytes data = Pattern(24, 7);
        const Bytes request = Datagram(Ip("203.0.113.1"), Ip("203.0.113.2"), 1, Echo(8, 0x77, 5, data), 64, 0x4242);
        Inject(Datagram(Ip("192.0.2.1"), Ip("192.0.2.2"), 4, Inner(request, request.size() - 14)), 1);
        for (int pass = 0; pass < 3; ++pass) NET_IP::DEFAULT_PROCESS();
        if (mode == 1) {
            EXPECT_TRUE(adapter_->sent.empty());
        } else {
            ASSERT_EQ(adapter_->sent.size(), 1u);
            const Bytes& got = adapter_->sent[0];
            const Bytes reply = Datagram(Ip("203.0.113.2"), Ip("203.0.113.1"), 1, Echo(0, 0x77, 5, data), 255, 0x4242);
            const Bytes expected = Datagram(Ip("192.0.2.2"), Ip("192.0.2.1"), 4, Inner(reply, reply.size() - 14), 255,
                                            Word(got, 14 + 4));
            EXPECT_EQ(got, expected);
        }
        ExpectPoolsWhole("after the echo");
    }
}

// ---- Joined with the IPv6 layer

// IPv6 output toward the tunnel, by whichever way it chooses it, hands the
// tunnel the datagram with no neighbour discovery: no entry, no solicitation;
// the outer IPv4 datagram carries the inner one unchanged. A tunnel carrying
// IPv4 takes nothing.
TEST_F(Tunnel, Ipv6OutputIntoTheTunnelNeedsNoNeighbourDiscovery) {
    ASSERT_GT(NET_IPV6::ADD_ROUTE_V6(Ip6("2001:db8:7::").data(), Ip6("::").data(), 48, tunnel_), 0);
    ASSERT_GT(NET_IPV6::ADD_ROUTE_V6(Ip6("2001:db8:8::").data(), Ip6("2001:db8:6::1").data(), 48, tunnel_), 0);
    struct Case {
        const char* what;
        std::uint8_t mode;
        const char* source;
        const char* destination;
        bool wrapped;
    };
    const Case cases[] = {
        {"on the tunnel's own prefix", 1, "2001:db8:6::2", "2001:db8:6::1", true},
        {"through a route on the tunnel", 1, "2001:db8:6::2", "2001:db8:7::5", true},
        {"through a route with a gateway beyond the tunnel", 1, "2001:db8:6::2", "2001:db8:8::5", true},
        {"a tunnel carrying IPv4", 0, "2001:db8:6::2", "2001:db8:6::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel_->mode = c.mode;
        adapter_->sent.clear();
        const Bytes payload = Pattern(60, 4);
        EXPECT_TRUE(Send6(c.source, c.destination, payload));
        EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 1) << "only the adapter's neighbour of the fixture";
        if (!c.wrapped) {
            EXPECT_TRUE(adapter_->sent.empty());
        } else {
            ASSERT_EQ(adapter_->sent.size(), 1u) << "one outer datagram and no solicitation";
            const Bytes& got = adapter_->sent[0];
            const Bytes inner = Ip6Of(Datagram6(Ip6(c.source), Ip6(c.destination), 17, payload, 64));
            EXPECT_EQ(got, Datagram(Ip("192.0.2.2"), Ip("192.0.2.1"), 41, inner, 255, Word(got, 14 + 4)));
        }
        ExpectPoolsWhole(c.what);
    }
}

// A datagram larger than the tunnel's MTU leaves in IPv6 fragments, each one
// wrapped in an outer datagram of its own.
TEST_F(Tunnel, Ipv6FragmentsIntoTheTunnelAreWrappedOneByOne) {
    tunnel_->mtu.store(1280);
    const Bytes payload = Pattern(3000, 2);
    EXPECT_TRUE(Send6("2001:db8:6::2", "2001:db8:6::1", payload));
    ASSERT_EQ(adapter_->sent.size(), 3u);
    const struct {
        std::uint16_t word;  // offset and more-fragments bit
        std::size_t data;
    } pieces[] = {{0 | 1, 1232}, {1232 | 1, 1232}, {2464, 536}};
    Bytes joined;
    std::uint32_t ident = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes& got = adapter_->sent[i];
        ASSERT_EQ(got.size(), 14u + 20 + 40 + 8 + pieces[i].data);
        EXPECT_EQ(got[14 + 9], 41);
        EXPECT_EQ(Word(got, 14 + 6), 0) << "the outer datagram itself is whole";
        const std::uint8_t* h = got.data() + 34;
        EXPECT_EQ(IPV6::PayloadLength(h), 8 + pieces[i].data);
        EXPECT_EQ(IPV6::NextHeader(h), 44);
        EXPECT_EQ(h[40], 17) << "the fragment header names the datagram's next header";
        EXPECT_EQ(IPV6::Get16(h + 42), pieces[i].word);
        if (i == 0) ident = IPV6::Get32(h + 44);
        EXPECT_EQ(IPV6::Get32(h + 44), ident);
        joined.insert(joined.end(), h + 48, h + 48 + pieces[i].data);
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 1);
    ExpectPoolsWhole("after fragments into the tunnel");
}

// IPv6 multicast output offers nothing to a tunnel carrying IPv4 (here one
// with no buffers, whose send would fail and cut the loop short), and offers
// it to a tunnel carrying IPv6, which wraps it for its remote endpoint.
TEST_F(Tunnel, Ipv6MulticastPassesAnIpv4Tunnel) {
    struct Case {
        const char* what;
        std::uint8_t mode;
        std::int32_t buffers;
        std::size_t on_first;  // frames on the adapter
    };
    const Case cases[] = {
        {"past a tunnel carrying IPv4", 0, 0, 1},
        {"through a tunnel carrying IPv6", 1, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingTunnel* t = ReplaceTunnel(c.buffers);
        t->mode = c.mode;
        t->SET_ENDPOINTS(Ip("192.0.2.2"), Ip("192.0.2.1"));
        RecordingDriver* last = AddInterface("198.51.100.2", "255.255.255.0");
        adapter_->sent.clear();
        const Bytes payload = Pattern(12);
        EXPECT_TRUE(Send6("2001:db8:1::2", "ff02::1", payload));
        const Bytes datagram = Ip6Of(Datagram6(Ip6("2001:db8:1::2"), Ip6("ff02::1"), 17, payload, 64));
        ASSERT_EQ(last->sent.size(), 1u) << "the interface after the tunnel is offered the datagram";
        EXPECT_EQ(Ip6Of(last->sent[0]), datagram);
        ASSERT_EQ(adapter_->sent.size(), c.on_first);
        EXPECT_EQ(Ip6Of(adapter_->sent[0]), datagram);
        EXPECT_EQ(t->entries, c.mode == 1 ? 1 : 0);
        if (c.on_first == 2) {
            const Bytes& outer = adapter_->sent[1];
            EXPECT_EQ(outer, Datagram(Ip("192.0.2.2"), Ip("192.0.2.1"), 41, datagram, 255, Word(outer, 14 + 4)));
        }
        ExpectPoolsWhole(c.what);
        DropSlotsAbove2();
    }
}

// An ICMPv6 echo request that arrives wrapped, IPv6 in IPv4 or IPv6 in IPv6,
// for the tunnel's own address is answered, and the reply leaves wrapped
// the same way toward the tunnel's remote endpoint. Outer datagrams from
// elsewhere are not unwrapped, and nothing is answered.
TEST_F(Tunnel, Icmpv6EchoThroughTheTunnelIsAnsweredThroughIt) {
    const Addr6 far = Ip6("2001:db8:6::1"), own = Ip6("2001:db8:6::2");
    const Addr6 local6 = Ip6("2001:db8:1::2"), remote6 = Ip6("2001:db8:1::1");
    std::memcpy(tunnel_->local_v6, local6.data(), 16);
    std::memcpy(tunnel_->remote_v6, remote6.data(), 16);
    const std::uint8_t neighbour_mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
    struct Case {
        const char* what;
        std::uint8_t mode;
        const char* outer_source;  // IPv4 or IPv6 by the mode
        bool answered;
    };
    const Case cases[] = {
        {"IPv6 in IPv4 from the remote endpoint", 1, "192.0.2.1", true},
        {"IPv6 in IPv4 from another host", 1, "192.0.2.9", false},
        {"IPv6 in IPv6 from the remote endpoint", 3, "2001:db8:1::1", true},
        {"IPv6 in IPv6 from another host", 3, "2001:db8:1::9", false},
        {"IPv6 in IPv6 to a tunnel with an IPv4 outer header", 1, "2001:db8:1::1", false},
    };
    std::uint16_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel_->mode = c.mode;
        adapter_->sent.clear();
        const Bytes data = Pattern(32, static_cast<std::uint8_t>(++seq));
        const Bytes request = Ip6Of(Echo6(128, far, own, 0x6161, seq, data));
        const bool outer_v6 = std::strchr(c.outer_source, ':') != nullptr;
        if (outer_v6)
            Inject6(Datagram6(Ip6(c.outer_source), local6, 41, request, 64));
        else
            Inject(Datagram(Ip(c.outer_source), Ip("192.0.2.2"), 41, request));
        Passes();
        if (!c.answered) {
            EXPECT_TRUE(adapter_->sent.empty());
        } else {
            ASSERT_EQ(adapter_->sent.size(), 1u);
            const Bytes& got = adapter_->sent[0];
            const Bytes reply = Ip6Of(Echo6(129, own, far, 0x6161, seq, data));
            if (outer_v6) {
                Bytes expected = Datagram6(local6, remote6, 41, reply, 64);
                std::memcpy(expected.data(), neighbour_mac, 6);
                EXPECT_EQ(got, expected);
            } else {
                EXPECT_EQ(got, Datagram(Ip("192.0.2.2"), Ip("192.0.2.1"), 41, reply, 255, Word(got, 14 + 4)));
            }
        }
        EXPECT_EQ(NET_IPV6::N_NEIGHBORS, 1);
        ExpectPoolsWhole(c.what);
    }
}

// An unwrapped datagram waits on the local input queue and is taken up, as
// every queued datagram is, under the slot the pass polls when it gets to
// it: the next slot that has no frame of its own, not the tunnel's as such.
TEST_F(Tunnel, UnwrappedDatagramsAreTakenUpUnderTheSlotBeingPolled) {
    RecordingDriver* third = AddInterface("198.51.100.2", "255.255.255.0");
    const Bytes request = Ip6Of(Echo6(128, Ip6("2001:db8:6::1"), Ip6("2001:db8:6::2"), 0x6262, 1, Pattern(8)));
    const Bytes outer = Datagram(Ip("192.0.2.1"), Ip("192.0.2.2"), 41, request);
    const Bytes other = Datagram(Ip("198.51.100.7"), Ip("198.51.100.2"), 17, Pattern(8));
    struct Case {
        const char* what;
        bool through_pass;      // the outer datagram arrives on the adapter in a pass
        bool tunnel_has_frame;  // the tunnel's slot has a frame of its own then
        std::int32_t slot;
    };
    const Case cases[] = {
        {"unwrapped outside a pass: the first slot of the next pass", false, false, 1},
        {"unwrapped in a pass: the next slot, the tunnel's", true, false, 2},
        {"unwrapped in a pass while the tunnel's slot is busy: the slot after it", true, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V6Inputs().clear();
        adapter_->sent.clear();
        if (c.tunnel_has_frame) {
            ASSERT_EQ(tunnel_->PUT_PACKET(other.data(), static_cast<std::uint32_t>(other.size())), other.size());
        }
        if (c.through_pass) {
            ASSERT_EQ(adapter_->PUT_PACKET(outer.data(), static_cast<std::uint32_t>(outer.size())), outer.size());
        } else {
            Inject(outer, 1);
        }
        NET_IP::DEFAULT_PROCESS();
        ASSERT_EQ(V6Inputs().size(), 1u) << "unwrapped and taken up within the pass";
        EXPECT_EQ(V6Inputs()[0].interface, c.slot);
        EXPECT_TRUE(V6Inputs()[0].from_wire);
        Passes();
        ASSERT_EQ(adapter_->sent.size(), 1u) << "answered through the tunnel whatever the slot";
        EXPECT_EQ(adapter_->sent[0][14 + 9], 41);
        ExpectPoolsWhole(c.what);
    }
    EXPECT_TRUE(third->sent.empty());
}

// ---- The tunnel requests, through the dispatcher of the loaded driver.

using TunnelRequests = DriverFixture;

TEST_F(TunnelRequests, AddSetGetAndRefusals) {
    QUENLO_NEEDS_ROOT("the tunnel requests are for administrators");
    const std::uint8_t name[] = {3, 't', 'u', 'n'};
    const std::uint8_t user_name[] = {3, 'p', 'p', 'p'};
    EXPECT_EQ(Call(1016, {Addr(name), 17, 4}).result, -1) << "no kind 17";
    const std::int32_t user = Call(1016, {Addr(user_name), 2, 4}).result;
    const std::int32_t tun = Call(1016, {Addr(name), 16, 4}).result;
    ASSERT_GE(user, 1);
    ASSERT_GE(tun, 1);

    std::int32_t kind = 0;
    std::uint8_t text[256] = {};
    ASSERT_EQ(Call(1018, {static_cast<std::uint64_t>(tun), Addr(&kind), Addr(text)}).result, 0);
    EXPECT_EQ(kind, 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "tun");

    std::uint32_t local = 0xEEEEEEEE, remote = 0xEEEEEEEE;
    ASSERT_EQ(Call(1048, {static_cast<std::uint64_t>(tun), Addr(&local), Addr(&remote)}).result, 0);
    EXPECT_EQ(local, 0u);
    EXPECT_EQ(remote, 0u);

    const std::uint32_t a = Ip("192.0.2.2"), b = Ip("198.51.100.1");
    struct Case {
        const char* what;
        std::uint32_t n;
        std::int32_t slot;
        std::int32_t result;
    };
    const Case cases[] = {
        {"set a tunnel's endpoints", 1047, tun, 0},
        {"set on a user-mode interface", 1047, user, -1},
        {"set on slot 0", 1047, 0, -1},
        {"set on slot 17", 1047, 17, -1},
        {"get from a user-mode interface", 1048, user, -1},
        {"get from a free slot", 1048, 16, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        local = remote = 0xEEEEEEEE;
        const std::array<std::uint64_t, 6> p = c.n == 1047
            ? std::array<std::uint64_t, 6>{static_cast<std::uint64_t>(c.slot), a, b}
            : std::array<std::uint64_t, 6>{static_cast<std::uint64_t>(c.slot), Addr(&local), Addr(&remote)};
        EXPECT_EQ(Call(c.n, p).result, c.result);
        if (c.n == 1048) {
            EXPECT_EQ(local, 0xEEEEEEEEu);
        }
    }
    ASSERT_EQ(Call(1048, {static_cast<std::uint64_t>(tun), Addr(&local), Addr(&remote)}).result, 0);
    EXPECT_EQ(local, a);
    EXPECT_EQ(remote, b);

    // A bad buffer for either word: WSAEFAULT, and the other word untouched.
    FaultPages pages;
    ASSERT_TRUE(pages.ok());
    for (int bad : {1, 2}) {
        SCOPED_TRACE(bad);
        local = remote = 0xEEEEEEEE;
        std::array<std::uint64_t, 6> p = {static_cast<std::uint64_t>(tun), Addr(&local), Addr(&remote)};
        p[static_cast<std::size_t>(bad)] = Addr(pages.read_only());
        Reply r = Call(1048, p);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, WSAEFAULT);
        EXPECT_EQ(local, 0xEEEEEEEEu);
        EXPECT_EQ(remote, 0xEEEEEEEEu);
        EXPECT_TRUE(pages.ReadOnlyIntact());
    }

    EXPECT_EQ(Call(1017, {static_cast<std::uint64_t>(tun)}).result, 0);
    EXPECT_EQ(Call(1048, {static_cast<std::uint64_t>(tun), Addr(&local), Addr(&remote)}).result, -1);
    EXPECT_EQ(Call(1017, {static_cast<std::uint64_t>(user)}).result, 0);
}

// Endpoints set by one caller while another reads them and the protocol
// thread matches tunnel datagrams that keep arriving: a reader always sees
// one pair as it was set, never a local end of one and a remote end of the other.
TEST_F(TunnelRequests, EndpointsChangeAsOnePairWhileTheEngineMatches) {
    QUENLO_NEEDS_ROOT("the tunnel requests are for administrators");
    const std::uint8_t name[] = {3, 't', 'u', 'n'};
    const std::uint8_t user_name[] = {3, 'p', 'p', 'p'};
    const std::int32_t user = Call(1016, {Addr(user_name), 2, 16}).result;
    const std::int32_t tun = Call(1016, {Addr(name), 16, 4}).result;
    ASSERT_GE(user, 1);
    ASSERT_GE(tun, 1);
    ASSERT_EQ(Call(1005, {static_cast<std::uint64_t>(user), Ip("192.0.2.2"), Ip("255.255.255.0"), 0, 1500}).result,
              0);
    const std::uint32_t pairs[2][2] = {{Ip("192.0.2.2"), Ip("192.0.2.1")}, {Ip("192.0.2.3"), Ip("192.0.2.7")}};
    const Bytes frame = Datagram(Ip("192.0.2.1"), Ip("192.0.2.2"), 41, Inner(V6Frame(8), 48));

    constexpr int kRounds = 300;
    std::thread setter([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::uint32_t* pair = pairs[i % 2];
            EXPECT_EQ(Call(1047, {static_cast<std::uint64_t>(tun), pair[0], pair[1]}).result, 0);
        }
    });
    std::thread feeder([&] {
        for (int i = 0; i < kRounds; ++i)
            Call(1009, {static_cast<std::uint64_t>(user), Addr(frame.data()), frame.size()});
    });
    int mixed = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::uint32_t local = 0, remote = 0;
        ASSERT_EQ(Call(1048, {static_cast<std::uint64_t>(tun), Addr(&local), Addr(&remote)}).result, 0);
        const bool known = (local == 0 && remote == 0) || (local == pairs[0][0] && remote == pairs[0][1]) ||
                           (local == pairs[1][0] && remote == pairs[1][1]);
        if (!known) ++mixed;
    }
    setter.join();
    feeder.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace quenlo_test
