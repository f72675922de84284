// Neighbour discovery and stateless address autoconfiguration: the neighbour
// cache on the millisecond clock, the messages read and written over byte
// spans with explicit bounds, the prefixes and the router advertisements bring.
#include "driver/net/net_nd.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <span>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/services/byteorder.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/services/vxd_sem.h"

namespace NET_IPV6 {

NEIGHBOR* NEIGHBORS = nullptr;
std::int32_t N_NEIGHBORS = 0;
PREFIX_ENTRY* PREFIXES = nullptr;
std::int32_t N_PREFIXES = 0;
ROUTER_INFO* ROUTER = nullptr;

namespace {

using BYTEORDER::Get16;
using BYTEORDER::Get32;
using BYTEORDER::Put16;
using Bytes = std::span<const std::uint8_t>;
using Room = std::span<std::uint8_t>;

constexpr std::uint8_t ICMPV6 = 58;
constexpr std::uint8_t ND_HOP_LIMIT = 255;
constexpr std::size_t IP6_HEADER = 40;
constexpr std::size_t ND_FRAME_HEADER = ETH_HEADER + IP6_HEADER;  // 54: where ICMPv6 begins

constexpr std::uint8_t TYPE_RS = 133;
constexpr std::uint8_t TYPE_RA = 134;
constexpr std::uint8_t TYPE_NS = 135;
constexpr std::uint8_t TYPE_NA = 136;
constexpr std::uint8_t TYPE_REDIRECT = 137;

constexpr std::uint8_t OPT_SOURCE_MAC = 1;
constexpr std::uint8_t OPT_TARGET_MAC = 2;
constexpr std::uint8_t OPT_PREFIX = 3;
constexpr std::uint8_t OPT_MTU = 5;
constexpr std::size_t OPT_MAC_BYTES = 8;
constexpr std::size_t OPT_PREFIX_UNITS = 4;  // a prefix option is 32 bytes, nothing else

constexpr std::uint8_t NA_SOLICITED = 0x40;
constexpr std::uint8_t NA_OVERRIDE = 0x20;
constexpr std::uint8_t PREFIX_AUTONOMOUS = 0x40;

// Where each message's options begin, and its shortest valid length.
constexpr std::size_t RS_LENGTH = 8;
constexpr std::size_t RA_LENGTH = 16;
constexpr std::size_t NS_LENGTH = 24;
constexpr std::size_t NA_LENGTH = 24;

// An advertisement as sent: the fixed part and the target's MAC option.
constexpr std::size_t NA_SENT = NA_LENGTH + OPT_MAC_BYTES;  // 32

const std::uint8_t ZERO_MAC[6] = {};

struct IpLockHold {
    IpLockHold() { NET_PKT::IP_LOCK.ENTER(); }
    ~IpLockHold() { NET_PKT::IP_LOCK.LEAVE(); }
    IpLockHold(const IpLockHold&) = delete;
    IpLockHold& operator=(const IpLockHold&) = delete;
};

bool Tracing() { return TRACING(TRACE_IPV6); }

IPDEF::V6In V6(const std::uint8_t* a) { return IPDEF::V6In(a, 16); }

bool Equal16(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 16) == 0; }
bool IsUnspecified(const std::uint8_t* a) { return Equal16(a, IPDEF::IPV6_ANY.data()); }
bool IsMulticast(const std::uint8_t* a) { return a[0] == 0xFF; }
bool IsLinkLocal(const std::uint8_t* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

// A MAC a host may answer to: not a group address, not all zeros.
bool UnicastMac(const std::uint8_t* m) {
    return (m[0] & 0x01) == 0 && std::memcmp(m, ZERO_MAC, 6) != 0;
}

std::span<std::uint8_t> FrameRoom(PACKET* p) {
    return {reinterpret_cast<std::uint8_t*>(p) + offsetof(PACKET, frame), p->capacity()};
}
Bytes FrameInUse(const PACKET* p) {
    std::size_t n = p->length;
    if (n > p->capacity()) n = p->capacity();
    return {reinterpret_cast<const std::uint8_t*>(p) + offsetof(PACKET, frame), n};
}

void WriteAddress(const char* what, const std::uint8_t* address) {
    TRACESTREAM::LINE(what, IPDEF::IP_STR_V6(V6(address)));
}

// ---- Reading a received message

struct NdMessage {
    const std::uint8_t* eth_source;  // 6 bytes
    const std::uint8_t* source;      // 16 bytes
    const std::uint8_t* destination;
    std::uint8_t hop_limit;
    Bytes icmp;  // the whole ICMPv6 message, within the payload and the frame
};

// False when the frame cannot hold what its header claims or the message is
// no neighbour-discovery message a host on the link may have sent: those
// travel one hop only (hop limit 255) and have code 0.
bool ReadNd(Bytes frame, NdMessage& m) {
    if (frame.size() < ND_FRAME_HEADER + 4) return false;
    Bytes ip = frame.subspan(ETH_HEADER);
    if ((ip[0] >> 4) != 6 || ip[6] != ICMPV6) return false;
    std::size_t payload = Get16(ip.data() + 4);
    if (payload > ip.size() - IP6_HEADER) return false;
    m.eth_source = frame.data() + 6;
    m.hop_limit = ip[7];
    m.source = ip.data() + 8;
    m.destination = ip.data() + 24;
    m.icmp = ip.subspan(IP6_HEADER, payload);
    if (m.icmp.size() < 4) return false;
    return m.hop_limit == ND_HOP_LIMIT && m.icmp[1] == 0;
}

// Calls each(type, units, option) for the options from byte `start` on; the
// walk stops at an option of length 0 or one that would reach past the message.
template <typename Each>
void ForEachOption(Bytes icmp, std::size_t start, Each each) {
    std::size_t at = start;
    while (at + 2 <= icmp.size()) {
        const std::size_t units = icmp[at + 1];
        if (units == 0) return;
        const std::size_t bytes = 8 * units;
        if (bytes > icmp.size() - at) return;
        each(icmp[at], units, icmp.subspan(at, bytes));
        at += bytes;
    }
}

// The MAC of the last link-layer address option of the given type (length 1).
bool FindMacOption(Bytes icmp, std::size_t start, std::uint8_t type, std::uint8_t mac[6]) {
    bool found = false;
    ForEachOption(icmp, start, [&](std::uint8_t t, std::size_t units, Bytes option) {
        if (t != type || units != 1) return;
        std::memcpy(mac, option.data() + 2, 6);
        found = true;
    });
    return found;
}

// ---- Writing a message

// The option as sent: type, length 1 (8 bytes), the MAC.
void ND_ADD_OPTION_MAC(std::span<std::uint8_t, OPT_MAC_BYTES> option, std::uint8_t type, const std::uint8_t mac[6]) {
    option[0] = type;
    option[1] = 1;
    std::memcpy(option.data() + 2, mac, 6);
}

// Ethernet and IPv6 headers for an ICMPv6 message of `length` bytes, which
// is zeroed; empty when the frame has no room for it.
Room StartMessage(Room frame, const std::uint8_t destination_mac[6], const std::uint8_t source_mac[6],
                  const std::uint8_t source[16], const std::uint8_t destination[16], std::size_t length) {
    if (frame.size() < ND_FRAME_HEADER + length) return {};
    std::memset(frame.data(), 0, ND_FRAME_HEADER + length);
    std::memcpy(frame.data(), destination_mac, 6);
    std::memcpy(frame.data() + 6, source_mac, 6);
    Put16(frame.data() + 12, ETH_IPV6);
    Room ip = frame.subspan(ETH_HEADER);
    ip[0] = 0x60;  // traffic class and flow label 0
    Put16(ip.data() + 4, static_cast<std::uint16_t>(length));
    ip[6] = ICMPV6;
    ip[7] = ND_HOP_LIMIT;
    std::memcpy(ip.data() + 8, source, 16);
    std::memcpy(ip.data() + 24, destination, 16);
    return ip.subspan(IP6_HEADER, length);
}

void FinishMessage(Room frame, std::size_t length) {
    std::uint8_t* ip = frame.data() + ETH_HEADER;
    std::uint16_t c = IP6_CHECKSUM(ip + IP6_HEADER, ICMPV6, static_cast<std::uint16_t>(length));
    std::memcpy(ip + IP6_HEADER + 2, &c, 2);
}

// What the interface puts in the source field of what it sends: its first
// IPv6 address, :: when it has none yet.
const std::uint8_t* SourceOf(const Driver* drvr) {
    if (drvr->n_addresses_v6 >= 1) return drvr->addresses_v6[1].address;
    return IPDEF::IPV6_ANY.data();
}

// Builds and sends one message in a buffer of the interface's own pool;
// nothing goes out when the pool has none. `fill` writes what follows type,
// code and checksum within the `length` bytes of the message.
template <typename Fill>
void SendMessage(Driver* drvr, const std::uint8_t destination_mac[6], const std::uint8_t destination[16],
                 std::uint8_t type, std::size_t length, Fill fill) {
    PACKET* packet = drvr->pool.GET_FREE(0);
    if (!packet) return;
    Room frame = FrameRoom(packet);
    Room icmp = StartMessage(frame, destination_mac, drvr->mac, SourceOf(drvr), destination, length);
    if (icmp.empty()) {
        RELEASE(packet);
        return;
    }
    icmp[0] = type;
    fill(icmp);
    FinishMessage(frame, length);
    packet->length = static_cast<std::uint16_t>(ND_FRAME_HEADER + length);
    DUMP(0, packet, 0);
    drvr->SENDV6(packet);
    RELEASE(packet);
}

// A solicitation or advertisement carries our MAC, except from :: where the
// option would be invalid, and on a link without link-layer addresses (a
// dial-up line), whose peers refuse an address option of the wrong size.
std::size_t WithMacOption(std::size_t fixed, const Driver* drvr) {
    return IsUnspecified(SourceOf(drvr)) || drvr->no_arp ? fixed : fixed + OPT_MAC_BYTES;
}

void AddMacOption(Room icmp, std::size_t at, std::uint8_t type, const Driver* drvr) {
    if (icmp.size() >= at + OPT_MAC_BYTES) ND_ADD_OPTION_MAC(icmp.subspan(at).first<OPT_MAC_BYTES>(), type, drvr->mac);
}

void SendAdvertisement(Driver* drvr, const std::uint8_t target[16], bool solicited,
                       const std::uint8_t destination[16], const std::uint8_t destination_mac[6]) {
    if (Tracing()) WriteAddress("sending neighbor advertise ", target);
    SendMessage(drvr, destination_mac, destination, TYPE_NA, drvr->no_arp ? NA_LENGTH : NA_SENT, [&](Room icmp) {
        icmp[4] = solicited ? NA_SOLICITED : 0;  // router and override never set
        std::memcpy(icmp.data() + 8, target, 16);
        AddMacOption(icmp, NA_LENGTH, OPT_TARGET_MAC, drvr);
    });
}

// ---- The neighbour list

void Link(NEIGHBOR* e) {  // just before the head: last in walk order
    if (!NEIGHBORS) {
        e->next = e->prev = e;
        NEIGHBORS = e;
        return;
    }
    e->next = NEIGHBORS;
    e->prev = NEIGHBORS->prev;
    NEIGHBORS->prev->next = e;
    NEIGHBORS->prev = e;
}

void Unlink(NEIGHBOR* e) {
    if (e->next == e) {
        NEIGHBORS = nullptr;
    } else {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        if (NEIGHBORS == e) NEIGHBORS = e->next;
    }
    e->next = e->prev = nullptr;
}

// The entry for the address on the interface, made the head; nil when none.
NEIGHBOR* FindNeighbor(const std::uint8_t address[16], const Driver* drvr) {
    NEIGHBOR* e = NEIGHBORS;
    for (std::int32_t i = 0; e && i < N_NEIGHBORS; ++i, e = e->next) {
        if (e->drvr == drvr && Equal16(e->address, address)) {
            NEIGHBORS = e;  // the list is circular: the order stays, the walk starts here
            return e;
        }
    }
    return nullptr;
}

// The frames that waited for this entry go out to its MAC. Only those waiting
// now: a send that queues anew meanwhile cannot keep us here.
void SendWaiting(NEIGHBOR* e) {
    NET_PKT::LOCK();
    std::int32_t n = e->waiting.count;
    NET_PKT::UNLOCK();
    for (; n > 0; --n) {
        PACKET* p = e->waiting.GET();
        if (!p) break;
        if (p->length >= ETH_HEADER) {
            std::memcpy(FrameRoom(p).data(), e->mac, 6);
            e->drvr->SENDV6(p);
        }
        RELEASE(p);
    }
}

// Leaves the incomplete state: whatever waited goes to the MAC just learned.
void Resolved(NEIGHBOR* e, std::uint8_t state) {
    e->state = state;
    if (state == ND_REACHABLE) e->timer = VXD_SEM::FUTURE(static_cast<std::int32_t>(ND_REACHABLE_MS));
    SendWaiting(e);
}

void QueueWaiting(NEIGHBOR* e, Driver* drvr, const PACKET* packet) {
    if (packet->length < ETH_HEADER) return;
    PACKET* copy = drvr->pool.GET_FREE(1);
    if (!copy) return;
    if (packet->length > copy->capacity()) {
        RELEASE(copy);
        return;
    }
    COPY_PACKET(copy, packet);
    NET_PKT::LOCK();
    const bool full = e->waiting.count >= ND_MAX_WAITING;
    NET_PKT::UNLOCK();
    if (full) {
        PACKET* oldest = e->waiting.GET();
        RELEASE(oldest);
    }
    e->waiting.PUT(copy);
}

// ---- The prefix list

void LinkPrefix(PREFIX_ENTRY* e) {
    if (!PREFIXES) {
        e->next = e->prev = e;
        PREFIXES = e;
        return;
    }
    e->next = PREFIXES;
    e->prev = PREFIXES->prev;
    PREFIXES->prev->next = e;
    PREFIXES->prev = e;
}

void UnlinkPrefix(PREFIX_ENTRY* e) {
    if (e->next == e) {
        PREFIXES = nullptr;
    } else {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        if (PREFIXES == e) PREFIXES = e->next;
    }
    e->next = e->prev = nullptr;
}

// ---- Received messages

// Whether an option's MAC may go into the cache: on Ethernet only a station
// address (a group or all-zero MAC would swallow or scatter what we send);
// a link without addresses takes what the option says.
bool LearnableMac(const Driver* drvr, bool found, const std::uint8_t mac[6]) {
    if (!found) return false;
    return drvr->no_arp || UnicastMac(mac);
}

void ProcessRouterAdvertisement(const NdMessage& m, Driver* drvr) {
    Bytes icmp = m.icmp;
    if (icmp.size() < RA_LENGTH) return;
    // Only a router on this link speaks from a link-local address; anything
    // else is forged or forwarded from elsewhere.
    if (!IsLinkLocal(m.source)) return;
    if (Tracing()) {
        TRACESTREAM::LINE("receive router advertise : flags=", HEX::HEX2(icmp[5]), " lifetime=",
                          Get16(icmp.data() + 6), " reachabletime=", Get32(icmp.data() + 8),
                          " retranstimer=", Get32(icmp.data() + 12));
    }
    if (!ROUTER) {
        void* block = VXD_NEW(sizeof(ROUTER_INFO));
        if (block) {
            ROUTER = ::new (block) ROUTER_INFO{};
            ROUTER->drvr = drvr;
            std::memcpy(ROUTER->address, m.source, 16);
        }
    }
    const bool forming = (drvr->autoconfig & 1) != 0 && drvr->awaiting_ra != 0;
    ForEachOption(icmp, RA_LENGTH, [&](std::uint8_t type, std::size_t units, Bytes option) {
        const bool tracing = Tracing();
        if (tracing) {
            TRACESTREAM::WRITE("opt=");
            TRACESTREAM::WRITE(static_cast<std::int64_t>(type));
            TRACESTREAM::WRITE(" len=");
            TRACESTREAM::WRITE(static_cast<std::int64_t>(units));
        }
        if ((type == OPT_SOURCE_MAC || type == OPT_TARGET_MAC) && units == 1) {
            if (tracing) TRACESTREAM::LINE(" eth=", IPDEF::ETHER_STR(IPDEF::MacIn(option.data() + 2, 6)));
            return;
        }
        if (type == OPT_PREFIX && units == OPT_PREFIX_UNITS) {
            const std::uint8_t length = option[2];
            const std::uint8_t flags = option[3];
            const std::uint32_t valid = Get32(option.data() + 4);
            const std::uint32_t preferred = Get32(option.data() + 8);
            const std::uint8_t* prefix = option.data() + 16;
            if (tracing) {
                TRACESTREAM::LINE(" prefix=", IPDEF::IP_STR_V6(V6(prefix)), '/', length, " flags=",
                                  HEX::HEX2(flags), " valid lifetime=", valid, " preferred lifetime=", preferred);
            }
            if (length > 128) return;  // no such prefix
            FIND_PREFIX(drvr, prefix, length, flags, valid, preferred, m.source);
            if (forming && (flags & PREFIX_AUTONOMOUS) && length == 64 && !IsLinkLocal(prefix)) {
                std::uint8_t address[16];
                std::memcpy(address, prefix, 8);
                std::memcpy(address + 8, drvr->interface_id, 8);
                // The same prefix twice in one advertisement forms one address.
                if (!drvr->ISADDRESSV6(address)) drvr->BUILD_ADDRESS_EUI64(prefix);
            }
            return;
        }
        if (type == OPT_MTU && units == 1) {
            if (tracing) TRACESTREAM::LINE(" mtu=", Get32(option.data() + 4));
            return;
        }
        if (tracing) TRACESTREAM::WRITELN();
    });
    drvr->awaiting_ra = 0;
}

void ProcessNeighborSolicitation(const NdMessage& m, Driver* drvr) {
    Bytes icmp = m.icmp;
    if (icmp.size() < NS_LENGTH) return;
    const std::uint8_t* target = icmp.data() + 8;
    if (IsMulticast(target)) return;
    if (Tracing()) WriteAddress("receive neighbor solicit ", target);
    const bool ours = drvr->ISADDRESSV6(target);

    if (IsUnspecified(m.source)) {
        // A node checking that the address is free: it has no address to
        // learn and hears the answer on the all-nodes group.
        std::uint8_t group_mac[6];
        IPDEF::CVTMULTICASTV6(IPDEF::IPV6_ALL_NODES, IPDEF::MacOut(group_mac, 6));
        if (ours) SendAdvertisement(drvr, target, false, IPDEF::IPV6_ALL_NODES.data(), group_mac);
        return;
    }
    if (IsMulticast(m.source) || drvr->ISADDRESSV6(m.source)) return;

    std::uint8_t option_mac[6];
    const bool have_mac = LearnableMac(drvr, FindMacOption(icmp, NS_LENGTH, OPT_SOURCE_MAC, option_mac), option_mac);

    NEIGHBOR* entry;
    if (have_mac || drvr->no_arp)
        entry = FIND_AND_ADD_NEIGHBOR(m.source, drvr, ND_STALE);
    else
        entry = FindNeighbor(m.source, drvr);  // nothing to learn: no entry is made
    if (entry) {
        const std::uint8_t before = entry->state;
        if (have_mac && std::memcmp(entry->mac, option_mac, 6) != 0) {
            entry->state = ND_STALE;
            std::memcpy(entry->mac, option_mac, 6);
        }
        if (before == ND_INCOMPLETE && entry->state != ND_INCOMPLETE) Resolved(entry, entry->state);
    }
    if (!ours) return;
    if (entry && entry->state != ND_INCOMPLETE) {
        ADVERTISE(target, true, entry);
        return;
    }
    // Not resolved: answer the station the solicitation came from.
    const std::uint8_t* mac = ZERO_MAC;
    if (!drvr->no_arp) {
        if (!UnicastMac(m.eth_source)) return;
        mac = m.eth_source;
    }
    SendAdvertisement(drvr, target, true, m.source, mac);
}

void ProcessNeighborAdvertisement(const NdMessage& m, Driver* drvr) {
    Bytes icmp = m.icmp;
    if (icmp.size() < NA_LENGTH) return;
    const std::uint8_t flags = icmp[4];
    const std::uint8_t* target = icmp.data() + 8;
    if (IsMulticast(target)) return;
    if (IsMulticast(m.destination) && (flags & NA_SOLICITED)) return;  // no one asked a group
    if (Tracing()) WriteAddress("receive neighbor advertise ", target);
    if (drvr->ISADDRESSV6(target)) return;

    // An advertisement only updates what we asked about or already know.
    NEIGHBOR* entry = FindNeighbor(target, drvr);
    if (!entry) return;
    std::uint8_t option_mac[6];
    const bool have_mac = LearnableMac(drvr, FindMacOption(icmp, NA_LENGTH, OPT_TARGET_MAC, option_mac), option_mac);
    const std::uint8_t state = (flags & NA_SOLICITED) ? ND_REACHABLE : ND_STALE;

    if (entry->state == ND_INCOMPLETE) {
        // On Ethernet an answer without the address resolves nothing; a link
        // without addresses has none to give.
        if (!have_mac && !drvr->no_arp) return;
        if (have_mac) std::memcpy(entry->mac, option_mac, 6);
        Resolved(entry, state);
        return;
    }
    entry->state = state;
    if (state == ND_REACHABLE) entry->timer = VXD_SEM::FUTURE(static_cast<std::int32_t>(ND_REACHABLE_MS));
    if (have_mac && (flags & NA_OVERRIDE)) std::memcpy(entry->mac, option_mac, 6);
}

void FreeNeighbors(const Driver* only) {
    std::int32_t n = N_NEIGHBORS;
    NEIGHBOR* e = NEIGHBORS;
    for (; e && n > 0; --n) {
        NEIGHBOR* next = e->next;
        if (!only || e->drvr == only) DROP_NEIGHBOR(e);
        e = NEIGHBORS ? next : nullptr;
    }
}

void FreePrefixes(const Driver* only) {
    std::int32_t n = N_PREFIXES;
    PREFIX_ENTRY* e = PREFIXES;
    for (; e && n > 0; --n) {
        PREFIX_ENTRY* next = e->next;
        if (!only || e->drvr == only) DROP_PREFIX(e);
        e = PREFIXES ? next : nullptr;
    }
}

void FreeRouter() {
    if (!ROUTER) return;
    ROUTER_INFO* r = ROUTER;
    ROUTER = nullptr;
    r->~ROUTER_INFO();
    VXD_FREEMEM(r, sizeof(ROUTER_INFO));
}

}  // namespace

// ---- Autoconfiguration

void AUTO_CONFIG_DRVR(Driver* drvr) {
    if (!drvr) return;
    drvr->n_addresses_v6 = 0;
    drvr->awaiting_ra = 1;
    drvr->BUILD_ADDRESS_EUI64(IPDEF::IPV6_LINK_LOCAL.data());
    ROUTER_SOLICIT(drvr);
}

void ROUTER_SOLICIT(Driver* drvr) {
    if (!drvr) return;
    std::uint8_t mac[6];
    IPDEF::CVTMULTICASTV6(IPDEF::IPV6_ALL_ROUTERS, IPDEF::MacOut(mac, 6));
    // The message has no target: the line names where it goes.
    if (Tracing()) WriteAddress("sending router solicit ", IPDEF::IPV6_ALL_ROUTERS.data());
    SendMessage(drvr, mac, IPDEF::IPV6_ALL_ROUTERS.data(), TYPE_RS, WithMacOption(RS_LENGTH, drvr),
                [&](Room icmp) { AddMacOption(icmp, RS_LENGTH, OPT_SOURCE_MAC, drvr); });
}

void SOLICIT(bool multicast, NEIGHBOR* entry) {
    if (!entry || !entry->drvr) return;
    Driver* drvr = entry->drvr;
    std::uint8_t destination[16];
    std::uint8_t mac[6];
    if (multicast) {
        // The target's solicited-node group: ff02::1:ff00:0 with its last 24 bits.
        std::memcpy(destination, IPDEF::IPV6_NEIGHBOR_DISCOVERY.data(), 16);
        destination[12] = 0xFF;
        std::memcpy(destination + 13, entry->address + 13, 3);
        IPDEF::CVTMULTICASTV6(V6(destination), IPDEF::MacOut(mac, 6));
    } else {
        std::memcpy(destination, entry->address, 16);
        std::memcpy(mac, entry->mac, 6);
    }
    if (Tracing()) WriteAddress("sending neighbor solicit ", entry->address);
    SendMessage(drvr, mac, destination, TYPE_NS, WithMacOption(NS_LENGTH, drvr), [&](Room icmp) {
        std::memcpy(icmp.data() + 8, entry->address, 16);
        AddMacOption(icmp, NS_LENGTH, OPT_SOURCE_MAC, drvr);
    });
}

void ADVERTISE(const std::uint8_t target[16], bool solicited, NEIGHBOR* entry) {
    if (!entry || !entry->drvr) return;
    SendAdvertisement(entry->drvr, target, solicited, entry->address, entry->mac);
}

// ---- The neighbour cache

NEIGHBOR* FIND_AND_ADD_NEIGHBOR(const std::uint8_t address[16], Driver* drvr, std::uint8_t state) {
    if (NEIGHBOR* known = FindNeighbor(address, drvr)) return known;
    NEIGHBOR* e = nullptr;
    if (N_NEIGHBORS < MAX_NEIGHBORS) {
        if (void* block = VXD_NEW(sizeof(NEIGHBOR))) {
            e = ::new (block) NEIGHBOR{};
            e->waiting.RESET();
            Link(e);
            N_NEIGHBORS += 1;
        }
    }
    if (!e) {
        // Full, or no memory: the entry last in walk order is taken over. An
        // empty cache without memory has none to give.
        if (!NEIGHBORS) return nullptr;
        e = NEIGHBORS->prev;
        e->waiting.FREE_ALL();
    }
    if (Tracing()) WriteAddress("create neighbor ", address);
    std::memcpy(e->address, address, 16);
    e->drvr = drvr;
    std::memset(e->mac, 0, 6);
    e->state = state;
    e->retries = 0;
    return e;
}

void DROP_NEIGHBOR(NEIGHBOR* entry) {
    if (!entry) return;
    if (Tracing()) WriteAddress("drop neighbor ", entry->address);
    Unlink(entry);
    N_NEIGHBORS -= 1;
    entry->waiting.FREE_ALL();
    entry->~NEIGHBOR();
    VXD_FREEMEM(entry, sizeof(NEIGHBOR));
}

bool FIND_NEIGHBOR(Driver* drvr, PACKET* packet, const std::uint8_t next_hop[16]) {
    if (!drvr || !packet || packet->length < ETH_HEADER) return false;
    std::uint8_t* destination_mac = FrameRoom(packet).data();
    if (IsMulticast(next_hop)) {
        IPDEF::CVTMULTICASTV6(V6(next_hop), IPDEF::MacOut(destination_mac, 6));
        return true;
    }
    IpLockHold hold;
    // A link without link-layer addresses (a dial-up line) has nothing to
    // resolve, and its peer need not listen on solicited-node groups there
    // (Linux does not join them on such a link, so it never answers): the
    // frame goes now, as IPv4 skips ARP on such a link. A known entry still
    // gives its MAC; none is made.
    if (drvr->no_arp) {
        const NEIGHBOR* known = FindNeighbor(next_hop, drvr);
        if (known && known->state != ND_INCOMPLETE)
            std::memcpy(destination_mac, known->mac, 6);
        else
            std::memset(destination_mac, 0, 6);
        return true;
    }
    NEIGHBOR* e = FIND_AND_ADD_NEIGHBOR(next_hop, drvr, ND_INCOMPLETE);
    if (!e) return false;  // nowhere to wait: the frame is dropped
    if (e->state == ND_INCOMPLETE) {
        QueueWaiting(e, drvr, packet);
        SOLICIT(true, e);
        e->timer = VXD_SEM::FUTURE(static_cast<std::int32_t>(ND_RETRANS_MS));
        return false;
    }
    // Stale entries are used as they are: they never move on to delay or probe.
    std::memcpy(destination_mac, e->mac, 6);
    return true;
}

void ND_CHECK_TIMER() {
    IpLockHold hold;
    std::int32_t n = N_NEIGHBORS;
    NEIGHBOR* e = NEIGHBORS;
    for (; e && n > 0; --n) {
        NEIGHBOR* next = e->next;
        bool dropped = false;
        switch (e->state) {
        case ND_INCOMPLETE:
            if (!VXD_SEM::ELAPSED(e->timer)) break;
            if (e->retries < ND_MAX_RETRIES) {
                SOLICIT(true, e);
                e->timer = VXD_SEM::FUTURE(static_cast<std::int32_t>(ND_RETRANS_MS));
                e->retries += 1;
            } else {
                DROP_NEIGHBOR(e);
                dropped = true;
            }
            break;
        case ND_REACHABLE:
            if (VXD_SEM::ELAPSED(e->timer)) e->state = ND_STALE;
            break;
        case ND_DELAY:
            if (VXD_SEM::ELAPSED(e->timer)) e->state = ND_PROBE;
            break;
        case ND_PROBE:
            if (!VXD_SEM::ELAPSED(e->timer)) break;
            SOLICIT(false, e);
            e->timer = VXD_SEM::FUTURE(static_cast<std::int32_t>(ND_RETRANS_MS));
            break;
        default:
            break;
        }
        e = (dropped && !NEIGHBORS) ? nullptr : next;
    }
}

void ND_PROCESS_PACKET(PACKET* packet, Driver* drvr) {
    if (!packet || !drvr) return;
    NdMessage m{};
    if (!ReadNd(FrameInUse(packet), m)) return;
    IpLockHold hold;
    switch (m.icmp[0]) {
    case TYPE_RS:
        if (m.icmp.size() >= RS_LENGTH && Tracing()) TRACESTREAM::LINE("receive router solicit");
        break;
    case TYPE_RA:
        ProcessRouterAdvertisement(m, drvr);
        break;
    case TYPE_NS:
        ProcessNeighborSolicitation(m, drvr);
        break;
    case TYPE_NA:
        ProcessNeighborAdvertisement(m, drvr);
        break;
    case TYPE_REDIRECT:
    default:
        break;
    }
}

void FREE_NEIGHBOR_CACHE_DRIVER(Driver* drvr) {
    if (!drvr) return;
    IpLockHold hold;
    FreeNeighbors(drvr);
}

void FREE_NEIGHBOR_CACHE() {
    IpLockHold hold;
    FreeNeighbors(nullptr);
}

// ---- Prefixes and the router

bool FIND_PREFIX(Driver* drvr, const std::uint8_t prefix[16], std::int32_t length, std::uint8_t,
                 std::uint32_t, std::uint32_t, const std::uint8_t router[16]) {
    // The flags and lifetimes are not kept: a learned prefix never expires.
    IpLockHold hold;
    PREFIX_ENTRY* e = PREFIXES;
    for (std::int32_t i = 0; e && i < N_PREFIXES; ++i, e = e->next) {
        if (e->drvr == drvr && e->route.prefix_length == length && Equal16(e->prefix, prefix)) {
            PREFIXES = e;
            return false;
        }
    }
    e = nullptr;
    if (N_PREFIXES < MAX_PREFIXES) {
        if (void* block = VXD_NEW(sizeof(PREFIX_ENTRY))) {
            e = ::new (block) PREFIX_ENTRY{};
            LinkPrefix(e);
            N_PREFIXES += 1;
        }
    }
    if (!e) {
        if (!PREFIXES) return false;
        e = PREFIXES->prev;
    }
    std::memcpy(e->prefix, prefix, 16);
    e->route.INIT(prefix, router, length);
    e->drvr = drvr;
    return true;
}

void DROP_PREFIX(PREFIX_ENTRY* entry) {
    if (!entry) return;
    if (Tracing()) WriteAddress("drop prefix ", entry->prefix);
    UnlinkPrefix(entry);
    N_PREFIXES -= 1;
    entry->~PREFIX_ENTRY();
    VXD_FREEMEM(entry, sizeof(PREFIX_ENTRY));
}

void FREE_PREFIX_DRIVER(Driver* drvr) {
    if (!drvr) return;
    IpLockHold hold;
    FreePrefixes(drvr);
    if (ROUTER && ROUTER->drvr == drvr) FreeRouter();
}

void FREE_PREFIX_LIST() {
    IpLockHold hold;
    FreePrefixes(nullptr);
}

void ND_STOP() {
    IpLockHold hold;
    FreeNeighbors(nullptr);
    FreePrefixes(nullptr);
    FreeRouter();
}

bool LEARNED_ROUTE(const std::uint8_t destination[16], Driver*& drvr, std::uint8_t next_hop[16]) {
    IpLockHold hold;
    PREFIX_ENTRY* e = PREFIXES;
    for (std::int32_t i = 0; e && i < N_PREFIXES; ++i, e = e->next) {
        if (!e->route.MATCH(destination)) continue;
        drvr = e->drvr;
        std::memcpy(next_hop, e->route.gateway, 16);
        return true;
    }
    return false;
}

bool DEFAULT_ROUTER(Driver*& drvr, std::uint8_t address[16]) {
    IpLockHold hold;
    if (!ROUTER) return false;
    drvr = ROUTER->drvr;
    std::memcpy(address, ROUTER->address, 16);
    return true;
}

}  // namespace NET_IPV6
