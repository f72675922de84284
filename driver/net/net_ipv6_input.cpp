// IPv6 input: header checks, extension headers, reassembly, ICMPv6 echo and
// errors, the hand-over to neighbour discovery, tunnels and forwarding.
#include <cstring>

#include "driver/net/ipv6_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_nd.h"
#include "driver/net/net_tun.h"
#include "driver/net/reasm_blocks.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/services/vxd_sem.h"

namespace NET_IPV6 {

namespace {

constexpr std::int32_t FRAME_OVERHEAD = ETH_HEADER + IPV6::HEADER;  // 54
constexpr std::int32_t ERROR_LIMIT = 576;  // an ICMPv6 error datagram stays within it

// One reassembly: the datagram is built in a LARGE_Q buffer.
struct REASM {
    REASM* next;
    REASM* prev;
    REASM_BLOCKS::MAP<MAX_DATA_V6 / 8 / 8> blocks;
    PACKET* buffer;
    std::uint8_t* data;
    std::uint32_t deadline;
    std::uint32_t ident;

    // The caller has checked offset * 8 + length against MAX_DATA_V6.
    void STORE_FRAG(const std::uint8_t* bytes, std::int32_t length, std::int32_t offset, bool last) {
        length = blocks.MARK(length, offset, last);
        std::memcpy(data + offset * 8, bytes, static_cast<std::size_t>(length));
        deadline = VXD_SEM::FUTURE(NET_IP::REASM_TIMEOUT);
    }
    bool COMPLETE() {
        if (!blocks.ALL_IN()) return false;
        IPV6::SetPayloadLength(buffer->ip(), blocks.total);
        buffer->length = static_cast<std::uint16_t>(blocks.total + FRAME_OVERHEAD);
        return true;
    }
};

constexpr int REASM_RECORDS = 8;

struct {
    REASM* active = nullptr;
    REASM* free = nullptr;
    REASM* records = nullptr;
} REASM_LIST_V6;

void RELEASE_REASM(REASM* r) {
    RELEASE(r->buffer);
    r->buffer = nullptr;
    REASM_BLOCKS::PUT_BACK(REASM_LIST_V6, r);
}

REASM* FIND_REASM_V6(const std::uint8_t* source, const std::uint8_t* destination, std::uint32_t ident) {
    for (REASM* r = REASM_LIST_V6.active; r; r = r->next) {
        const std::uint8_t* h = r->buffer->ip();
        if (r->ident == ident && IPV6::Equal(IPV6::Source(h), source) &&
            IPV6::Equal(IPV6::Destination(h), destination))
            return r;
    }
    return nullptr;
}

// The fragment header at `position` (bytes from the fixed header's start,
// with its 8 bytes inside the payload), `skipped` bytes of extension headers
// before it.
PACKET* ASSEMBLE_FRAGMENT_V6(PACKET* fragment, std::int32_t position, std::int32_t skipped) {
    std::uint8_t* h = fragment->ip();
    const std::uint8_t* header = h + position;
    std::uint16_t word = IPV6::Get16(header + 2);
    std::int32_t offset = word >> 3;
    bool more = (word & IPV6::FRAG_MORE) != 0;
    std::int32_t length = IPV6::PayloadLength(h) - skipped - IPV6::FRAG_HEADER;
    if (TRACING(TRACE_IPV6))
        TRACESTREAM::LINE("Recv fragment Len=", length, " Ofs=", offset, " hdr_len = ", skipped);
    if (offset * 8 + length > MAX_DATA_V6) return nullptr;
    std::uint32_t ident = IPV6::Get32(header + 4);
    REASM* r = FIND_REASM_V6(IPV6::Source(h), IPV6::Destination(h), ident);
    if (!r) {
        if (!REASM_LIST_V6.free) return nullptr;
        PACKET* buffer = NET_IP::LARGE_Q.GET_FREE(1);
        if (!buffer) return nullptr;
        if (buffer->capacity() < static_cast<std::size_t>(FRAME_OVERHEAD + MAX_DATA_V6)) {
            RELEASE(buffer);
            return nullptr;
        }
        r = REASM_BLOCKS::TAKE<REASM>(REASM_LIST_V6);
        r->blocks.CLEAR();
        r->buffer = buffer;
        // The Ethernet and fixed headers; the extension headers before the
        // fragment header do not survive.
        std::memcpy(buffer->frame, fragment->frame, FRAME_OVERHEAD);
        buffer->length = static_cast<std::uint16_t>(FRAME_OVERHEAD);
        IPV6::NextHeader(buffer->ip()) = header[0];
        r->data = buffer->ip() + IPV6::HEADER;
        r->ident = ident;
    }
    r->STORE_FRAG(header + IPV6::FRAG_HEADER, length, offset, !more);
    if (!r->COMPLETE()) return nullptr;
    PACKET* whole = r->buffer;
    r->buffer = nullptr;
    RELEASE_REASM(r);
    return whole;
}

bool IsExtension(std::uint8_t next) {
    return next == IPV6::NEXT_HOP_BY_HOP || next == IPV6::NEXT_ROUTING || next == IPV6::NEXT_FRAGMENT ||
           next == IPV6::NEXT_NONE || next == IPV6::NEXT_DEST_OPTIONS;
}

bool ForThisHost(const std::uint8_t* destination) {
    if (ISLOCAL_V6(destination) || IPV6::IsMulticast(destination)) return true;
    // Nothing configured yet: everything is this host's.
    const ADDRESS_ENTRY_V6* first = FIRST_ENTRY_V6(NET_IP::DEF_DRVR);
    return !first || IPV6::IsZero(first->address);
}

// The address a reply goes out from: the one the datagram was sent to,
// unless that is not this host's own or is a group.
void ReplyAddresses(std::uint8_t* h, const std::uint8_t* offender_source, const std::uint8_t* offender_destination) {
    std::uint8_t source[16];
    if (!ISLOCAL_V6(offender_destination) || IPV6::IsMulticast(offender_destination))
        FIND_SOURCE_IP_V6(offender_destination, source);
    else
        std::memcpy(source, offender_destination, 16);
    std::uint8_t destination[16];
    std::memcpy(destination, offender_source, 16);
    std::memcpy(IPV6::Source(h), source, 16);
    std::memcpy(IPV6::Destination(h), destination, 16);
}

void IcmpError(PACKET* packet, std::uint8_t type, std::uint8_t code) {
    std::uint8_t* h = packet->ip();
    std::int32_t payload = IPV6::PayloadLength(h);
    // The offending datagram as far as it really lies in the frame.
    std::int32_t held = static_cast<std::int32_t>(packet->length) - FRAME_OVERHEAD;
    if (held < 0) return;
    if (payload > held) payload = held;
    std::int32_t n = payload + 48;
    if (n + IPV6::HEADER > ERROR_LIMIT) n = ERROR_LIMIT - IPV6::HEADER;
    // The buffer must hold the error datagram; a smaller one quotes less.
    std::int32_t room = static_cast<std::int32_t>(packet->capacity()) - FRAME_OVERHEAD;
    if (n > room) n = room;
    if (n < 8) return;
    std::uint8_t offender_source[16];
    std::uint8_t offender_destination[16];
    std::memcpy(offender_source, IPV6::Source(h), 16);
    std::memcpy(offender_destination, IPV6::Destination(h), 16);
    std::memmove(h + IPV6::HEADER + 8, h, static_cast<std::size_t>(n - 8));
    std::uint8_t* icmp = h + IPV6::HEADER;
    icmp[0] = type;
    icmp[1] = code;
    std::memset(icmp + 2, 0, 6);
    IPV6::NextHeader(h) = IPV6::NEXT_ICMPV6;
    IPV6::SetPayloadLength(h, static_cast<std::uint16_t>(n));
    ReplyAddresses(h, offender_source, offender_destination);
    std::uint16_t c = IP6_CHECKSUM(icmp, IPV6::NEXT_ICMPV6, static_cast<std::uint16_t>(n));
    std::memcpy(icmp + 2, &c, 2);
    packet->length = static_cast<std::uint16_t>(n + FRAME_OVERHEAD);
    IP_SEND_V6(packet, 64);
}

bool LinkBroadcast(const PACKET* packet) {
    static const std::uint8_t all_ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return std::memcmp(packet->frame, all_ones, 6) == 0;
}

void BadHeader(PACKET* packet, std::int32_t interface) {
    if (TRACING(TRACE_IPV6)) {
        TRACESTREAM::LINE("Bad ipv6 header");
        DUMP_RAW(interface, packet, 0, TRACING(TRACE_IP_DETAIL));
    }
    ++NET_IP::IP_DROPPED;
}

// Steps over the extension headers of a datagram for this host, reassembling
// fragments; afterwards the upper-layer header follows the fixed header.
// False when the datagram is gone (dropped, or kept for reassembly).
bool StripExtensions(PACKET*& packet) {
    // Every round either leaves or consumes at least 8 bytes of a bounded
    // payload, so the walk ends.
    for (;;) {
        std::uint8_t* h = packet->ip();
        std::int32_t payload = IPV6::PayloadLength(h);
        std::int32_t end = IPV6::HEADER + payload;
        std::uint8_t next = IPV6::NextHeader(h);
        std::int32_t position = IPV6::HEADER;
        std::int32_t skipped = 0;
        bool assembled = false;
        while (IsExtension(next)) {
            if (next == IPV6::NEXT_FRAGMENT) {
                // A fragment header cut short holds no offset or identification to go by.
                if (position + IPV6::FRAG_HEADER > end) return false;
                PACKET* whole = ASSEMBLE_FRAGMENT_V6(packet, position, skipped);
                if (!whole) return false;
                RELEASE(packet);
                packet = whole;
                assembled = true;
                break;
            }
            if (position + 2 > end) return false;
            std::int32_t size = 8 * h[position + 1] + 8;
            if (position + size > end) return false;
            next = h[position];
            position += size;
            skipped += size;
        }
        if (assembled) continue;
        IPV6::NextHeader(h) = next;
        if (skipped > 0 && payload > 0) {
            std::memmove(h + IPV6::HEADER, h + IPV6::HEADER + skipped, static_cast<std::size_t>(payload - skipped));
            IPV6::SetPayloadLength(h, static_cast<std::uint16_t>(payload - skipped));
            packet->length = static_cast<std::uint16_t>(packet->length - skipped);
        }
        return true;
    }
}

void ForHost(PACKET*& packet, std::int32_t interface) {
    std::uint8_t* h = packet->ip();
    if (IPV6::HopLimit(h) == 0) {
        ICMP_TIMEEXCEEDED_V6(packet, 0);
        return;
    }
    std::uint8_t next = IPV6::NextHeader(h);
    std::int32_t payload = IPV6::PayloadLength(h);
    if (next == IPV6::NEXT_ICMPV6) {
        // Type, code and checksum at least.
        if (payload < 4) return;
        std::uint16_t c = IP6_CHECKSUM(h + IPV6::HEADER, next, static_cast<std::uint16_t>(payload));
        if (c != 0) {
            TRACESTREAM::LINE("ICMP6 checksum error ", HEX::HEX4(c));
            return;
        }
        std::uint8_t type = h[IPV6::HEADER];
        if (type == 128) {
            // A group this host has not joined is not asking this host.
            if (IPV6::IsMulticast(IPV6::Destination(h)) && !ISJOINED_V6(IPV6::Destination(h))) {
                ++NET_IP::IP_DROPPED;
                return;
            }
            ICMP_ECHO_V6(packet);
            return;
        }
        if (type >= 133 && type <= 137) {
            Driver* drvr = interface >= 1 && interface <= NET_IP::MAX_DRIVERS ? NET_IP::DRVR[interface] : nullptr;
            if (drvr) ND_PROCESS_PACKET(packet, drvr);
            return;
        }
    } else if (next == 4) {
        PROCESS_V6_TUNNEL(packet, 4);
        return;
    } else if (next == 41) {
        PROCESS_V6_TUNNEL(packet, 6);
        return;
    }
    if (NET_IP::IP_DELIVER_V6) NET_IP::IP_DELIVER_V6(packet);
}

}  // namespace

bool REASM_INIT_V6() {
    REASM_DONE_V6();
    void* block = VXD_NEW(sizeof(REASM) * REASM_RECORDS);
    if (!block) return false;
    REASM_LIST_V6.records = static_cast<REASM*>(block);
    for (int i = 0; i < REASM_RECORDS; ++i) {
        REASM* r = &REASM_LIST_V6.records[i];
        std::memset(static_cast<void*>(r), 0, sizeof *r);
        r->next = REASM_LIST_V6.free;
        REASM_LIST_V6.free = r;
    }
    return true;
}

void REASM_DONE_V6() {
    while (REASM_LIST_V6.active) RELEASE_REASM(REASM_LIST_V6.active);
    if (REASM_LIST_V6.records) VXD_FREEMEM(REASM_LIST_V6.records, sizeof(REASM) * REASM_RECORDS);
    REASM_LIST_V6.records = nullptr;
    REASM_LIST_V6.free = nullptr;
}

// The IP layer's large pool goes when it detaches: what reassembly holds of it goes back first.
void REASM_RELEASE_ALL_V6() {
    while (REASM_LIST_V6.active) RELEASE_REASM(REASM_LIST_V6.active);
}

void CHECK_REASM_TIMEOUT_V6() {
    for (REASM* r = REASM_LIST_V6.active; r;) {
        REASM* next = r->next;
        if (VXD_SEM::ELAPSED(r->deadline)) RELEASE_REASM(r);
        r = next;
    }
}

void IP_PROCESS_V6(PACKET*& packet, std::int32_t interface, bool from_wire) {
    std::int32_t room = static_cast<std::int32_t>(packet->length) - FRAME_OVERHEAD;
    std::uint8_t* h = packet->ip();
    if (room < 0) {
        if (TRACING(TRACE_IPV6)) TRACESTREAM::LINE("Bad ipv6 header");
        ++NET_IP::IP_DROPPED;
        return;
    }
    std::int32_t payload = IPV6::PayloadLength(h);
    if (IPV6::Version(h) != 6 || payload + IPV6::HEADER > MAX_DATAGRAM_V6 || payload > room) {
        BadHeader(packet, interface);
        return;
    }
    if (IPV6::IsAllOnes(IPV6::Source(h))) {
        ++NET_IP::IP_DROPPED;
        return;
    }
    // The loopback address never comes from a wire.
    if (from_wire && (IPV6::IsLoopback(IPV6::Source(h)) || IPV6::IsLoopback(IPV6::Destination(h)))) {
        ++NET_IP::IP_DROPPED;
        return;
    }
    // Decided before anything is taken apart: a datagram for another host is
    // forwarded as it came, extension headers, fragments and all.
    bool local = ForThisHost(IPV6::Destination(h));
    if (local && !StripExtensions(packet)) return;
    h = packet->ip();
    std::uint8_t next = IPV6::NextHeader(h);
    if (TRACING(TRACE_IPV6) && (!LinkBroadcast(packet) || TRACING(TRACE_IP_DETAIL) || (next != 6 && next != 17)))
        DUMP_RAW(interface, packet, 0, TRACING(TRACE_IP_DETAIL));
    if (NET_IP::FILTER_PROC && !NET_IP::FILTER_PROC(packet->length, packet->frame, 0, 2)) return;
    if (local) {
        ForHost(packet, interface);
        return;
    }
    Driver* drvr = interface >= 1 && interface <= NET_IP::MAX_DRIVERS ? NET_IP::DRVR[interface] : nullptr;
    if (drvr && (drvr->forward.load() & 1)) ROUTE_PACKET(packet);
}

void ICMP_ECHO_V6(PACKET* packet) {
    std::uint8_t* h = packet->ip();
    std::int32_t payload = IPV6::PayloadLength(h);
    std::uint8_t* icmp = h + IPV6::HEADER;
    icmp[0] = 129;
    icmp[2] = icmp[3] = 0;
    std::uint8_t offender_source[16];
    std::uint8_t offender_destination[16];
    std::memcpy(offender_source, IPV6::Source(h), 16);
    std::memcpy(offender_destination, IPV6::Destination(h), 16);
    ReplyAddresses(h, offender_source, offender_destination);
    // An odd last byte is summed with a zero behind it.
    if ((payload & 1) && static_cast<std::size_t>(FRAME_OVERHEAD + payload) < packet->capacity())
        h[IPV6::HEADER + payload] = 0;
    std::uint16_t c = IP6_CHECKSUM(icmp, IPV6::NEXT_ICMPV6, static_cast<std::uint16_t>(payload));
    std::memcpy(icmp + 2, &c, 2);
    IP_SEND_V6(packet, 64);
}

void ICMP_UNREACHABLE_V6(PACKET* packet, std::uint8_t code) { IcmpError(packet, 1, code); }
void ICMP_TIMEEXCEEDED_V6(PACKET* packet, std::uint8_t code) { IcmpError(packet, 3, code); }

void ROUTE_PACKET(PACKET* packet) {
    std::uint8_t* h = packet->ip();
    if (TRACING(TRACE_IPV6))
        TRACESTREAM::LINE("route packet to ", IPDEF::IP_STR_V6(IPDEF::V6In(IPV6::Destination(h), 16)));
    if (LinkBroadcast(packet)) {
        if (TRACING(TRACE_IPV6)) TRACESTREAM::LINE("Internal error - trying to route broadcast packet");
        return;
    }
    std::uint8_t hop = IPV6::HopLimit(h);
    if (hop > 1)
        IP_SEND_V6(packet, static_cast<std::uint8_t>(hop - 1));
    else
        ICMP_TIMEEXCEEDED_V6(packet, 0);
}

void PROCESS_V6_TUNNEL(PACKET*& packet, std::uint8_t inner_version) {
    std::uint8_t* h = packet->ip();
    std::int32_t payload = IPV6::PayloadLength(h);
    if (payload == 0) return;
    if ((h[IPV6::HEADER] >> 4) != inner_version) return;
    if (!NET_TUN::FIND_TUNNEL_V6(IPV6::Source(h), IPV6::Destination(h))) return;
    std::memmove(h, h + IPV6::HEADER, static_cast<std::size_t>(payload));
    packet->length = static_cast<std::uint16_t>(packet->length - IPV6::HEADER);
    // It came from a wire: its own addresses are checked again. The pass takes
    // it up under the slot it is polling then, as any queued datagram.
    packet->loopback = 0;
    NET_IP::IP_Q.queue.PUT(packet);
    packet = nullptr;
}

void IPV6_POLL() {
    CHECK_REASM_TIMEOUT_V6();
    ND_CHECK_TIMER();
}

}  // namespace NET_IPV6
