// IPv4 input: header checks, reassembly, ICMP, tunnels and forwarding.
#include <cstring>

#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/reasm_blocks.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"

namespace NET_IP {

namespace {

// One reassembly: the datagram is built in a LARGE_Q buffer.
struct REASM {
    REASM* next;
    REASM* prev;
    REASM_BLOCKS::MAP<1024 / 8> blocks;
    PACKET* buffer;
    std::uint8_t* data;
    std::uint32_t deadline;

    void STORE_FRAG(const std::uint8_t* bytes, std::int32_t length, std::int32_t offset, bool last) {
        length = blocks.MARK(length, offset, last);
        std::memcpy(data + offset * 8, bytes, static_cast<std::size_t>(length));
        deadline = VXD_SEM::FUTURE(REASM_TIMEOUT);
    }
    bool COMPLETE() {
        if (!blocks.ALL_IN()) return false;
        std::uint8_t* h = buffer->ip();
        IPV4::SetTotalLength(h, static_cast<std::uint16_t>(blocks.total + 20));
        IPV4::SetFlagsOffset(h, 0);
        buffer->length = static_cast<std::uint16_t>(blocks.total + 34);
        return true;
    }
};

constexpr int REASM_RECORDS = 8;

struct {
    REASM* active = nullptr;
    REASM* free = nullptr;
    std::int32_t free_count = 0;
    REASM* records = nullptr;
} REASM_LIST;

void RELEASE_REASM(REASM* r) {
    RELEASE(r->buffer);
    REASM_BLOCKS::PUT_BACK(REASM_LIST, r);
    ++REASM_LIST.free_count;
}

REASM* FIND_REASM(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                  std::uint16_t ident) {
    for (REASM* r = REASM_LIST.active; r; r = r->next) {
        const std::uint8_t* h = r->buffer->ip();
        if (IPV4::Source(h) == source && IPV4::Destination(h) == destination &&
            IPV4::Protocol(h) == protocol && IPV4::Ident(h) == ident)
            return r;
    }
    return nullptr;
}

bool ForThisHost(std::uint32_t destination) {
    return NET_PKT::ISLOCAL(destination) || IPV4::FirstOctet(destination) == 127 ||
           IPDEF::ISMULTICAST(destination) || ISBROADCAST(destination) ||
           (DEF_DRVR && FIRST_ADDRESS(DEF_DRVR) == 0);
}

// The source of a reply or error: the address the datagram was sent to, unless
// that was a broadcast, then the default interface's first address.
std::uint32_t ReplySource(std::uint32_t destination) {
    if (NET_PKT::ISLOCAL(destination) || IPV4::FirstOctet(destination) == 127 ||
        IPDEF::ISMULTICAST(destination))
        return destination;
    return FIRST_ADDRESS(DEF_DRVR);
}

void IcmpError(PACKET* packet, std::uint8_t type, std::uint8_t code) {
    std::uint8_t* h = packet->ip();
    std::uint32_t offender_source = IPV4::Source(h);
    std::uint32_t offender_destination = IPV4::Destination(h);
    // Only what the datagram really holds is quoted.
    std::uint16_t total = IPV4::TotalLength(h);
    std::size_t quote = total < 28 ? total : 28;
    std::memmove(h + 28, h, quote);
    std::uint8_t* icmp = h + 20;
    icmp[0] = type;
    icmp[1] = code;
    std::memset(icmp + 2, 0, 6);
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, icmp, 8 + quote);
    std::memcpy(icmp + 2, &c, 2);
    IP_SEND_ADDR(packet, static_cast<std::uint16_t>(8 + quote), ReplySource(offender_destination),
                 offender_source, 1, 0x00FF, 0);
}

void Dump(std::int32_t interface, PACKET* packet, int marker, bool with_data) {
    if (TRACING(TRACE_IP)) DUMP_RAW(interface, packet, marker, with_data);
}

}  // namespace

bool REASM_INIT() {
    REASM_DONE();
    void* block = VXD_NEW(sizeof(REASM) * REASM_RECORDS);
    if (!block) return false;
    REASM_LIST.records = static_cast<REASM*>(block);
    for (int i = 0; i < REASM_RECORDS; ++i) {
        REASM* r = &REASM_LIST.records[i];
        std::memset(r, 0, sizeof *r);
        r->next = REASM_LIST.free;
        REASM_LIST.free = r;
    }
    REASM_LIST.free_count = REASM_RECORDS;
    return true;
}

void REASM_DONE() {
    while (REASM_LIST.active) RELEASE_REASM(REASM_LIST.active);
    if (REASM_LIST.records) VXD_FREEMEM(REASM_LIST.records, sizeof(REASM) * REASM_RECORDS);
    REASM_LIST.records = nullptr;
    REASM_LIST.free = nullptr;
    REASM_LIST.free_count = 0;
}

void CHECK_REASM_TIMEOUT() {
    for (REASM* r = REASM_LIST.active; r;) {
        REASM* next = r->next;
        if (VXD_SEM::ELAPSED(r->deadline)) RELEASE_REASM(r);
        r = next;
    }
}

PACKET* ASSEMBLE_FRAGMENT(PACKET*& fragment) {
    std::uint8_t* h = fragment->ip();
    std::int32_t offset = IPV4::FlagsOffset(h) & IPV4::OFFSET_MASK;
    std::int32_t length = IPV4::TotalLength(h) - 20;
    if (TRACING(TRACE_IP)) TRACESTREAM::LINE("Recv fragment Len=", length, " Ofs=", offset);
    if (offset * 8 + length > MAX_DATA) return nullptr;
    REASM* r = FIND_REASM(IPV4::Source(h), IPV4::Destination(h), IPV4::Protocol(h), IPV4::Ident(h));
    if (!r) {
        PACKET* buffer = LARGE_Q.GET_FREE(1);
        if (!buffer) return nullptr;
        if (!REASM_LIST.free) {
            RELEASE(buffer);
            return nullptr;
        }
        r = REASM_BLOCKS::TAKE<REASM>(REASM_LIST);
        --REASM_LIST.free_count;
        r->blocks.CLEAR();
        r->buffer = buffer;
        COPY_PACKET(buffer, fragment);
        r->data = buffer->ip() + 20;
    }
    bool last = (IPV4::FlagsOffset(h) & IPV4::MF) == 0;
    r->STORE_FRAG(h + 20, length, offset, last);
    if (!r->COMPLETE()) return nullptr;
    PACKET* whole = r->buffer;
    r->buffer = nullptr;
    RELEASE_REASM(r);
    return whole;
}

void IP_PROCESS_V4(PACKET*& packet, std::int32_t interface, bool from_wire) {
    std::uint8_t* h = packet->ip();
    std::int32_t frame_room = static_cast<std::int32_t>(packet->length) - ETH_HEADER;
    // 20 <= header length <= total length <= what the frame carries.
    bool sane = frame_room >= 20;
    std::int32_t hl = sane ? IPV4::HeaderLength(h) : 0;
    std::int32_t total = sane ? IPV4::TotalLength(h) : 0;
    if (!sane || hl < 20 || total < hl || total > MAX_DATAGRAM || total > frame_room) {
        if (TRACING(TRACE_IP)) {
            TRACESTREAM::LINE("Bad IP header");
            if (sane) Dump(interface, packet, IPV4::IsFragment(h) ? 1 : 0, false);
        }
        ++IP_DROPPED;
        return;
    }
    if (IPDEF::CALC_CHECKSUM(0, h, static_cast<std::size_t>(hl)) != 0) {
        if (TRACING(TRACE_IP)) TRACESTREAM::LINE("IP header checksum error");
        ++IP_DROPPED;
        return;
    }
    std::uint32_t source = IPV4::Source(h);
    std::uint32_t destination = IPV4::Destination(h);
    if (source == IPV4::BROADCAST) {
        ++IP_DROPPED;
        return;
    }
    // Loopback addresses never come from a wire.
    if (from_wire && (IPV4::FirstOctet(source) == 127 || IPV4::FirstOctet(destination) == 127)) {
        ++IP_DROPPED;
        return;
    }
    if (hl > 20) {
        std::memmove(h + 20, h + hl, static_cast<std::size_t>(total - hl));
        h[0] = 0x45;
        total -= hl - 20;
        IPV4::SetTotalLength(h, static_cast<std::uint16_t>(total));
    }
    std::uint8_t protocol = IPV4::Protocol(h);
    bool link_broadcast = std::memcmp(packet->frame, "\xFF\xFF\xFF\xFF\xFF\xFF", 6) == 0;
    if (TRACING(TRACE_IP) && (!link_broadcast || TRACING(TRACE_IP_DETAIL) || (protocol != 6 && protocol != 17)))
        Dump(interface, packet, IPV4::IsFragment(h) ? 1 : 0, false);

    if (IPV4::IsFragment(h)) {
        PACKET* whole = ASSEMBLE_FRAGMENT(packet);
        if (!whole) return;
        RELEASE(packet);
        packet = whole;
        h = packet->ip();
        total = IPV4::TotalLength(h);
        Dump(interface, packet, 0, true);
    }
    if (FILTER_PROC && !FILTER_PROC(packet->length, packet->frame, interface, 2)) return;

    if (ForThisHost(destination)) {
        if (h[8] == 0) {
            ICMP_TIMEEXCEEDED(packet, 0);
            return;
        }
        if (protocol == 1 && total - 20 >= 8 && h[20] == 8) {
            ICMP_ECHO(packet, static_cast<std::uint16_t>(total - 20));
            return;
        }
        if (protocol == 4) {
            PROCESS_V4_TUNNEL(packet, 4);
            return;
        }
        if (protocol == 41) {
            PROCESS_V4_TUNNEL(packet, 6);
            return;
        }
        IP_DELIVER(packet);
        return;
    }
    Driver* drvr = interface >= 1 && interface <= MAX_DRIVERS ? DRVR[interface] : nullptr;
    if ((drvr && drvr->forward.load()) || FORWARD_ALL) ROUTE_PACKET(packet);
}

void ICMP_ECHO(PACKET* packet, std::uint16_t icmp_length) {
    std::uint8_t* h = packet->ip();
    std::uint8_t* icmp = h + 20;
    if (IPDEF::CALC_CHECKSUM(0, icmp, icmp_length) != 0) {
        if (TRACING(TRACE_IP)) TRACESTREAM::LINE("ICMP checksum error");
        return;
    }
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, icmp, icmp_length);
    std::memcpy(icmp + 2, &c, 2);
    IP_SEND_ADDR(packet, icmp_length, ReplySource(IPV4::Destination(h)), IPV4::Source(h), 1, 0x00FF,
                 IPV4::Ident(h));
}

void ICMP_UNREACHABLE(PACKET* packet, std::uint8_t code) { IcmpError(packet, 3, code); }
void ICMP_TIMEEXCEEDED(PACKET* packet, std::uint8_t code) { IcmpError(packet, 11, code); }

void ROUTE_PACKET(PACKET* packet) {
    if (std::memcmp(packet->frame, "\xFF\xFF\xFF\xFF\xFF\xFF", 6) == 0) {
        if (TRACING(TRACE_IP)) TRACESTREAM::LINE("Internal error - trying to route broadcast packet");
        return;
    }
    std::uint8_t* h = packet->ip();
    if (h[8] > 1) {
        --h[8];
        IP_SEND_RAW(packet);
    } else {
        ICMP_TIMEEXCEEDED(packet, 0);
    }
}

void PROCESS_V4_TUNNEL(PACKET*& packet, std::uint8_t inner_version) {
    std::uint8_t* h = packet->ip();
    std::uint16_t total = IPV4::TotalLength(h);
    if (total <= 20) return;
    if ((h[20] >> 4) != inner_version) return;
    if (!FIND_TUNNEL_V4 || !FIND_TUNNEL_V4(IPV4::Source(h), IPV4::Destination(h))) return;
    std::memmove(h, h + 20, static_cast<std::size_t>(total - 20));
    packet->length = static_cast<std::uint16_t>(packet->length - 20);
    packet->loopback = 0;  // it came from a wire: its own addresses are checked again
    IP_Q.queue.PUT(packet);
    packet = nullptr;
}

}  // namespace NET_IP
