// The IPv6 route table, the lookups built on it and on the interfaces'
// IPv6 address entries, and the IPv6 multicast groups that sockets join.
#include <atomic>
#include <cstring>

#include "driver/net/ipv6_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/services/ipdef.h"

namespace NET_IPV6 {

ROUTE_ENTRY_V6 ROUTES_V6[MAX_ROUTES_V6 + 1] = {};
std::uint8_t N_ROUTES_V6 = 0;

namespace {

using NET_IP::DRVR;

// Lookups run without IP_LOCK: the count is published only after the entries
// it covers are written, read once per lookup and kept within the table.
std::int32_t RouteCount() {
    std::int32_t n = std::atomic_ref<std::uint8_t>(N_ROUTES_V6).load(std::memory_order_acquire);
    return n > MAX_ROUTES_V6 ? MAX_ROUTES_V6 : n;
}
void SetRouteCount(std::int32_t n) {
    std::atomic_ref<std::uint8_t>(N_ROUTES_V6).store(static_cast<std::uint8_t>(n), std::memory_order_release);
}

std::int32_t InterfaceCount() {
    std::int32_t n = NET_IP::N_INTERNAL.load();
    return n > NET_IP::MAX_DRIVERS ? NET_IP::MAX_DRIVERS : n;
}

std::int32_t AddressCount(const Driver* drvr) {
    std::int32_t n = drvr->n_addresses_v6;
    if (n < 0) return 0;
    return n > MAX_ADDRESSES_V6 ? MAX_ADDRESSES_V6 : n;
}

Driver* DefaultDriver() { return NET_IP::DEF_DRVR ? NET_IP::DEF_DRVR : NET_IP::DUMMY; }

bool InTable(const Driver* drvr) {
    std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot)
        if (DRVR[slot] == drvr) return true;
    return false;
}

// A joined group with the interfaces that were told of it: only those hear
// of the leave, so an interface never loses a membership it was not given.
struct HOST_GROUP_V6 {
    std::uint8_t group[16];
    std::int32_t refs;
    std::int32_t n_members;
    Driver* members[NET_IP::MAX_DRIVERS];
};

HOST_GROUP_V6 HOSTGROUPS_V6[MAX_HOSTGROUPS_V6 + 1] = {};  // 1..20
std::int32_t N_HOSTGROUPS_V6 = 0;

std::int32_t FindHostGroup(const std::uint8_t* group) {
    for (std::int32_t i = 1; i <= N_HOSTGROUPS_V6; ++i)
        if (IPV6::Equal(HOSTGROUPS_V6[i].group, group)) return i;
    return 0;
}

}  // namespace

const ADDRESS_ENTRY_V6* FIRST_ENTRY_V6(const Driver* drvr) {
    if (!drvr || AddressCount(drvr) == 0) return nullptr;
    return &drvr->addresses_v6[1];
}

void ROUTE_START_V6() {
    for (ROUTE_ENTRY_V6& r : ROUTES_V6) r = ROUTE_ENTRY_V6{};
    SetRouteCount(0);
    for (HOST_GROUP_V6& g : HOSTGROUPS_V6) g = HOST_GROUP_V6{};
    N_HOSTGROUPS_V6 = 0;
}

std::int32_t ADD_ROUTE_V6(const std::uint8_t prefix[16], const std::uint8_t gateway[16], std::int32_t prefix_length,
                          Driver* drvr) {
    // A mask has 128 bits; a longer prefix describes no route at all.
    if (prefix_length < 0 || prefix_length > 128) return 0;
    NET_PKT::IP_LOCK.ENTER();
    std::int32_t n = RouteCount();
    std::int32_t index = 0;
    // The stored prefix is masked; it is compared with the prefix as passed.
    for (std::int32_t i = 1; i <= n && index == 0; ++i) {
        const ROUTE_ENTRY_V6& r = ROUTES_V6[i];
        if (IPV6::Equal(r.route.prefix, prefix) && r.route.prefix_length == prefix_length && r.drvr == drvr)
            index = i;
    }
    bool appended = false;
    if (index == 0 && n < MAX_ROUTES_V6) {
        index = n + 1;
        appended = true;
    }
    if (index != 0) {
        ROUTE_ENTRY_V6& r = ROUTES_V6[index];
        r.route.INIT(prefix, gateway, prefix_length);
        r.drvr = drvr;
        if (appended) SetRouteCount(index);
    }
    NET_PKT::IP_LOCK.LEAVE();
    return index;
}

std::int32_t DEL_ROUTE_V6(std::int32_t index) {
    NET_PKT::IP_LOCK.ENTER();
    std::int32_t n = RouteCount();
    std::int32_t result = 0;
    if (index >= 1 && index <= n) {
        for (std::int32_t i = index; i < n; ++i) ROUTES_V6[i] = ROUTES_V6[i + 1];
        ROUTES_V6[n] = ROUTE_ENTRY_V6{};
        SetRouteCount(n - 1);
        result = 1;
    }
    NET_PKT::IP_LOCK.LEAVE();
    return result;
}

void DEL_ROUTES_V6_DRIVER(Driver* drvr) {
    for (std::int32_t i = RouteCount(); i >= 1; --i)
        if (ROUTES_V6[i].drvr == drvr) DEL_ROUTE_V6(i);
}

std::int32_t FIND_ROUTE_V6(const std::uint8_t address[16]) {
    std::int32_t n = RouteCount();
    for (std::int32_t i = 1; i <= n; ++i)
        if (ROUTES_V6[i].route.MATCH(address)) return i;
    return 0;
}

Driver* FIND_DRIVER(const std::uint8_t address[16]) {
    if (std::int32_t r = FIND_ROUTE_V6(address)) {
        Driver* drvr = ROUTES_V6[r].drvr;
        return drvr ? drvr : DefaultDriver();
    }
    std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        Driver* drvr = DRVR[slot];
        if (!drvr) continue;
        std::int32_t count = AddressCount(drvr);
        for (std::int32_t i = 1; i <= count; ++i)
            if (drvr->addresses_v6[i].on_link.MATCH(address)) return drvr;
    }
    return DefaultDriver();
}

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
            if (e.on_link.MATCH(destination)) {
                std::memmove(source, e.address, 16);
                return;
            }
            if (!global && e.address[0] != 0xFE) global = e.address;
        }
    }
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
    return drvr ? drvr->mtu.load() : 1500;
}

bool ISLOCAL_V6(const std::uint8_t address[16]) {
    if (IPV6::IsLoopback(address)) return true;
    std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot)
        if (DRVR[slot] && DRVR[slot]->ISADDRESSV6(address)) return true;
    return false;
}

void ADDHOSTGROUP_V6(const std::uint8_t group[16]) {
    if (std::int32_t i = FindHostGroup(group)) {
        ++HOSTGROUPS_V6[i].refs;
        return;
    }
    if (N_HOSTGROUPS_V6 >= MAX_HOSTGROUPS_V6) return;
    HOST_GROUP_V6& g = HOSTGROUPS_V6[++N_HOSTGROUPS_V6];
    g = HOST_GROUP_V6{};
    std::memcpy(g.group, group, 16);
    g.refs = 1;
    IPDEF::MAC_ADDR mac{};
    IPDEF::CVTMULTICASTV6(IPDEF::V6In(g.group, 16), mac);
    std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        Driver* drvr = DRVR[slot];
        if (!drvr) continue;
        drvr->ADD_MULTICAST(mac.data());
        g.members[g.n_members++] = drvr;
    }
}

void DELHOSTGROUP_V6(const std::uint8_t group[16]) {
    std::int32_t i = FindHostGroup(group);
    if (i == 0) return;
    if (--HOSTGROUPS_V6[i].refs > 0) return;
    const HOST_GROUP_V6 gone = HOSTGROUPS_V6[i];
    for (std::int32_t k = i; k < N_HOSTGROUPS_V6; ++k) HOSTGROUPS_V6[k] = HOSTGROUPS_V6[k + 1];
    HOSTGROUPS_V6[N_HOSTGROUPS_V6] = HOST_GROUP_V6{};
    --N_HOSTGROUPS_V6;
    IPDEF::MAC_ADDR mac{};
    IPDEF::CVTMULTICASTV6(IPDEF::V6In(gone.group, 16), mac);
    // Members leave only through HOSTGROUPS_FORGET_V6; the check keeps a stale
    // one from being called all the same.
    for (std::int32_t m = 0; m < gone.n_members; ++m)
        if (InTable(gone.members[m])) gone.members[m]->DEL_MULTICAST(mac.data());
}

void HOSTGROUPS_FORGET_V6(Driver* drvr) {
    for (std::int32_t i = 1; i <= N_HOSTGROUPS_V6; ++i) {
        HOST_GROUP_V6& g = HOSTGROUPS_V6[i];
        std::int32_t kept = 0;
        for (std::int32_t m = 0; m < g.n_members; ++m)
            if (g.members[m] != drvr) g.members[kept++] = g.members[m];
        for (std::int32_t m = kept; m < g.n_members; ++m) g.members[m] = nullptr;
        g.n_members = kept;
    }
}

}  // namespace NET_IPV6
