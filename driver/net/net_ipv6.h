// The IPv6 layer: the route table and the lookups over routes and address
// entries, host groups, output with fragmentation, input with extension
// headers and reassembly, ICMPv6, forwarding, and neighbour discovery with
// address autoconfiguration.
//
// Addresses are 16 bytes in wire order, passed by pointer; a caller always
// hands in (or out) all 16 bytes.
#pragma once

#include <cstdint>

#include "driver/net/net_pkt.h"

namespace NET_IPV6 {

constexpr std::int32_t MAX_DATA_V6 = 8192;      // payload bytes of one datagram
constexpr std::int32_t MAX_DATAGRAM_V6 = 8232;  // header included; also the loopback MTU

// ---- Routes, source and MTU, host groups (route module)

struct ROUTE_ENTRY_V6 {
    ROUTE_V6 route;
    Driver* drvr;  // none: the default interface
};
constexpr std::int32_t MAX_ROUTES_V6 = 64;
extern ROUTE_ENTRY_V6 ROUTES_V6[MAX_ROUTES_V6 + 1];  // 1..64
extern std::uint8_t N_ROUTES_V6;

// Index 1..64, or 0 when the table is full or the prefix length is not 0..128.
std::int32_t ADD_ROUTE_V6(const std::uint8_t prefix[16], const std::uint8_t gateway[16], std::int32_t prefix_length,
                          Driver* drvr);
std::int32_t DEL_ROUTE_V6(std::int32_t index);  // 1 deleted, 0 refused
void DEL_ROUTES_V6_DRIVER(Driver* drvr);        // its caller holds IP_LOCK
std::int32_t FIND_ROUTE_V6(const std::uint8_t address[16]);
Driver* FIND_DRIVER(const std::uint8_t address[16]);
void FIND_SOURCE_IP_V6(const std::uint8_t destination[16], std::uint8_t source[16]);
std::int32_t FIND_MTU_V6(const std::uint8_t destination[16]);
bool ISLOCAL_V6(const std::uint8_t address[16]);

// An interface's first IPv6 address, or nil when it has none (an entry beyond
// the count is stale). DUMMY, which stands in before any interface exists,
// never has one.
const ADDRESS_ENTRY_V6* FIRST_ENTRY_V6(const Driver* drvr);

constexpr std::int32_t MAX_HOSTGROUPS_V6 = 20;
void ADDHOSTGROUP_V6(const std::uint8_t group[16]);
void DELHOSTGROUP_V6(const std::uint8_t group[16]);
void HOSTGROUPS_FORGET_V6(Driver* drvr);  // an interface that is being deleted
// A group this host listens to: all-nodes, the solicited-node group of one of
// its addresses, or a group a socket has joined.
bool ISJOINED_V6(const std::uint8_t group[16]);
void ROUTE_START_V6();                    // routes and host groups empty, as at load

// ---- Output

bool IP_SEND_V6(PACKET* packet, std::uint8_t hop_limit);
bool IP_SEND_ADDR_V6(PACKET* packet, const std::uint8_t source[16], const std::uint8_t destination[16],
                     std::uint8_t next_header, std::uint8_t hop_limit);
bool IP_SEND_RAW(PACKET* packet);
bool IP_SEND_FRAGMENTS(Driver* drvr, PACKET* packet, const std::uint8_t next_hop[16]);
// The identification of the next fragmented datagram.
extern std::uint32_t FRAG_IDENT_V6;

// The upper-layer checksum over the pseudo header (source and destination,
// the 32 bytes right before the payload, then payload length and next
// header) and the payload; stored as it comes (machine order) the field is in
// network order. 0 for a received message whose checksum is right.
std::uint16_t IP6_CHECKSUM(const std::uint8_t* payload, std::uint8_t next_header, std::uint16_t payload_length);

// The datagram dump; DUMP writes it only with TRACE_IPV6, with the payload
// bytes when TRACE_IP_DETAIL is on too.
void DUMP_RAW(std::int32_t interface, PACKET* packet, int marker, bool with_data);
void DUMP(std::int32_t interface, PACKET* packet, int marker);

// ---- Input, ICMPv6, reassembly, forwarding

// from_wire: the datagram did not come from this host's own loopback.
void IP_PROCESS_V6(PACKET*& packet, std::int32_t interface, bool from_wire = true);
void ICMP_UNREACHABLE_V6(PACKET* packet, std::uint8_t code);
void ICMP_TIMEEXCEEDED_V6(PACKET* packet, std::uint8_t code);
void ICMP_ECHO_V6(PACKET* packet);
void ROUTE_PACKET(PACKET* packet);
// Unwraps a datagram of a tunnel with an IPv6 outer header (NET_TUN finds
// the tunnel) onto the local input queue.
void PROCESS_V6_TUNNEL(PACKET*& packet, std::uint8_t inner_version);
bool REASM_INIT_V6();
void REASM_DONE_V6();
void CHECK_REASM_TIMEOUT_V6();
void REASM_RELEASE_ALL_V6();  // every reassembly in progress, its buffer back to LARGE_Q
void IPV6_POLL();  // once per engine pass

// Start and stop of the module: the IP layer's IPv6 hooks, the reassembly
// records; the stop also forgets every neighbour, prefix and the router.
bool START();
void STOP();

// Neighbour discovery and autoconfiguration: driver/net/net_nd.h.

}  // namespace NET_IPV6
