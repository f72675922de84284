// Neighbour discovery and stateless address autoconfiguration of the IPv6
// layer: the neighbour cache and its timers, router and neighbour
// solicitations and advertisements, the prefixes and the first router that
// advertisements bring, and the addresses formed from them.
//
// Seams with the rest of NET_IPV6:
// - IPv6 input hands every ICMPv6 message of types 133 to 137 whose checksum
//   it has verified to ND_PROCESS_PACKET, with the upper-layer header right
//   after the fixed header (extension headers already stepped over).
// - IPv6 output calls FIND_NEIGHBOR for every frame it puts on an interface
//   other than a tunnel (which has no link addresses), and LEARNED_ROUTE,
//   then DEFAULT_ROUTER, when neither the route table nor an attached prefix
//   gives the next hop.
// - IPV6_POLL calls ND_CHECK_TIMER once per engine pass; FORGET_DRIVER_V6
//   calls FREE_NEIGHBOR_CACHE_DRIVER and FREE_PREFIX_DRIVER; the module's stop
//   step calls ND_STOP before freeing the reassembly records.
// - Requests 1033 and 1046 call AUTO_CONFIG_DRVR when bit 0 of the
//   autoconfiguration byte they set is 1.
#pragma once

#include <cstdint>

#include "driver/net/net_pkt.h"

namespace NET_IPV6 {

// ---- The neighbour cache

constexpr std::int32_t MAX_NEIGHBORS = 256;

// Neighbour states. Nothing leads into delay and probe; the timer pass still
// moves an entry through them should one get there.
constexpr std::uint8_t ND_INCOMPLETE = 0;
constexpr std::uint8_t ND_REACHABLE = 1;
constexpr std::uint8_t ND_STALE = 2;
constexpr std::uint8_t ND_DELAY = 3;
constexpr std::uint8_t ND_PROBE = 4;

constexpr std::uint32_t ND_RETRANS_MS = 1000;   // between solicitations
constexpr std::uint32_t ND_REACHABLE_MS = 30000;
constexpr std::int32_t ND_MAX_RETRIES = 3;
// Frames one unresolved neighbour holds; the oldest gives way to a newer one,
// so a burst toward a silent address cannot drain the interface's pool.
constexpr std::int32_t ND_MAX_WAITING = 8;

struct NEIGHBOR {
    NEIGHBOR* next;  // circular, both ways: an entry leaves in one step
    NEIGHBOR* prev;
    std::uint32_t timer;
    Driver* drvr;
    std::uint8_t address[16];
    std::uint8_t mac[6];  // zeros until learned
    std::uint8_t state;
    std::int32_t retries;
    PACKET_QUEUE waiting;  // copies of frames held while the address resolves
};

extern NEIGHBOR* NEIGHBORS;  // the head; nil when the cache is empty
extern std::int32_t N_NEIGHBORS;

// ---- Prefixes and the router

constexpr std::int32_t MAX_PREFIXES = 32;

struct PREFIX_ENTRY {
    PREFIX_ENTRY* next;
    PREFIX_ENTRY* prev;
    Driver* drvr;
    std::uint8_t prefix[16];  // as advertised
    ROUTE_V6 route;           // masked prefix, mask, length; the advertising router as gateway
};

extern PREFIX_ENTRY* PREFIXES;
extern std::int32_t N_PREFIXES;

struct ROUTER_INFO {
    Driver* drvr;
    std::uint8_t address[16];
};

extern ROUTER_INFO* ROUTER;  // the first router heard; nil until then

// ---- Autoconfiguration

// Forgets the interface's IPv6 addresses, forms its link-local address from
// the interface identifier and solicits a router; the next advertisement forms
// one address per autonomous /64 prefix. No lock of its own.
void AUTO_CONFIG_DRVR(Driver* drvr);
void ROUTER_SOLICIT(Driver* drvr);

// ---- Resolution, input and timers (each takes IP_LOCK)

// True when the frame's destination MAC is set and it may go now (at once on
// a link without link-layer addresses); false when a copy waits for
// resolution (or, without a buffer or an entry, is dropped).
bool FIND_NEIGHBOR(Driver* drvr, PACKET* packet, const std::uint8_t next_hop[16]);
// A received ICMPv6 message of types 133 to 137 with a verified checksum.
void ND_PROCESS_PACKET(PACKET* packet, Driver* drvr);
void ND_CHECK_TIMER();

// ---- Lookups for the send path (each takes IP_LOCK)

// The first learned prefix, walked from the head, that matches the
// destination: its interface and the router that advertised it.
bool LEARNED_ROUTE(const std::uint8_t destination[16], Driver*& drvr, std::uint8_t next_hop[16]);
// The first router heard, when there is one.
bool DEFAULT_ROUTER(Driver*& drvr, std::uint8_t address[16]);

// ---- Forgetting

// An interface's neighbours (with their waiting frames).
void FREE_NEIGHBOR_CACHE_DRIVER(Driver* drvr);
// An interface's prefixes, and the router when it was heard there: nothing
// may keep pointing at an interface that is being deleted.
void FREE_PREFIX_DRIVER(Driver* drvr);
void FREE_NEIGHBOR_CACHE();
void FREE_PREFIX_LIST();
// The stop step's part: every neighbour, every prefix and the router record.
void ND_STOP();

// ---- Inside the module (exposed for tests)

NEIGHBOR* FIND_AND_ADD_NEIGHBOR(const std::uint8_t address[16], Driver* drvr, std::uint8_t state);
void DROP_NEIGHBOR(NEIGHBOR* entry);
bool FIND_PREFIX(Driver* drvr, const std::uint8_t prefix[16], std::int32_t length, std::uint8_t flags,
                 std::uint32_t valid_lifetime, std::uint32_t preferred_lifetime, const std::uint8_t router[16]);
void DROP_PREFIX(PREFIX_ENTRY* entry);
void SOLICIT(bool multicast, NEIGHBOR* entry);
void ADVERTISE(const std::uint8_t target[16], bool solicited, NEIGHBOR* entry);

}  // namespace NET_IPV6
