// The IPv6 route table, the lookups built on it and on the interfaces'
// IPv6 address entries, and the IPv6 multicast groups that sockets join.
#include <array>
#include <cstring>

#include "driver/net/ipv6_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/route_slots.h"
#include "driver/services/ipdef.h"

namespace NET_IPV6 {

// Keeps the IPv6 route table and answers which route, interface, source address and MTU suit a
// destination, and whether an address or group belongs to this host. Lookups by destination try
// the route table first where routes matter, then the prefixes of the interfaces' address entries.
// Adding and deleting routes runs under IP_LOCK, while the slot handling itself is left to
// ROUTE_SLOTS. Routes and address entries are numbered from 1, so that 0 can mean none.
ROUTE_ENTRY_V6 ROUTES_V6[MAX_ROUTES_V6 + 1] = {};
std::uint8_t N_ROUTES_V6 = 0;

namespace {

using NET_IP::DRVR;
using ROUTE_SLOTS::DefaultDriver;
using ROUTE_SLOTS::InterfaceCount;

std::int32_t AddressCount(const Driver* drvr) {
    return ROUTE_SLOTS::Within(drvr->n_addresses_v6, MAX_ADDRESSES_V6);
}

using GROUP_V6 = std::array<std::uint8_t, 16>;

GROUP_V6 Group(const std::uint8_t group[16]) {
    GROUP_V6 g{};
    std::memcpy(g.data(), group, 16);
    return g;
}

// Derives the Ethernet multicast address for a group; the group table gets this function along
// with each join and leave.
IPDEF::MAC_ADDR GroupMac(const GROUP_V6& group) {
    IPDEF::MAC_ADDR mac{};
    IPDEF::CVTMULTICASTV6(IPDEF::V6In(group.data(), 16), mac);
    return mac;
}

ROUTE_SLOTS::HOST_GROUPS<GROUP_V6, MAX_HOSTGROUPS_V6> HOSTGROUPS_V6;

}  // namespace

// Entry 1 is valid only while the count is above 0, so callers must check for nil before using the
// pointer.
const ADDRESS_ENTRY_V6* FIRST_ENTRY_V6(const Driver* drvr) {
    if (!drvr || AddressCount(drvr) == 0) return nullptr;
    return &drvr->addresses_v6[1];
}

void ROUTE_START_V6() {
    for (ROUTE_ENTRY_V6& r : ROUTES_V6) r = ROUTE_ENTRY_V6{};
    ROUTE_SLOTS::StoreCount(N_ROUTES_V6, 0);
    HOSTGROUPS_V6.Reset();
}

// Prefix, length and driver together identify a route. The gateway takes no part in the
// comparison, so the same three with another gateway are recognised as the existing route.
std::int32_t ADD_ROUTE_V6(const std::uint8_t prefix[16], const std::uint8_t gateway[16], std::int32_t prefix_length,
                          Driver* drvr) {
    // A mask has 128 bits; a longer prefix describes no route at all.
    if (prefix_length < 0 || prefix_length > 128) return 0;
    NET_PKT::IP_LOCK.ENTER();
    // The stored prefix is masked; it is compared with the prefix as passed.
    const std::int32_t index = ROUTE_SLOTS::Put(
        ROUTES_V6, N_ROUTES_V6, MAX_ROUTES_V6,
        [&](const ROUTE_ENTRY_V6& r) {
            return IPV6::Equal(r.route.prefix, prefix) && r.route.prefix_length == prefix_length && r.drvr == drvr;
        },
        [&](ROUTE_ENTRY_V6& r) {
            r.route.INIT(prefix, gateway, prefix_length);
            r.drvr = drvr;
        });
    NET_PKT::IP_LOCK.LEAVE();
    return index;
}

std::int32_t DEL_ROUTE_V6(std::int32_t index) {
    NET_PKT::IP_LOCK.ENTER();
    const bool removed = ROUTE_SLOTS::Remove(ROUTES_V6, N_ROUTES_V6, MAX_ROUTES_V6, index);
    NET_PKT::IP_LOCK.LEAVE();
    return removed ? 1 : 0;
}

// The remover handed over enters IP_LOCK itself while the caller already holds it, so this relies
// on the lock allowing nested entry.
void DEL_ROUTES_V6_DRIVER(Driver* drvr) {
    ROUTE_SLOTS::RemoveOfDriver(ROUTES_V6, N_ROUTES_V6, MAX_ROUTES_V6, drvr, DEL_ROUTE_V6);
}

std::int32_t FIND_ROUTE_V6(const std::uint8_t address[16]) {
    return ROUTE_SLOTS::Find(ROUTES_V6, N_ROUTES_V6, MAX_ROUTES_V6,
                             [address](const ROUTE_ENTRY_V6& r) { return r.route.MATCH(address); });
}

Driver* FIND_DRIVER(const std::uint8_t address[16]) {
    if (std::int32_t r = FIND_ROUTE_V6(address)) {
        // A route without a driver stands for the default interface, resolved at each lookup and
        // not when the route is added.
        Driver* drvr = ROUTES_V6[r].drvr;
        return drvr ? drvr : DefaultDriver();
    }
    return ROUTE_SLOTS::OnLinkDriver(AddressCount, [address](const Driver* drvr, std::int32_t i) {
        return drvr->addresses_v6[i].on_link.MATCH(address);
    });
}

// Prefers an address whose prefix covers the destination, then the first one not starting with FE,
// then the default interface's first entry, and finally the zero address. Each path writes
// `source` only after its last read of `destination`, so both may be the same buffer.
void FIND_SOURCE_IP_V6(const std::uint8_t destination[16], std::uint8_t source[16]) {
    if (IPV6::IsLoopback(destination)) {
        std::memmove(source, destination, 16);
        return;
    }
    const std::uint8_t* global = nullptr;  // the first address neither link- nor site-local
    std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        const Driver* drvr = DRVR[slot];
        if (!drvr) continue;
        std::int32_t count = AddressCount(drvr);
        for (std::int32_t i = 1; i <= count; ++i) {
            const ADDRESS_ENTRY_V6& e = drvr->addresses_v6[i];
            // An on-link match on a later interface still beats a global address found earlier,
            // which is why the loop goes on after `global` is set.
            if (e.on_link.MATCH(destination)) {
                std::memmove(source, e.address, 16);
                return;
            }
            // Link-local fe80:: and site-local fec0:: addresses both start with byte FE, so one
            // comparison rules out both; 2001:db8::1 would qualify.
            if (!global && e.address[0] != 0xFE) global = e.address;
        }
    }
    // Reached when every entry starts with FE or there are none, so the address chosen here may
    // itself be link-local.
    if (!global) {
        const ADDRESS_ENTRY_V6* first = FIRST_ENTRY_V6(DefaultDriver());
        if (first) global = first->address;
    }
    if (global)
        std::memmove(source, global, 16);
    else
        std::memset(source, 0, 16);
}

std::int32_t FIND_MTU_V6(const std::uint8_t destination[16]) {
    if (IPV6::IsLoopback(destination)) return MAX_DATAGRAM_V6;
    const Driver* drvr = FIND_DRIVER(destination);
    // With no interface to ask, the usual Ethernet MTU is assumed.
    return drvr ? drvr->mtu.load() : 1500;
}

// The loopback address is local even before any interface exists.
bool ISLOCAL_V6(const std::uint8_t address[16]) {
    if (IPV6::IsLoopback(address)) return true;
    return ROUTE_SLOTS::AnyInterface([address](Driver* drvr) { return drvr->ISADDRESSV6(address); });
}

void ADDHOSTGROUP_V6(const std::uint8_t group[16]) { HOSTGROUPS_V6.Add(Group(group), GroupMac); }

void DELHOSTGROUP_V6(const std::uint8_t group[16]) { HOSTGROUPS_V6.Del(Group(group), GroupMac); }

void HOSTGROUPS_FORGET_V6(Driver* drvr) { HOSTGROUPS_V6.Forget(drvr); }

// Input uses this to decide whether an echo request sent to a group is answered.
bool ISJOINED_V6(const std::uint8_t group[16]) {
    if (IPV6::Equal(group, IPDEF::IPV6_ALL_NODES.data()) || HOSTGROUPS_V6.Has(Group(group))) return true;
    // ff02::1:ff00:0/104, completed by the low 24 bits of an address of ours.
    std::uint8_t solicited[16];
    std::memcpy(solicited, IPDEF::IPV6_NEIGHBOR_DISCOVERY.data(), 16);
    solicited[12] = 0xFF;
    // The first 13 bytes are the 104 fixed bits of the solicited-node prefix; any other group has
    // been ruled out by now.
    if (std::memcmp(group, solicited, 13) != 0) return false;
    return ROUTE_SLOTS::AnyInterface([group](const Driver* drvr) {
        const std::int32_t count = AddressCount(drvr);
        // Compares the last three bytes only: an address ending in 1234:5678 listens to
        // ff02::1:ff34:5678. Addresses sharing these 24 bits share the group.
        for (std::int32_t i = 1; i <= count; ++i)
            if (std::memcmp(drvr->addresses_v6[i].address + 13, group + 13, 3) == 0) return true;
        return false;
    });
}

}  // namespace NET_IPV6
