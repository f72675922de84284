// The tunnel interface: wraps the frames the IP layers hand it into outer
// datagrams between its endpoints, and tells the IP inputs which tunnel an
// arriving datagram belongs to.
#include "driver/net/net_tun.h"

#include <cstring>
#include <span>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/services/byteorder.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"

namespace {

using BYTEORDER::Get16;
using BYTEORDER::Put16;

constexpr std::size_t OUTER_V4_AT = ETH_HEADER + 20;  // inner datagram behind an outer IPv4 header
constexpr std::size_t OUTER_V6_AT = ETH_HEADER + 40;  // behind an outer IPv6 header
constexpr std::uint16_t TTL_255 = 0x00FF;             // TOS 0, TTL 255
constexpr std::uint8_t HOP_LIMIT = 64;

// Tunnels sending on this thread, outermost first. An outer datagram that
// comes back to a tunnel already on the list would wrap itself for ever.
thread_local const TunnelDriver* sending[NET_TUN::MAX_NESTING];
thread_local int depth = 0;

class Nesting {
public:
    explicit Nesting(const TunnelDriver* tunnel) {
        if (depth >= NET_TUN::MAX_NESTING) return;
        for (int i = 0; i < depth; ++i)
            if (sending[i] == tunnel) return;
        sending[depth++] = tunnel;
        entered_ = true;
    }
    ~Nesting() {
        if (entered_) --depth;
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

// The frame bytes in use, never more than the block holds.
std::span<std::uint8_t> Frame(PACKET* packet) {
    std::size_t n = packet->length;
    if (n > packet->capacity()) n = packet->capacity();
    return {packet->frame, n};
}

// The length of the inner datagram as its own header states it; 0 when the
// frame carries no datagram of the version the tunnel takes (ethertype and
// version nibble) or does not hold all of it.
std::uint32_t InnerLength(std::span<const std::uint8_t> frame, bool inner_v6) {
    if (frame.size() < static_cast<std::size_t>(ETH_HEADER)) return 0;
    const std::uint16_t type = Get16(frame.data() + 12);
    std::span<const std::uint8_t> ip = frame.subspan(ETH_HEADER);
    std::uint32_t n;
    if (inner_v6) {
        if (type != ETH_IPV6 || ip.size() < 40 || (ip[0] >> 4) != 6) return 0;
        n = Get16(ip.data() + 4) + 40u;
    } else {
        if (type != ETH_IP || ip.size() < 20 || (ip[0] >> 4) != 4) return 0;
        n = Get16(ip.data() + 2);
        if (n < 20) return 0;
    }
    return n <= ip.size() ? n : 0;
}

bool Unset(const std::uint8_t address[16]) {
    for (int i = 0; i < 16; ++i)
        if (address[i] != 0) return false;
    return true;
}

void Refused(const char* why) {
    if (TRACING(TRACE_IP)) TRACESTREAM::LINE("tunnel: ", why);
}

}  // namespace

namespace NET_TUN {

TunnelDriver* AS_TUNNEL(Driver* drvr) {
    if (!drvr || (drvr->flags & DRIVER_FLAG_TUNNEL) == 0) return nullptr;
    return dynamic_cast<TunnelDriver*>(drvr);
}

bool CARRIES_IPV4(Driver* drvr) {
    TunnelDriver* tunnel = AS_TUNNEL(drvr);
    return !tunnel || !tunnel->CARRIES_V6();
}

bool CARRIES_IPV6(Driver* drvr) {
    TunnelDriver* tunnel = AS_TUNNEL(drvr);
    return !tunnel || tunnel->CARRIES_V6();
}

bool SENDS_WITHOUT_ND(Driver* drvr) {
    TunnelDriver* tunnel = AS_TUNNEL(drvr);
    return tunnel && tunnel->no_arp;
}

bool FIND_TUNNEL_V4(std::uint32_t source, std::uint32_t destination) {
    if (source == 0 || destination == 0) return false;
    std::int32_t n = NET_IP::N_INTERNAL.load();
    if (n > NET_IP::MAX_DRIVERS) n = NET_IP::MAX_DRIVERS;
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        TunnelDriver* tunnel = AS_TUNNEL(NET_IP::DRVR[slot]);
        if (!tunnel || !tunnel->OUTER_V4()) continue;
        std::uint32_t local, remote;
        tunnel->GET_ENDPOINTS(local, remote);
        if (remote == source && local == destination) return true;
    }
    return false;
}

bool FIND_TUNNEL_V6(const std::uint8_t source[16], const std::uint8_t destination[16]) {
    if (Unset(source) || Unset(destination)) return false;
    std::int32_t n = NET_IP::N_INTERNAL.load();
    if (n > NET_IP::MAX_DRIVERS) n = NET_IP::MAX_DRIVERS;
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        TunnelDriver* tunnel = AS_TUNNEL(NET_IP::DRVR[slot]);
        if (!tunnel || tunnel->OUTER_V4()) continue;
        if (std::memcmp(tunnel->remote_v6, source, 16) == 0 && std::memcmp(tunnel->local_v6, destination, 16) == 0)
            return true;
    }
    return false;
}

std::int32_t SET_TUNNEL_ENDPOINTS(std::int32_t n, std::uint32_t local, std::uint32_t remote) {
    NET_PKT::IP_LOCK.ENTER();
    TunnelDriver* tunnel = NET_PKT::VALID_DRIVER(n) ? AS_TUNNEL(NET_IP::DRVR[n]) : nullptr;
    if (tunnel) tunnel->SET_ENDPOINTS(local, remote);
    NET_PKT::IP_LOCK.LEAVE();
    return tunnel ? 0 : -1;
}

std::int32_t GET_TUNNEL_ENDPOINTS(std::int32_t n, std::uint32_t& local, std::uint32_t& remote) {
    NET_PKT::IP_LOCK.ENTER();
    TunnelDriver* tunnel = NET_PKT::VALID_DRIVER(n) ? AS_TUNNEL(NET_IP::DRVR[n]) : nullptr;
    if (tunnel) tunnel->GET_ENDPOINTS(local, remote);
    NET_PKT::IP_LOCK.LEAVE();
    return tunnel ? 0 : -1;
}

}  // namespace NET_TUN

TunnelDriver::TunnelDriver(std::int32_t kind_value, const ShortString& name_value, std::int32_t buffer_count,
                           std::uint16_t mtu_value)
    : Driver(kind_value, name_value, buffer_count, mtu_value) {
    flags |= DRIVER_FLAG_TUNNEL;
    no_arp = 1;
}

void TunnelDriver::SET_ENDPOINTS(std::uint32_t local, std::uint32_t remote) {
    endpoints_v4.store(static_cast<std::uint64_t>(remote) << 32 | local);
}

void TunnelDriver::GET_ENDPOINTS(std::uint32_t& local, std::uint32_t& remote) const {
    const std::uint64_t pair = endpoints_v4.load();
    local = static_cast<std::uint32_t>(pair);
    remote = static_cast<std::uint32_t>(pair >> 32);
}

bool TunnelDriver::SEND_RAW(PACKET*& packet) {
    if (!packet || mode > NET_TUN::MODE_V6_IN_V6) return true;
    Nesting nesting(this);
    if (!nesting.entered()) {
        // The outer datagram was routed back into this tunnel (or tunnels
        // nest too deep): sending it would wrap it again without end.
        Refused("outer datagram would leave through the tunnel itself");
        return true;
    }
    const std::uint32_t n = InnerLength(Frame(packet), CARRIES_V6());
    if (n == 0) {
        Refused("frame does not carry what the tunnel's mode carries");
        return true;
    }
    const std::size_t at = OUTER_V4() ? OUTER_V4_AT : OUTER_V6_AT;
    if (at + n > packet->capacity()) {
        Refused("no room for the outer header");
        return true;
    }
    const auto inner_length = static_cast<std::uint16_t>(n);
    if (OUTER_V4())
        SEND_OVER_V4(packet, inner_length);
    else
        SEND_OVER_V6(packet, inner_length);
    return true;
}

bool TunnelDriver::SEND_OVER_V4(PACKET* packet, std::uint16_t inner_length) {
    std::uint32_t local, remote;
    GET_ENDPOINTS(local, remote);
    if (local == 0 || remote == 0) {
        Refused("endpoint not set");
        return false;
    }
    // The areas overlap; memmove keeps the inner datagram intact.
    std::memmove(packet->frame + OUTER_V4_AT, packet->frame + ETH_HEADER, inner_length);
    packet->length = static_cast<std::uint16_t>(OUTER_V4_AT + inner_length);
    const std::uint8_t protocol = CARRIES_V6() ? NET_TUN::PROTOCOL_IPV6 : NET_TUN::PROTOCOL_IPV4;
    // Identification 0 takes the next automatic one: outer datagrams of up to
    // 1520 bytes get fragmented, and their pieces must not share one.
    return NET_IP::IP_SEND_ADDR(packet, inner_length, local, remote, protocol, TTL_255, 0);
}

bool TunnelDriver::SEND_OVER_V6(PACKET* packet, std::uint16_t inner_length) {
    if (Unset(local_v6) || Unset(remote_v6)) {
        Refused("endpoint not set");
        return false;
    }
    std::memmove(packet->frame + OUTER_V6_AT, packet->frame + ETH_HEADER, inner_length);
    packet->length = static_cast<std::uint16_t>(OUTER_V6_AT + inner_length);
    Put16(packet->frame + ETH_HEADER + 4, inner_length);  // the outer payload length
    const std::uint8_t next_header = CARRIES_V6() ? NET_TUN::PROTOCOL_IPV6 : NET_TUN::PROTOCOL_IPV4;
    return NET_IPV6::IP_SEND_ADDR_V6(packet, local_v6, remote_v6, next_header, HOP_LIMIT);
}
