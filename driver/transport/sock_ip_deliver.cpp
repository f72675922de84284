// The socket module's local delivery hooks: every datagram addressed to this
// host goes to UDP, to TCP, or to the first matching raw socket.
#include <cstring>

#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_pkt.h"
#include "driver/services/byteorder.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_udp.h"

namespace {

constexpr std::int32_t ETH = 14;

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

bool PoolLow() {
    NET_PKT::LOCK();
    bool low = NET_IP::IP_Q.nfree <= 2;
    NET_PKT::UNLOCK();
    return low;
}

// The first raw socket of the family for this protocol whose local address
// is open or the destination, and whose remote address is open or the source.
bool DeliverRaw(PACKET* packet, std::uint16_t family, std::uint8_t protocol, const std::uint8_t* source,
                const std::uint8_t* destination) {
    const std::size_t size = family == AF_INET6_FAMILY ? 16 : 4;
    const std::size_t at = family == AF_INET6_FAMILY ? 8 : 4;
    for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
        TSocket* s = SOCK_IP::SOCKETS.entries[i];
        if (!s) {
            SOCK_IP::NULL_ENTRY(i, SOCK_IP::SOCKETS.count);
            continue;
        }
        if (s->family != family || s->protocol != protocol) continue;
        const std::uint8_t* local = s->local + at;
        const std::uint8_t* remote = s->remote + at;
        if (!AllZero(local, size) && std::memcmp(local, destination, size) != 0) continue;
        if (!AllZero(remote, size) && std::memcmp(remote, source, size) != 0) continue;
        // No room: the datagram is lost, the reader woken all the same.
        s->receive.PUT_PACKET(packet);
        s->read_event.SIGNAL();
        return true;
    }
    return false;
}

}  // namespace

namespace SOCK_IP {

bool SOCK_DELIVER(PACKET*& packet) {
    if (!packet || PoolLow()) return true;
    if (packet->length < ETH + IPV4::HEADER) return true;
    std::uint8_t* ip = packet->ip();
    const std::int32_t total = IPV4::TotalLength(ip);
    // The IP layer hands over checked datagrams; one that disagrees with its
    // frame is not read past either end.
    if (total < IPV4::HEADER || total + ETH > packet->length) return true;
    packet->length = static_cast<std::uint16_t>(total + ETH);
    const std::uint8_t protocol = IPV4::Protocol(ip);
    if (protocol == 17) {
        if (SOCK_UDP::UDP_DELIVER(ip + IPV4::HEADER, packet)) return true;
        NET_IP::ICMP_UNREACHABLE(packet, 3);
        return false;
    }
    // TCP installs its own hook in front of this one.
    if (protocol == 6) return true;
    if (DeliverRaw(packet, AF_INET_FAMILY, protocol, ip + 12, ip + 16)) return true;
    const std::uint32_t destination = IPV4::Destination(ip);
    if (protocol > 1 && (NET_PKT::ISLOCAL(destination) || IPV4::FirstOctet(destination) == 127)) {
        NET_IP::ICMP_UNREACHABLE(packet, 2);
        return false;
    }
    return true;
}

bool SOCK_DELIVER_V6(PACKET*& packet) {
    constexpr std::int32_t V6_HEADER = 40;
    if (!packet || PoolLow()) return true;
    if (packet->length < ETH + V6_HEADER) return true;
    std::uint8_t* ip = packet->ip();
    const std::int32_t payload = BYTEORDER::Get16(ip + 4);
    if (payload + V6_HEADER + ETH > packet->length) return true;
    packet->length = static_cast<std::uint16_t>(payload + V6_HEADER + ETH);
    const std::uint8_t next = ip[6];
    if (next == 17) {
        if (SOCK_UDP::UDP_DELIVER_V6(ip + V6_HEADER, packet)) return true;
        if (V6.ICMP_UNREACHABLE_V6) V6.ICMP_UNREACHABLE_V6(packet, 4);
        return false;
    }
    if (next == 6) return true;
    if (DeliverRaw(packet, AF_INET6_FAMILY, next, ip + 8, ip + 24)) return true;
    if (next != 58 && V6.ISLOCAL_V6 && V6.ISLOCAL_V6(ip + 24)) {
        if (V6.ICMP_UNREACHABLE_V6) V6.ICMP_UNREACHABLE_V6(packet, 3);
        return false;
    }
    return true;
}

}  // namespace SOCK_IP
