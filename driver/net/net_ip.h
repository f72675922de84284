// The IPv4 layer: the interface table and the engine pass, routes, output
// with fragmentation, input with reassembly, ICMP and forwarding, and RIP.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/net/net_pkt.h"
#include "driver/services/shortstring.h"
#include "driver/services/vxd_sem.h"

namespace NET_IP {

// ---- Settings (load-time values)
extern std::int32_t IP_BUFFERS;        // 64
extern std::int32_t IP_LARGE_BUFFERS;  // 10
extern std::uint16_t REASM_TIMEOUT;    // 5000 ms
extern std::uint8_t RIP_ENABLED;       // 1
extern std::uint8_t FORWARD_ALL;       // 0
extern std::uint8_t RESET_INVALID_PORT;  // 1

constexpr std::int32_t MAX_DATA = 8192;
constexpr std::int32_t MAX_DATAGRAM = 8212;

// ---- The interface table
constexpr std::int32_t MAX_DRIVERS = 16;
extern Driver* DRVR[MAX_DRIVERS + 1];  // 1..16
extern std::atomic<std::uint8_t> N_INTERNAL;
extern Driver* DEF_DRVR;
extern Driver* DUMMY;
extern std::uint8_t ATTACHED;
extern PACKET_POOL IP_Q;
extern PACKET_POOL LARGE_Q;
extern std::uint32_t SESSION_START;
extern std::uint32_t IP_DROPPED;

// Table changes also hold the lock the pass runs under (the socket lock),
// taken before IP_LOCK; the socket module installs it at its start.
using LockHook = void (*)();
void SET_TABLE_LOCK(LockHook enter, LockHook leave);

// ---- Hooks
using DeliverHook = bool (*)(PACKET*& packet);
using ProcessHook = bool (*)();
extern DeliverHook IP_DELIVER;
extern DeliverHook IP_DELIVER_V6;
extern ProcessHook IP_PROCESS;
using FilterHook = bool (*)(std::uint16_t& length, std::uint8_t* frame, std::int32_t interface,
                            std::int32_t direction);
extern FilterHook FILTER_PROC;

// The IPv6 layer's entry points the pass calls (installed by that layer).
using V6InputHook = void (*)(PACKET*& packet, std::int32_t interface, bool from_wire);
using V6PollHook = void (*)();
using V6DriverHook = void (*)(Driver* drvr);
extern V6InputHook IP_PROCESS_V6;
extern V6PollHook IPV6_POLL;
extern V6DriverHook FORGET_DRIVER_V6;  // routes, neighbours and prefixes of a deleted interface
extern V6PollHook IPV6_DETACH;  // gives back what the IPv6 layer holds of IP_Q and LARGE_Q
// A tunnel in a mode with an IPv4 outer header whose remote and local
// endpoints are (source, destination); installed by the tunnel interface.
using TunnelMatchHook = bool (*)(std::uint32_t source, std::uint32_t destination);
extern TunnelMatchHook FIND_TUNNEL_V4;

// ---- Interface table and engine pass
std::int32_t IP_ADD_DRIVER(const ShortString& name, std::int32_t kind, std::int32_t buffer_count);
std::int32_t IP_DEL_DRIVER(std::int32_t slot);
bool IP_ATTACH(const ShortString& text);
void IP_DETACH();
bool DEFAULT_PROCESS();
bool DEFAULT_DELIVER(PACKET*& packet);
bool START();

// ---- Routes, source and MTU, host groups
struct ROUTE {
    std::uint32_t net;
    std::uint32_t mask;
    std::uint32_t gateway;
    Driver* drvr;
};
constexpr std::int32_t MAX_ROUTES = 64;
extern ROUTE ROUTES[MAX_ROUTES + 1];  // 1..64
extern std::int32_t N_ROUTES;

std::int32_t ADD_ROUTE(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway, Driver* drvr);
std::int32_t DEL_ROUTE(std::int32_t index);
void DEL_ROUTES_DRIVER(Driver* drvr);
std::int32_t FIND_ROUTE(std::uint32_t address);
Driver* FIND_DRIVER(std::uint32_t address);
std::uint32_t FIND_SOURCE_IP(std::uint32_t destination);
// An interface's primary IPv4 entry; nil when it has no address (DUMMY's is
// set from the attach text without a count).
const ADDRESS_ENTRY* FIRST_ENTRY(const Driver* drvr);
std::uint32_t FIRST_ADDRESS(const Driver* drvr);  // 0.0.0.0 when it has none
bool ISBROADCAST(std::uint32_t address);
std::int32_t FIND_MTU(std::uint32_t destination);

constexpr std::int32_t MAX_HOSTGROUPS = 20;
void ADDHOSTGROUP(std::uint32_t group);
void DELHOSTGROUP(std::uint32_t group);
// Forgets an interface that is being deleted (its group memberships).
void HOSTGROUPS_FORGET(Driver* drvr);
// The route table and the host groups empty, as at load (the start step calls it).
void ROUTE_START();

// ---- Output
PACKET* ALLOC_PACKET(std::int32_t reserve, std::int32_t size);
bool IP_SEND(PACKET* packet, std::uint16_t data_length, std::uint8_t protocol, std::uint16_t ttl_tos,
             std::uint16_t ident);
bool IP_SEND_ADDR(PACKET* packet, std::uint16_t data_length, std::uint32_t source,
                  std::uint32_t destination, std::uint8_t protocol, std::uint16_t ttl_tos,
                  std::uint16_t ident);
bool IP_SEND_RAW(PACKET* packet);
bool IP_SEND_FRAGMENTS(Driver* drvr, PACKET* packet, std::uint32_t next_hop);
void DUMP_RAW(std::int32_t interface, PACKET* packet, int marker, bool with_data);
std::uint32_t SESSION_TIME();

// ---- Input, reassembly, ICMP, forwarding
// from_wire: the datagram did not come from this host's own loopback (frames
// of interfaces, and datagrams unwrapped from tunnels).
void IP_PROCESS_V4(PACKET*& packet, std::int32_t interface, bool from_wire = true);
void ICMP_UNREACHABLE(PACKET* packet, std::uint8_t code);
void ICMP_TIMEEXCEEDED(PACKET* packet, std::uint8_t code);
void ICMP_ECHO(PACKET* packet, std::uint16_t icmp_length);
void ROUTE_PACKET(PACKET* packet);
void PROCESS_V4_TUNNEL(PACKET*& packet, std::uint8_t inner_version);
PACKET* ASSEMBLE_FRAGMENT(PACKET*& fragment);
void CHECK_REASM_TIMEOUT();
bool REASM_INIT();
void REASM_DONE();

// ---- RIP
extern std::uint32_t RIP_TIME;
void RIP_START();  // the first announcement is due at once
void PROCESS_RIP();

}  // namespace NET_IP

// The interface tests and the interface API of the requests (driver only).
namespace NET_PKT {

extern VXD_SEM::LOCK_OBJECT IP_LOCK;

// Module start and stop: the packet lock and IP_LOCK, and the ARP cache.
bool START();
void STOP();

bool VALID_DRIVER(std::int32_t n);
bool ISLOCAL(std::uint32_t address);

// Each answers -1 for an interface number VALID_DRIVER refuses.
std::int32_t IP_SET_DRIVER(std::int32_t n, std::uint32_t address, std::uint32_t mask,
                           std::uint32_t gateway, std::uint32_t mtu);
std::int32_t IP_GET_DRIVER(std::int32_t n, std::uint32_t& address, std::uint32_t& mask,
                           std::uint32_t& gateway, std::uint32_t& mtu);
std::int32_t IP_SET_DRIVER_ADDRESS(std::int32_t n, const std::uint8_t mac[6]);
std::int32_t IP_GET_DRIVER_ADDRESS(std::int32_t n, std::uint8_t mac[6]);
std::int32_t IP_PUT_PACKET(std::int32_t n, const std::uint8_t* frame, std::uint32_t length);
std::int32_t IP_GET_PACKET(std::int32_t n, std::uint8_t* buffer, std::uint32_t size);
std::int32_t IP_GET_DRIVERINFO(std::int32_t n, std::int32_t& kind, ShortString& name);
std::int32_t IP_GET_DRIVERSTATE(std::int32_t n);
std::int32_t IP_SET_DRIVERSTATE(std::int32_t n, std::uint32_t state);

}  // namespace NET_PKT
