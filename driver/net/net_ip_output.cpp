// IPv4 output: header building, interface and next-hop choice, loopback,
// fragmentation, and the datagram dump.
#include <cstring>

#include "driver/net/frame_dump.h"
#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_tun.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/strings.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"

namespace NET_IP {

namespace {

std::uint16_t IP_IDENT = 0;

void Dump(std::int32_t interface, PACKET* packet, int marker) {
    if (TRACING(TRACE_IP)) DUMP_RAW(interface, packet, marker, false);
}

void Checksum(std::uint8_t* h) {
    h[10] = h[11] = 0;
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, h, static_cast<std::size_t>(IPV4::HeaderLength(h)));
    std::memcpy(h + 10, &c, 2);
}

}  // namespace

PACKET* ALLOC_PACKET(std::int32_t reserve, std::int32_t size) {
    return size <= 1500 ? IP_Q.GET_FREE(reserve) : LARGE_Q.GET_FREE(reserve);
}

bool IP_SEND(PACKET* packet, std::uint16_t data_length, std::uint8_t protocol, std::uint16_t ttl_tos,
             std::uint16_t ident) {
    std::uint8_t* h = packet->ip();
    h[0] = 0x45;
    h[9] = protocol;
    h[1] = static_cast<std::uint8_t>(ttl_tos >> 8);
    h[8] = static_cast<std::uint8_t>(ttl_tos);
    if (ident == 0) ident = ++IP_IDENT;
    IPV4::Put16(h + 4, ident);
    IPV4::SetFlagsOffset(h, 0);
    std::uint32_t data = data_length;
    IPV4::SetTotalLength(h, static_cast<std::uint16_t>(data + 20));
    if (FILTER_PROC) {
        Checksum(h);
        if (!FILTER_PROC(packet->length, packet->frame, 0, 1)) return false;
        data = static_cast<std::uint32_t>(IPV4::TotalLength(h)) - 20u;
        packet->length = static_cast<std::uint16_t>(data + 14);
    }
    if (data > static_cast<std::uint32_t>(MAX_DATA)) return false;
    return IP_SEND_RAW(packet);
}

bool IP_SEND_ADDR(PACKET* packet, std::uint16_t data_length, std::uint32_t source,
                  std::uint32_t destination, std::uint8_t protocol, std::uint16_t ttl_tos,
                  std::uint16_t ident) {
    std::uint8_t* h = packet->ip();
    IPV4::PutAddr(h + 12, source);
    IPV4::PutAddr(h + 16, destination);
    return IP_SEND(packet, data_length, protocol, ttl_tos, ident);
}

bool IP_SEND_RAW(PACKET* packet) {
    std::uint8_t* h = packet->ip();
    std::uint16_t total = IPV4::TotalLength(h);
    int hl = IPV4::HeaderLength(h);
    // A datagram must fit its own header and its buffer; nothing past them is read.
    if (total > MAX_DATAGRAM || hl < 20 || total < hl ||
        static_cast<std::size_t>(total) + ETH_HEADER > packet->capacity())
        return false;
    Checksum(h);
    std::uint32_t destination = IPV4::Destination(h);
    packet->frame[12] = 0x08;
    packet->frame[13] = 0x00;
    std::memset(packet->frame + 6, 0, 6);
    std::memset(packet->frame, ISBROADCAST(destination) ? 0xFF : 0x00, 6);
    packet->length = static_cast<std::uint16_t>(total + ETH_HEADER);

    if (IPV4::FirstOctet(destination) == 127 || NET_PKT::ISLOCAL(destination)) {
        PACKET* copy = ALLOC_PACKET(0, total);
        if (!copy) return false;
        COPY_PACKET(copy, packet);
        copy->loopback = 1;
        IP_Q.queue.PUT(copy);
        Dump(0, copy, 0);
        return true;
    }
    std::int32_t n = N_INTERNAL.load();
    if (n == 0) return false;

    if (IPDEF::ISMULTICAST(destination) || destination == IPV4::BROADCAST) {
        std::uint32_t next_hop = destination == IPV4::BROADCAST ? IPV4::BROADCAST : destination;
        bool result = true;
        for (std::int32_t slot = 1; slot <= n; ++slot) {
            if (!NET_TUN::CARRIES_IPV4(DRVR[slot])) continue;  // a tunnel carrying IPv6 takes no IPv4 frame
            Dump(slot, packet, 0);
            if (result && DRVR[slot]) result = IP_SEND_FRAGMENTS(DRVR[slot], packet, next_hop);
        }
        return result;
    }

    if (std::int32_t r = FIND_ROUTE(destination)) {
        const ROUTE& route = ROUTES[r];
        Dump(100, packet, 0);
        std::uint32_t next_hop;
        if ((destination & ~route.mask) == ~route.mask && route.mask != 0xFFFFFFFFu)
            next_hop = IPV4::BROADCAST;  // a directed broadcast leaves as a link broadcast
        else if (route.gateway != 0)
            next_hop = route.gateway;
        else
            next_hop = destination;
        Driver* drvr = route.drvr ? route.drvr : DEF_DRVR;
        return drvr && IP_SEND_FRAGMENTS(drvr, packet, next_hop);
    }

    for (std::int32_t slot = 1; slot <= n; ++slot) {
        Driver* drvr = DRVR[slot];
        if (!drvr) continue;
        for (std::int32_t i = 1; i <= drvr->n_addresses; ++i) {
            const ADDRESS_ENTRY& e = drvr->addresses[i];
            if ((destination & e.mask) == e.network) {
                Dump(slot, packet, 0);
                std::uint32_t next_hop = destination == e.broadcast ? IPV4::BROADCAST : destination;
                return IP_SEND_FRAGMENTS(drvr, packet, next_hop);
            }
        }
    }

    Dump(0, packet, 0);
    Driver* def = DEF_DRVR;
    if (!def) return false;
    // Without an address the destination is taken as on the link.
    const ADDRESS_ENTRY none{};
    const ADDRESS_ENTRY* entry = FIRST_ENTRY(def);
    const ADDRESS_ENTRY& first = entry ? *entry : none;
    std::uint32_t next_hop;
    if (def->ISBROADCAST(destination))
        next_hop = IPV4::BROADCAST;
    else if ((destination & first.mask) != first.network)
        next_hop = first.gateway;
    else
        next_hop = destination;
    return IP_SEND_FRAGMENTS(def, packet, next_hop);
}

bool IP_SEND_FRAGMENTS(Driver* drvr, PACKET* packet, std::uint32_t next_hop) {
    std::uint8_t* h = packet->ip();
    std::uint16_t total = IPV4::TotalLength(h);
    std::uint16_t mtu = drvr->mtu.load();
    if (total <= mtu) return drvr->SEND(packet, next_hop);
    // Pieces follow a plain 20-byte header; a piece below 8 bytes cannot be made.
    std::int32_t piece = ((static_cast<std::int32_t>(mtu) - 20) / 8) * 8;
    if (piece < 8 || IPV4::HeaderLength(h) != 20) return false;
    PACKET* work = ALLOC_PACKET(0, total);
    if (!work) return false;
    COPY_PACKET(work, packet);
    std::uint8_t* wh = work->ip();
    std::uint8_t* data = wh + 20;
    std::int32_t data_length = total - 20;
    std::int32_t offset = 0;
    while (offset < data_length) {
        std::int32_t n = data_length - offset < piece ? data_length - offset : piece;
        std::uint16_t word = static_cast<std::uint16_t>(offset / 8);
        offset += n;
        bool more = offset < data_length;
        if (more) word |= IPV4::MF;
        IPV4::SetFlagsOffset(wh, word);
        IPV4::SetTotalLength(wh, static_cast<std::uint16_t>(n + 20));
        work->length = static_cast<std::uint16_t>(n + 34);
        Checksum(wh);
        Dump(0, work, 1);
        if (!drvr->SEND(work, next_hop)) {
            RELEASE(work);
            return false;
        }
        if (more) std::memmove(data, data + n, static_cast<std::size_t>(data_length - offset));
    }
    RELEASE(work);
    return true;
}

void DUMP_RAW(std::int32_t interface, PACKET* packet, int marker, bool with_data) {
    const std::uint8_t* f = packet->frame;
    FRAME_DUMP::ETHER_LINE(f);
    // Nothing is read past the frame that arrived.
    if (packet->length < ETH_HEADER + 20) return;
    const std::uint8_t* h = f + ETH_HEADER;
    ShortString stamp = STRINGS::ISTR(static_cast<std::int32_t>(SESSION_TIME()));
    STRINGS::INSERT(".", stamp, static_cast<std::int32_t>(stamp.size()) - 2);
    while (stamp.size() < 6) STRINGS::INSERT(" ", stamp, 1);
    ShortString ttl = STRINGS::ISTR(h[8]);
    while (ttl.size() < 3) STRINGS::INSERT(" ", ttl, 1);
    std::uint16_t total = IPV4::TotalLength(h);
    TRACESTREAM::LINE(stamp, ' ', interface, marker ? '*' : ' ', "IP ", IPDEF::IP_STR1(IPV4::Source(h)),
                      "->", IPDEF::IP_STR1(IPV4::Destination(h)), " len ", total, " prot ",
                      IPV4::Protocol(h), " id ", HEX::HEX4(IPV4::Ident(h)), ' ', ttl);
    if (!with_data) return;
    std::int32_t count = total - 20;
    std::int32_t room = packet->length - ETH_HEADER - 20;
    if (count > room) count = room;
    for (std::int32_t i = 0; i < count; ++i) {
        if (i % 16 == 0) {
            TRACESTREAM::WRITE(HEX::HEX4(static_cast<std::uint32_t>(i)));
            TRACESTREAM::WRITE(':');
        }
        TRACESTREAM::WRITE(HEX::HEX2(h[20 + i]));
        TRACESTREAM::WRITE(' ');
        if (i % 16 == 15) TRACESTREAM::WRITELN();
    }
    if (count > 0 && count % 16 != 0) TRACESTREAM::WRITELN();
}

}  // namespace NET_IP
