/*
 * Moves UDP datagrams between the IP layer and the sockets, with one shared path per direction for
 * IPv4 and IPv6. On receive, UDP_DELIVER and UDP_DELIVER_V6 reduce their IP header to an Arrival;
 * Deliver then checks length and checksum and hands the packet to the first entry of SOCKETS that
 * Matches accepts. On send, both SENDTO methods enter Send, which fills the IP and UDP headers in
 * a buffer obtained from the socket and passes it to that version's IP output. START must run
 * before SOCKS can create datagram sockets, since it registers MakeUdp. Deliver takes no socket
 * lock itself, so the list must not change under it.
 */
#include "driver/transport/sock_udp.h"

#include <cstring>

#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_pkt.h"
#include "driver/services/byteorder.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/socks.h"

using BYTEORDER::Get16;
using BYTEORDER::Put16;
using SOCK_IP::SOCKETS;
using SOCKS::ERROR;

namespace SOCK_UDP {

// Counts what ends in Drop. A datagram that finds no matching socket, or a matching socket whose
// buffer is full, is not counted here.
std::uint32_t UDP_DROPPED = 0;

}  // namespace SOCK_UDP

namespace {

// The IP header starts behind the 14 bytes of the Ethernet header, so the UDP header lies at 34
// behind a plain IPv4 header and at 54 behind an IPv6 one.
constexpr std::int32_t ETH = 14;
constexpr std::int32_t IPV4_HEADER = 20;
constexpr std::int32_t IPV6_HEADER = 40;
// The frame, the larger IP header and the UDP header of a stored record.
constexpr std::int32_t RECORD_HEAD = ETH + IPV6_HEADER + SOCK_UDP::HEADER;

// An all-zero address means "unspecified": a wildcard in Matches, a missing destination or source
// in Send.
bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Port fields are compared as they lie in memory: sockets keep network order.
std::uint16_t RawPort(const std::uint8_t* p) {
    // Copied rather than read through a cast, because the field's address need not suit a 16-bit
    // access.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The count can be out of date as soon as the lock is given up, so it serves as a threshold and
// reserves nothing.
std::int32_t IpQFree() {
    NET_PKT::LOCK();
    std::int32_t n = NET_IP::IP_Q.nfree;
    NET_PKT::UNLOCK();
    return n;
}

// What differs between the two versions for one received datagram.
struct Arrival {
    std::uint16_t family;
    // Both pointers lead into the packet itself and hold no longer than the packet does.
    const std::uint8_t* source;       // IP source address
    const std::uint8_t* destination;  // IP destination address
    std::size_t address_length;       // 4 or 16
    std::int32_t address_bytes;       // the checksummed addresses: 8 or 32
    std::int32_t payload;             // the IP payload length, bounded by the frame
};

// A zero local address, remote address or remote port in the socket accepts any value. A socket on
// port 53 with the rest zero takes every datagram of its family to port 53; once its remote side
// is set, just those from that peer and port.
bool Matches(const TSocket& s, const Arrival& a, const std::uint8_t* header) {
    if (s.family != a.family || s.protocol != 17) return false;
    const std::uint16_t port = s.local_port();
    // Port 0 is an unbound socket, never a destination.
    if (port == 0 || port != RawPort(header + 2)) return false;
    // In the socket's address field the family takes 2 bytes and the port 2. An IPv4 address
    // follows at 4, while IPv6 puts 4 bytes of flow information first and its address at 8.
    const std::size_t at = a.family == AF_INET6_FAMILY ? 8 : 4;
    const std::uint8_t* local = s.local + at;
    const std::uint8_t* remote = s.remote + at;
    if (!AllZero(local, a.address_length) && std::memcmp(local, a.destination, a.address_length) != 0) return false;
    if (!AllZero(remote, a.address_length) && std::memcmp(remote, a.source, a.address_length) != 0) return false;
    const std::uint16_t remote_port = RawPort(s.remote + 2);
    return remote_port == 0 || remote_port == RawPort(header);
}

// True tells the caller that the datagram is dealt with, so a damaged one is not answered with a
// port unreachable.
bool Drop() {
    ++SOCK_UDP::UDP_DROPPED;
    return true;
}

// The steps both versions share; `local` tells whether the destination is
// the host's own, which alone earns a port unreachable.
bool Deliver(std::uint8_t* header, PACKET* packet, const Arrival& a, bool local, bool all_ones) {
    // A length field outside the datagram cannot be trusted for the data or
    // the checksum: below the header itself, or above what IP carried.
    const std::int32_t udp_length = a.payload >= SOCK_UDP::HEADER ? Get16(header + 4) : 0;
    // A payload too short for a UDP header arrives here as length 0, without its length field
    // having been read. With a payload of 30, a field of 7 or 31 is dropped; 20 passes, and the 10
    // bytes behind it stay out of the checksum.
    if (udp_length < SOCK_UDP::HEADER || udp_length > a.payload) {
        if (TRACING(TRACE_UDP)) TRACESTREAM::LINE("UDP length error ", udp_length, " of ", a.payload);
        return Drop();
    }
    // For IPv4 a zero field says that the sender computed no checksum, so the datagram goes on
    // unverified.
    if (header[6] == 0 && header[7] == 0) {
        // IPv6 has no datagram without a checksum (RFC 2460, 8.1).
        if (a.family == AF_INET6_FAMILY) {
            if (TRACING(TRACE_UDP)) TRACESTREAM::LINE("UDP checksum missing");
            return Drop();
        }
    } else {
        // Undoes the substitution Send makes for a computed 0. Both forms are zero in
        // one's-complement arithmetic. The header is changed in place, so the trace below shows
        // 0000 for such a field.
        if (header[6] == 0xFF && header[7] == 0xFF) header[6] = header[7] = 0;
        std::uint16_t field;
        std::memcpy(&field, header + 6, 2);
        std::uint16_t sum =
            SOCK_UDP::UDP_CHECKSUM2(header, static_cast<std::uint16_t>(udp_length), a.address_bytes);
        if (sum != 0) {
            if (TRACING(TRACE_UDP))
                TRACESTREAM::LINE("UDP checksum error ", HEX::HEX4(sum), " ", HEX::HEX4(field));
            return Drop();
        }
    }
    // Tested before a socket is looked for: while the pool is this low, a datagram to an unused
    // port is dropped too and earns no port unreachable.
    if (IpQFree() <= 2) return Drop();

    // List order decides, not the closest match: if a wildcard socket and a connected one both
    // fit, the earlier entry gets the datagram, and the other gets no copy, even of a broadcast.
    for (std::int32_t i = 0; i < SOCKETS.count; ++i) {
        TSocket* s = SOCKETS.entries[i];
        if (!s) {
            SOCK_IP::NULL_ENTRY(i, SOCKETS.count);
            continue;
        }
        if (!Matches(*s, a, header)) continue;
        if (TRACING(TRACE_UDP)) SOCK_UDP::DUMP_UDP(header, a.payload);
        // A full buffer loses the datagram; the reader is woken all the same.
        s->receive.PUT_PACKET(packet);
        s->read_event.SIGNAL();
        s->SEL_EVENT();
        return true;
    }
    // Unclaimed datagrams to the all-ones address get their header traced only when TRACE_UDP_DUMP
    // is on as well.
    if (TRACING(TRACE_UDP) && packet) {
        TRACESTREAM::LINE("Undelivered UDP");
        if (!all_ones || TRACING(TRACE_UDP_DUMP)) SOCK_UDP::DUMP_UDP(header, a.payload);
    }
    return !local;
}

// The received datagram's UDP data: where it starts in a stored record and
// how long its length field says it is, bounded by what the record holds.
struct Data {
    // Counted from the start of the frame, not from the IP header.
    std::int32_t offset;
    std::int32_t length;
};
// The smallest of three lengths wins: the bytes stored, the IP payload and the UDP length field.
// For an IPv6 record of 70 bytes, at = 54 leaves 16; an IP payload of 12 and a UDP length of 12
// give {62, 4}, so 4 bytes of trailing padding are not taken for data. `head` needs to hold just
// the headers.
Data DataOf(TSocket& s, std::uint8_t* head, std::int32_t record) {
    const std::int32_t at = static_cast<std::int32_t>(s.IP_PAYLOAD(head) - head);
    std::int32_t stored = record - at;
    std::int32_t payload = s.LEN_PAYLOAD(head) & 0xFFFF;
    if (payload < stored) stored = payload;
    if (stored < SOCK_UDP::HEADER) return {at + SOCK_UDP::HEADER, 0};
    std::int32_t n = Get16(head + at + 4) - SOCK_UDP::HEADER;
    if (n < 0) n = 0;
    if (n > stored - SOCK_UDP::HEADER) n = stored - SOCK_UDP::HEADER;
    return {at + SOCK_UDP::HEADER, n};
}

// Both versions' send; v6 selects the 16-byte addresses and IPv6 output.
std::int32_t Send(TSocket& s, bool v6, const std::uint8_t* buffer, std::int32_t length, const std::uint8_t* to,
                  std::int32_t tolen) {
    // Every argument check comes before SEND_BUFFER, so those early returns have no packet to
    // release.
    if (length < 0) return ERROR(WSAEINVAL);
    const std::size_t at = v6 ? 8 : 4;
    const std::size_t size = v6 ? 16 : 4;
    std::uint8_t destination[16] = {};
    // The socket's remote address is the default; `to` replaces it for this datagram and leaves
    // s.remote as it was.
    std::memcpy(destination, s.remote + at, size);
    std::uint16_t port = RawPort(s.remote + 2);
    if (to) {
        if (tolen < s.SOCKADDR_SIZE()) return ERROR(WSAEFAULT);
        if (TSocket::FAMILY_OF(to) != s.family) return ERROR(WSAEAFNOSUPPORT);
        std::memcpy(destination, to + at, size);
        port = RawPort(to + 2);
        // IPv6 has no broadcast addresses, so the permission is an IPv4 matter.
        if (!v6) {
            std::uint32_t d;
            std::memcpy(&d, destination, 4);
            if (NET_IP::ISBROADCAST(d) && !(s.options & SO_BROADCAST_BIT)) return ERROR(WSAEACCES);
        }
    }
    // 8184 bytes still go out, since with the UDP header they make 8192; 8185 fail.
    if (length > SOCK_UDP::MAX_DATA) {
        ERROR(WSAEMSGSIZE);
        s.REARM(FD_WRITE_BIT);
        return -1;
    }
    if (AllZero(destination, size) || port == 0) return ERROR(WSAEDESTADDRREQ);
    std::uint8_t source[16] = {};
    std::memcpy(source, s.local + at, size);
    // The source must be settled before the checksum, which covers it. The choice goes into this
    // datagram and is not written back to s.local here.
    if (AllZero(source, size)) {
        if (!v6) {
            std::uint32_t d, found;
            std::memcpy(&d, destination, 4);
            found = NET_IP::FIND_SOURCE_IP(d);
            std::memcpy(source, &found, 4);
        } else if (SOCK_IP::V6.FIND_SOURCE_IP_V6) {
            SOCK_IP::V6.FIND_SOURCE_IP_V6(destination, source);
        }
    }
    // Comes before the header is filled, because the source port is copied from s.local
    // afterwards.
    s.CHECKLOCAL();
    if (v6 && !SOCK_IP::V6.IP_SEND_V6) {
        ERROR(WSAENETDOWN);
        s.REARM(FD_WRITE_BIT);
        return -1;
    }
    const std::int32_t ip_header = v6 ? IPV6_HEADER : IPV4_HEADER;
    const std::int32_t udp_length = length + SOCK_UDP::HEADER;
    // On null, ERRNO stays as SEND_BUFFER left it.
    PACKET* packet = s.SEND_BUFFER(udp_length + ip_header);
    if (!packet) return -1;
    std::uint8_t* ip = packet->ip();
    // Bytes not filled in below must read as zero. For IPv4 just the addresses are set here, as
    // the checksum needs them; length, protocol and TTL go to IP_SEND as arguments.
    std::memset(ip, 0, static_cast<std::size_t>(ip_header));
    if (v6) {
        // Version 6 in the upper four bits, traffic class and flow label zero.
        ip[0] = 0x60;
        Put16(ip + 4, static_cast<std::uint16_t>(udp_length));
        ip[6] = 17;
        std::memcpy(ip + 8, source, 16);
        std::memcpy(ip + 24, destination, 16);
    } else {
        std::memcpy(ip + 12, source, 4);
        std::memcpy(ip + 16, destination, 4);
    }
    std::uint8_t* header = ip + ip_header;
    std::memcpy(header, s.local + 2, 2);
    std::memcpy(header + 2, &port, 2);
    Put16(header + 4, static_cast<std::uint16_t>(udp_length));
    // The field is part of the summed bytes, so it has to be zero while the sum is taken.
    header[6] = header[7] = 0;
    if (length > 0 && buffer) std::memcpy(header + SOCK_UDP::HEADER, buffer, static_cast<std::size_t>(length));
    std::uint16_t sum = SOCK_UDP::UDP_CHECKSUM2(header, static_cast<std::uint16_t>(udp_length), v6 ? 32 : 8);
    // 0 on the wire says "no checksum": a computed 0 goes as its other form.
    if (sum == 0) sum = 0xFFFF;
    std::memcpy(header + 6, &sum, 2);
    if (TRACING(TRACE_UDP)) SOCK_UDP::DUMP_UDP(header, udp_length);
    bool sent;
    if (v6) {
        // IP_SEND_V6 takes no length, so the frame's goes into the packet: 100 data bytes give 14
        // + 40 + 108 = 162.
        packet->length = static_cast<std::uint16_t>(ETH + IPV6_HEADER + udp_length);
        sent = SOCK_IP::V6.IP_SEND_V6(packet, static_cast<std::uint16_t>(s.ttl));
    } else {
        sent = NET_IP::IP_SEND(packet, static_cast<std::uint16_t>(udp_length), 17, static_cast<std::uint16_t>(s.ttl),
                               0);
    }
    // Released whether or not the send succeeded; the packet must not be touched after this.
    RELEASE(packet);
    std::int32_t result = sent ? length : ERROR(WSAENETDOWN);
    s.REARM(FD_WRITE_BIT);
    return result;
}

// Returns a socket that is initialised but not yet attached or given a descriptor, or null when
// none could be allocated.
TSocket* MakeUdp(std::uint16_t family) {
    if (family == AF_INET6_FAMILY) {
        TUdp6Socket* s = SOCK_IP::NEW_SOCKET<TUdp6Socket>();
        if (s) s->INIT(AF_INET6_FAMILY, 17);
        return s;
    }
    TUdpSocket* s = SOCK_IP::NEW_SOCKET<TUdpSocket>();
    if (s) s->INIT(AF_INET_FAMILY, 17);
    return s;
}

}  // namespace

// ---- Socket types

void TUdp6Socket::INIT(std::uint16_t family_, std::uint16_t protocol_) {
    // The base goes first, so that the 64 set here is the value that stands.
    TUdpSocket::INIT(family_, protocol_);
    ttl = 64;
}
static_assert(sizeof(TUdpSocket) == sizeof(TSocket) && sizeof(TUdp6Socket) == sizeof(TSocket),
              "the UDP types add no field");

std::int32_t TUdpSocket::RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                                  std::uint8_t* from, std::int32_t* fromlen) {
    return RAW_RECVFROM(buffer, length, flags_, from, fromlen, true);
}

std::int32_t TUdp6Socket::RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                                   std::uint8_t* from, std::int32_t* fromlen) {
    return RAW_RECVFROM(buffer, length, flags_, from, fromlen, true);
}

std::int32_t TUdpSocket::SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t,
                                const std::uint8_t* to, std::int32_t tolen) {
    return Send(*this, false, buffer, length, to, tolen);
}

std::int32_t TUdp6Socket::SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t,
                                 const std::uint8_t* to, std::int32_t tolen) {
    return Send(*this, true, buffer, length, to, tolen);
}

// The data bytes a receive of the oldest datagram would deliver.
std::int32_t TUdpSocket::NREAD() {
    // Zero-filled, so header bytes that a short record does not supply read as zero lengths. An
    // empty datagram and an empty buffer both give 0.
    std::uint8_t head[RECORD_HEAD] = {};
    std::int32_t record = receive.PEEK_LENGTH();
    if (record < 0) return 0;
    receive.READ_RECORD(0, head, RECORD_HEAD);
    return DataOf(*this, head, record).length;
}

// DataOf reaches these overrides through the base class. The UDP header is taken to follow the
// 40-byte IPv6 header directly.
std::uint8_t* TUdp6Socket::IP_PAYLOAD(std::uint8_t* frame) { return frame + ETH + IPV6_HEADER; }
std::int32_t TUdp6Socket::LEN_PAYLOAD(const std::uint8_t* frame) { return Get16(frame + ETH + 4); }
// 2 bytes of family, 2 of port, 4 of flow information and 16 of address; there is no scope field.
// Send accepts a longer structure.
std::int32_t TUdp6Socket::SOCKADDR_SIZE() { return 24; }
std::int32_t TUdp6Socket::ADDR_SIZE() { return 16; }

// ---- Module routines

namespace SOCK_UDP {

// The pseudo word is summed first and its inverted result seeds the second run, which makes one
// sum of both. Length 12 gives the bytes 0, 17, 0, 12. IPv6 defines wider length and protocol
// fields, but their extra bytes are zero here and add nothing. The addresses must lie directly in
// front of `header`.
std::uint16_t UDP_CHECKSUM2(const std::uint8_t* header, std::uint16_t length, std::int32_t address_bytes) {
    const std::uint8_t pseudo[4] = {0, 17, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::uint16_t s = IPDEF::CALC_CHECKSUM(0, pseudo, 4);
    return IPDEF::CALC_CHECKSUM(static_cast<std::uint16_t>(~s), header - address_bytes,
                                static_cast<std::size_t>(length) + static_cast<std::size_t>(address_bytes));
}

void DUMP_UDP(const std::uint8_t* header, std::int32_t available) {
    const std::int32_t data = static_cast<std::int32_t>(Get16(header + 4)) - HEADER;
    TRACESTREAM::LINE("UDP ", Get16(header), "->", Get16(header + 2), " ", data);
    if (!TRACING(TRACE_UDP_DUMP)) return;
    // The smaller of field and memory: a length field of 20 with 16 bytes available shows 8 data
    // bytes. A field below 8 makes n negative and the loop prints nothing.
    std::int32_t n = data < available - HEADER ? data : available - HEADER;
    const std::uint8_t* p = header + HEADER;
    for (std::int32_t line = 0; line < n; line += 16) {
        const std::int32_t count = n - line < 16 ? n - line : 16;
        TRACESTREAM::WRITE(HEX::HEX4(static_cast<std::uint32_t>(line)));
        TRACESTREAM::WRITE(':');
        for (std::int32_t i = 0; i < count; ++i) {
            TRACESTREAM::WRITE(HEX::HEX2(p[line + i]));
            TRACESTREAM::WRITE(' ');
        }
        // Three blanks stand for each missing byte, so the text column of a short last line stays
        // aligned.
        for (std::int32_t i = count; i < 16; ++i) TRACESTREAM::WRITE("   ");
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uint8_t c = p[line + i];
            TRACESTREAM::WRITE(c >= 0x20 ? static_cast<char>(c) : '.');
        }
        TRACESTREAM::WRITELN();
    }
}

bool UDP_DELIVER(std::uint8_t* header, PACKET*& packet) {
    const std::uint8_t* ip = packet->ip();
    std::int32_t payload = static_cast<std::int32_t>(IPV4::TotalLength(ip)) - IPV4_HEADER;
    // Bounds the claimed length by the frame: at a packet length of 60 there is room for 26, so a
    // total length of 32 gives 12 and one of 100 gives 26.
    const std::int32_t room = static_cast<std::int32_t>(packet->length) - ETH - IPV4_HEADER;
    if (payload > room) payload = room;
    const std::uint32_t destination = IPV4::Destination(ip);
    const Arrival a{AF_INET_FAMILY, ip + 12, ip + 16, 4, 8, payload};
    const bool local = NET_PKT::ISLOCAL(destination) || IPV4::FirstOctet(destination) == 127;
    return Deliver(header, packet, a, local, destination == IPV4::BROADCAST);
}

bool UDP_DELIVER_V6(std::uint8_t* header, PACKET*& packet) {
    const std::uint8_t* ip = packet->ip();
    // The IPv6 length field already excludes the 40-byte header, so nothing is subtracted as for
    // IPv4.
    std::int32_t payload = Get16(ip + 4);
    const std::int32_t room = static_cast<std::int32_t>(packet->length) - ETH - IPV6_HEADER;
    if (payload > room) payload = room;
    const Arrival a{AF_INET6_FAMILY, ip + 8, ip + 24, 16, 32, payload};
    // Without the hook no destination counts as local, and an unclaimed datagram earns no port
    // unreachable.
    const bool local = SOCK_IP::V6.ISLOCAL_V6 && SOCK_IP::V6.ISLOCAL_V6(ip + 24);
    const bool all_ones = std::memcmp(ip + 24, IPDEF::IPV6_BROADCAST.data(), 16) == 0;
    return Deliver(header, packet, a, local, all_ones);
}

bool START() {
    UDP_DROPPED = 0;
    SOCKS::SET_MAKER(2, MakeUdp);
    return true;
}

// New datagram sockets are refused from here on; those already open are not touched.
void STOP() { SOCKS::SET_MAKER(2, nullptr); }

}  // namespace SOCK_UDP
