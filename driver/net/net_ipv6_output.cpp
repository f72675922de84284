// IPv6 output: the header, the choice of interface and next hop, loopback,
// fragmentation with a fragment header, the upper-layer checksum and the
// datagram dump.
#include <cstring>

#include "driver/net/frame_dump.h"
#include "driver/net/ipv6_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_nd.h"
#include "driver/net/net_tun.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/strings.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"

namespace NET_IPV6 {

// Takes a datagram whose payload length is already in its header, completes the fixed header,
// picks an interface and next hop, and hands the frame to the driver. IP_SEND_ADDR_V6 fills in
// addresses and passes on to IP_SEND_V6, which consults the filter and calls IP_SEND_RAW; that one
// queues a copy for local destinations or goes on to IP_SEND_FRAGMENTS, which sends whole or in
// pieces. The caller's packet is not released here, whatever the result. The counter below is
// shared by all fragmented datagrams. True can also mean refused by the filter or waiting for
// neighbour resolution.
std::uint32_t FRAG_IDENT_V6 = 0;

namespace {

constexpr std::size_t FRAME_OVERHEAD = ETH_HEADER + IPV6::HEADER;  // 54

// Whether the buffer holds the header and the payload its length word states.
bool Fits(const PACKET* packet, std::uint32_t payload) {
    return FRAME_OVERHEAD + payload <= packet->capacity();
}

// True when the frame may go now: its link destination is set, or the
// interface needs none. False when a copy waits for resolution.
bool Resolved(Driver* drvr, PACKET* packet, const std::uint8_t* next_hop) {
    // Such an interface skips the neighbour lookup, so the link destination stays zero as
    // IP_SEND_RAW left it.
    if (NET_TUN::SENDS_WITHOUT_ND(drvr)) return true;
    return FIND_NEIGHBOR(drvr, packet, next_hop);
}

bool SendOn(Driver* drvr, PACKET* packet, const std::uint8_t* next_hop) {
    // A route or router without an interface fails here instead of being dereferenced.
    return drvr && IP_SEND_FRAGMENTS(drvr, packet, next_hop);
}

}  // namespace

std::uint16_t IP6_CHECKSUM(const std::uint8_t* payload, std::uint8_t next_header, std::uint16_t payload_length) {
    // The pseudo header without its zero words, which add nothing to the sum: for ICMPv6 (58) with
    // 64 payload bytes it starts 00 3A 00 40, then come the two addresses.
    std::uint8_t head[36];
    head[0] = 0;
    head[1] = next_header;
    IPV6::Put16(head + 2, payload_length);
    // The addresses are read from directly before the payload, so it must still lie right behind
    // the fixed header, with both addresses already final.
    std::memcpy(head + 4, payload - 32, 32);
    std::uint16_t first = IPDEF::CALC_CHECKSUM(0, head, sizeof head);
    // The first result is inverted back into a running sum to seed the second. The 36 bytes before
    // it are an even count, so the payload starts on a 16-bit boundary.
    return IPDEF::CALC_CHECKSUM(static_cast<std::uint16_t>(~first), payload, payload_length);
}

bool IP_SEND_V6(PACKET* packet, std::uint8_t hop_limit) {
    std::uint8_t* h = packet->ip();
    // Version 6; traffic class and flow label go out as zero, also for a datagram that is being
    // forwarded.
    h[0] = 0x60;
    h[1] = h[2] = h[3] = 0;
    IPV6::HopLimit(h) = hop_limit;
    std::uint32_t payload = IPV6::PayloadLength(h);
    if (NET_IP::FILTER_PROC) {
        // The filter is given the frame length, so it is brought in line with the header first; if
        // the stated payload exceeds the buffer, the old length stays and IP_SEND_RAW refuses the
        // datagram later.
        if (Fits(packet, payload)) packet->length = static_cast<std::uint16_t>(payload + FRAME_OVERHEAD);
        // A refused datagram counts as sent.
        if (!NET_IP::FILTER_PROC(packet->length, packet->frame, 0, 1)) return true;
        // The filter gets the frame itself and may have changed the header, so the length is read
        // again before it is checked.
        payload = IPV6::PayloadLength(h);
    }
    if (payload > static_cast<std::uint32_t>(MAX_DATA_V6)) return false;
    return IP_SEND_RAW(packet);
}

bool IP_SEND_ADDR_V6(PACKET* packet, const std::uint8_t source[16], const std::uint8_t destination[16],
                     std::uint8_t next_header, std::uint8_t hop_limit) {
    std::uint8_t* h = packet->ip();
    // The source is written first, so `destination` must not point at this packet's own source
    // field; it would be overwritten before it is read.
    std::memmove(IPV6::Source(h), source, 16);
    std::memmove(IPV6::Destination(h), destination, 16);
    IPV6::NextHeader(h) = next_header;
    return IP_SEND_V6(packet, hop_limit);
}

// The first match decides, in this order: own address, multicast, route table, on-link prefix,
// learned route, default router, first entry of the default interface. A failed send does not fall
// through to the next choice.
bool IP_SEND_RAW(PACKET* packet) {
    std::uint8_t* h = packet->ip();
    std::uint32_t payload = IPV6::PayloadLength(h);
    if (payload + IPV6::HEADER > static_cast<std::uint32_t>(MAX_DATAGRAM_V6) || !Fits(packet, payload)) return false;
    packet->frame[12] = 0x86;
    packet->frame[13] = 0xDD;
    // A received frame that goes out again, as an echo reply or forwarded, still carries its old
    // link addresses; they are cleared before resolution.
    std::memset(packet->frame, 0, 12);
    packet->length = static_cast<std::uint16_t>(payload + FRAME_OVERHEAD);
    const std::uint8_t* destination = IPV6::Destination(h);

    // Checked before the interface count, so loopback works with no interface at all. The queue
    // gets a copy because the original stays with the caller; the mark tells input that it did not
    // come from a wire.
    if (ISLOCAL_V6(destination)) {
        PACKET* copy = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(payload + IPV6::HEADER));
        if (!copy) return false;
        COPY_PACKET(copy, packet);
        copy->loopback = 1;
        NET_IP::IP_Q.queue.PUT(copy);
        DUMP(0, copy, 0);
        return true;
    }
    std::int32_t n = NET_IP::N_INTERNAL.load();
    if (n > NET_IP::MAX_DRIVERS) n = NET_IP::MAX_DRIVERS;
    if (n == 0) return false;

    if (IPV6::IsMulticast(destination)) {
        // The group address serves as its own next hop. After one interface fails, the later ones
        // are still dumped but get no frame, and the result is false.
        bool result = true;
        for (std::int32_t slot = 1; slot <= n; ++slot) {
            Driver* drvr = NET_IP::DRVR[slot];
            if (!NET_TUN::CARRIES_IPV6(drvr)) continue;  // a tunnel carrying IPv4 takes no IPv6 frame
            DUMP(slot, packet, 0);
            if (result && drvr) result = IP_SEND_FRAGMENTS(drvr, packet, destination);
        }
        return result;
    }

    if (std::int32_t r = FIND_ROUTE_V6(destination)) {
        const ROUTE_ENTRY_V6& route = ROUTES_V6[r];
        // Adding 100 tells a route from an interface slot in the trace: route 3 shows as 103.
        DUMP(100 + r, packet, 0);
        std::uint8_t next_hop[16];
        // A zero gateway marks a directly reachable prefix, so the destination itself is the next
        // hop.
        std::memcpy(next_hop, IPV6::IsZero(route.route.gateway) ? destination : route.route.gateway, 16);
        return SendOn(route.drvr ? route.drvr : NET_IP::DEF_DRVR, packet, next_hop);
    }

    for (std::int32_t slot = 1; slot <= n; ++slot) {
        Driver* drvr = NET_IP::DRVR[slot];
        if (!drvr) continue;
        // The count is capped at the array's size; entries start at 1.
        std::int32_t count = drvr->n_addresses_v6 > MAX_ADDRESSES_V6 ? MAX_ADDRESSES_V6 : drvr->n_addresses_v6;
        for (std::int32_t i = 1; i <= count; ++i)
            if (drvr->addresses_v6[i].on_link.MATCH(destination)) {
                DUMP(slot, packet, 0);
                std::uint8_t next_hop[16];
                std::memcpy(next_hop, destination, 16);
                return IP_SEND_FRAGMENTS(drvr, packet, next_hop);
            }
    }

    {
        Driver* drvr = nullptr;
        std::uint8_t next_hop[16];
        if (LEARNED_ROUTE(destination, drvr, next_hop)) return SendOn(drvr, packet, next_hop);
    }

    DUMP(0, packet, 0);
    {
        Driver* drvr = nullptr;
        std::uint8_t next_hop[16];
        if (DEFAULT_ROUTER(drvr, next_hop)) return SendOn(drvr, packet, next_hop);
    }
    Driver* def = NET_IP::DEF_DRVR;
    // Without a first address there is no prefix and no gateway to go by, and
    // a gateway of :: is no next hop either.
    const ADDRESS_ENTRY_V6* first = FIRST_ENTRY_V6(def);
    if (!first) return false;
    std::uint8_t next_hop[16];
    if (first->on_link.MATCH(destination))
        std::memcpy(next_hop, destination, 16);
    else if (!IPV6::IsZero(first->on_link.gateway))
        std::memcpy(next_hop, first->on_link.gateway, 16);
    else
        return false;
    // The default interface exists here, since FIRST_ENTRY_V6 returns nil for a missing one and
    // that case has already left.
    return IP_SEND_FRAGMENTS(def, packet, next_hop);
}

// Sends whole when header and payload fit the MTU, otherwise in pieces built one after another in
// a single work buffer. With an MTU of 1500, payloads up to 1460 bytes go whole.
bool IP_SEND_FRAGMENTS(Driver* drvr, PACKET* packet, const std::uint8_t next_hop[16]) {
    std::uint8_t* h = packet->ip();
    std::int32_t payload = IPV6::PayloadLength(h);
    if (!Fits(packet, static_cast<std::uint32_t>(payload))) return false;
    std::int32_t mtu = drvr->mtu.load();
    if (payload + IPV6::HEADER <= mtu) {
        if (!Resolved(drvr, packet, next_hop)) return true;  // waits for resolution
        return drvr->SENDV6(packet);
    }
    // Pieces follow the fixed header and a fragment header; an MTU that leaves
    // no room for 8 data bytes cannot carry any piece.
    std::int32_t piece = ((mtu - IPV6::HEADER - IPV6::FRAG_HEADER) / 8) * 8;
    // Offsets count units of 8 bytes, hence the rounding down: MTU 1500 leaves 1452 bytes, so a
    // piece carries 1448. MTU 55 leaves 7, which rounds to 0 and is refused.
    if (piece < 8) return false;
    PACKET* work = NET_IP::ALLOC_PACKET(0, piece + IPV6::HEADER + IPV6::FRAG_HEADER);
    if (!work) return false;
    if (static_cast<std::size_t>(piece) + FRAME_OVERHEAD + IPV6::FRAG_HEADER > work->capacity()) {
        RELEASE(work);
        return false;
    }
    std::uint8_t* w = work->frame;
    std::memcpy(w, packet->frame, FRAME_OVERHEAD);
    std::uint8_t* wh = work->ip();
    std::uint8_t* fragment = wh + IPV6::HEADER;
    fragment[0] = IPV6::NextHeader(h);
    fragment[1] = 0;
    // Every piece carries the same identification, since reassembly matches on source, destination
    // and this number. The counter moves on once per datagram and wraps to 0.
    IPV6::Put32(fragment + 4, FRAG_IDENT_V6);
    ++FRAG_IDENT_V6;
    IPV6::NextHeader(wh) = IPV6::NEXT_FRAGMENT;
    const std::uint8_t* data = h + IPV6::HEADER;
    // A payload of 3000 with pieces of 1448 gives offsets 0, 1448 and 2896; the last piece holds
    // 104 bytes and has no more-flag.
    for (std::int32_t offset = 0; offset < payload;) {
        std::int32_t n = payload - offset < piece ? payload - offset : piece;
        bool more = offset + n < payload;
        // The field keeps the offset in 8-byte units above three low bits, so a byte offset
        // divisible by 8 fits unshifted: 1448 is read back as 1448 >> 3 = 181.
        IPV6::Put16(fragment + 2, static_cast<std::uint16_t>(offset | (more ? IPV6::FRAG_MORE : 0)));
        std::memcpy(fragment + IPV6::FRAG_HEADER, data + offset, static_cast<std::size_t>(n));
        IPV6::SetPayloadLength(wh, static_cast<std::uint16_t>(n + IPV6::FRAG_HEADER));
        work->length = static_cast<std::uint16_t>(n + FRAME_OVERHEAD + IPV6::FRAG_HEADER);
        DUMP(0, work, 1);
        // A piece queued for resolution counts as sent.
        if (Resolved(drvr, work, next_hop) && !drvr->SENDV6(work)) {
            RELEASE(work);
            return false;
        }
        offset += n;
    }
    RELEASE(work);
    return true;
}

void DUMP(std::int32_t interface, PACKET* packet, int marker) {
    if (TRACING(TRACE_IPV6)) DUMP_RAW(interface, packet, marker, TRACING(TRACE_IP_DETAIL));
}

void DUMP_RAW(std::int32_t interface, PACKET* packet, int marker, bool with_data) {
    const std::uint8_t* f = packet->frame;
    FRAME_DUMP::ETHER_LINE(f);
    // Nothing is read past the frame that arrived.
    if (packet->length < FRAME_OVERHEAD) return;
    const std::uint8_t* h = f + ETH_HEADER;
    ShortString hop = STRINGS::ISTR(IPV6::HopLimit(h));
    while (hop.size() < 3) STRINGS::INSERT(" ", hop, 1);
    std::int32_t payload = IPV6::PayloadLength(h);
    TRACESTREAM::LINE(interface, marker ? '*' : ' ', "IPV6 ", IPDEF::IP_STR_V6(IPDEF::V6In(h + 8, 16)), "->",
                      IPDEF::IP_STR_V6(IPDEF::V6In(h + 24, 16)), " paylen ", payload, " next_hdr ",
                      IPV6::NextHeader(h), " hop ", hop);
    if (!with_data) return;
    std::int32_t room = static_cast<std::int32_t>(packet->length) - static_cast<std::int32_t>(FRAME_OVERHEAD);
    // The header may state more payload than the frame holds, so the smaller of the two limits the
    // dump.
    std::int32_t count = payload < room ? payload : room;
    for (std::int32_t i = 0; i < count; ++i) {
        if (i % 16 == 0) {
            TRACESTREAM::WRITE(HEX::HEX4(static_cast<std::uint32_t>(i)));
            TRACESTREAM::WRITE(':');
        }
        TRACESTREAM::WRITE(HEX::HEX2(h[IPV6::HEADER + i]));
        TRACESTREAM::WRITE(' ');
        if (i % 16 == 15) TRACESTREAM::WRITELN();
    }
    // Ends a partly filled row: 20 bytes make one full row and one of 4. Full rows were ended in
    // the loop.
    if (count > 0 && count % 16 != 0) TRACESTREAM::WRITELN();
}

}  // namespace NET_IPV6
