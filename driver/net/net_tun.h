// The tunnel interface: an interface whose frames are not put on a wire but
// wrapped into a datagram from the tunnel's local endpoint to its remote one
// and sent through the stack's own IP output (IP-in-IP, protocols 4 and 41).
// The IP inputs unwrap arriving tunnel datagrams; they ask this module which
// tunnel, if any, a datagram belongs to.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/net/net_pkt.h"

namespace NET_TUN {

constexpr std::int32_t KIND_TUNNEL = 16;

// Encapsulation modes: inner over outer.
constexpr std::uint8_t MODE_V4_IN_V4 = 0;
constexpr std::uint8_t MODE_V6_IN_V4 = 1;
constexpr std::uint8_t MODE_V4_IN_V6 = 2;
constexpr std::uint8_t MODE_V6_IN_V6 = 3;

constexpr std::uint8_t PROTOCOL_IPV4 = 4;   // IPv4 inside
constexpr std::uint8_t PROTOCOL_IPV6 = 41;  // IPv6 inside

// Tunnels inside tunnels on one thread beyond this are refused: it bounds
// the work a configuration whose outer datagrams fan out (broadcast or
// multicast endpoints) can cause.
constexpr int MAX_NESTING = 3;

}  // namespace NET_TUN

class TunnelDriver : public Driver {
public:
    std::uint8_t mode = NET_TUN::MODE_V6_IN_V4;
    std::uint8_t local_v6[16] = {};
    std::uint8_t remote_v6[16] = {};

    TunnelDriver(std::int32_t kind, const ShortString& name, std::int32_t buffer_count, std::uint16_t mtu);

    // Always true: what becomes of the outer datagram is the IP output's
    // business. The packet stays the caller's.
    bool SEND_RAW(PACKET*& packet) override;

    // The IPv4 endpoints (network order) are set by a request while the
    // engine pass and the send paths read them: they change as one pair.
    void SET_ENDPOINTS(std::uint32_t local, std::uint32_t remote);
    void GET_ENDPOINTS(std::uint32_t& local, std::uint32_t& remote) const;

    // Which inner version the mode carries, and whether the outer header is IPv4.
    bool CARRIES_V6() const { return mode == NET_TUN::MODE_V6_IN_V4 || mode == NET_TUN::MODE_V6_IN_V6; }
    bool OUTER_V4() const { return mode == NET_TUN::MODE_V4_IN_V4 || mode == NET_TUN::MODE_V6_IN_V4; }

private:
    bool SEND_OVER_V4(PACKET* packet, std::uint16_t inner_length);
    bool SEND_OVER_V6(PACKET* packet, std::uint16_t inner_length);

    std::atomic<std::uint64_t> endpoints_v4{0};  // local in the low half, remote in the high half
};

namespace NET_TUN {

// The tunnel object of an interface, nil for any other kind.
TunnelDriver* AS_TUNNEL(Driver* drvr);

// Whether IPv4 broadcast and multicast output may offer a datagram to this
// interface: every interface but a tunnel that carries IPv6.
bool CARRIES_IPV4(Driver* drvr);
// The same for IPv6 multicast output: every interface but a tunnel that carries IPv4.
bool CARRIES_IPV6(Driver* drvr);

// Whether IPv6 output hands this interface its frames without neighbour
// discovery: a tunnel has no link addresses to resolve, it wraps what it gets.
bool SENDS_WITHOUT_ND(Driver* drvr);

// The tunnel with an IPv4 outer header whose remote endpoint is `source` and
// whose local endpoint is `destination` (network order); an endpoint still
// unset matches nothing. For NET_IP's FIND_TUNNEL_V4 hook.
bool FIND_TUNNEL_V4(std::uint32_t source, std::uint32_t destination);
// The same for tunnels with an IPv6 outer header; :: matches nothing. The
// IPv6 input asks it for every datagram of next header 4 or 41 for this host.
bool FIND_TUNNEL_V6(const std::uint8_t source[16], const std::uint8_t destination[16]);

// Requests 1047 and 1048, under IP_LOCK: -1 when n is no interface or no tunnel.
std::int32_t SET_TUNNEL_ENDPOINTS(std::int32_t n, std::uint32_t local, std::uint32_t remote);
std::int32_t GET_TUNNEL_ENDPOINTS(std::int32_t n, std::uint32_t& local, std::uint32_t& remote);

}  // namespace NET_TUN
