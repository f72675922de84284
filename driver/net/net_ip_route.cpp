// The IPv4 route table, the lookups built on it and on the interfaces'
// address entries, and the multicast groups that sockets join.
#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/route_slots.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"

namespace NET_IP {

ROUTE ROUTES[MAX_ROUTES + 1] = {};
std::int32_t N_ROUTES = 0;

namespace {

using ROUTE_SLOTS::DefaultDriver;
using ROUTE_SLOTS::InterfaceCount;

std::int32_t AddressCount(const Driver* drvr) { return ROUTE_SLOTS::Within(drvr->n_addresses, MAX_ADDRESSES); }


IPDEF::MAC_ADDR GroupMac(const std::uint32_t& group) {
    IPDEF::MAC_ADDR mac{};
    IPDEF::CVTMULTICAST(group, mac);
    return mac;
}

ROUTE_SLOTS::HOST_GROUPS<std::uint32_t, MAX_HOSTGROUPS> HOSTGROUPS;

}  // namespace

void ROUTE_START() {
    for (ROUTE& r : ROUTES) r = ROUTE{};
    ROUTE_SLOTS::StoreCount(N_ROUTES, 0);
    HOSTGROUPS.Reset();
}

std::int32_t ADD_ROUTE(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway, Driver* drvr) {
    NET_PKT::IP_LOCK.ENTER();
    // The stored net is compared with the destination as passed, unmasked.
    const std::int32_t index = ROUTE_SLOTS::Put(
        ROUTES, N_ROUTES, MAX_ROUTES,
        [&](const ROUTE& r) { return r.net == destination && r.mask == mask && r.drvr == drvr; },
        [&](ROUTE& r) {
            TRACESTREAM::LINE("updating route ", IPDEF::IP_STR(destination), ' ', IPDEF::IP_STR(mask), ' ',
                              IPDEF::IP_STR(gateway));
            // Chosen before the entry changes, so the lookup never sees it half written.
            Driver* target = drvr ? drvr : FIND_DRIVER(gateway);
            r.net = destination & mask;
            r.mask = mask;
            r.gateway = gateway;
            r.drvr = target;
        });
    NET_PKT::IP_LOCK.LEAVE();
    return index;
}

std::int32_t DEL_ROUTE(std::int32_t index) {
    NET_PKT::IP_LOCK.ENTER();
    const bool removed = ROUTE_SLOTS::Remove(ROUTES, N_ROUTES, MAX_ROUTES, index);
    NET_PKT::IP_LOCK.LEAVE();
    return removed ? 1 : 0;
}

void DEL_ROUTES_DRIVER(Driver* drvr) {
    ROUTE_SLOTS::RemoveOfDriver(ROUTES, N_ROUTES, MAX_ROUTES, drvr, DEL_ROUTE);
}

std::int32_t FIND_ROUTE(std::uint32_t address) {
    return ROUTE_SLOTS::Find(ROUTES, N_ROUTES, MAX_ROUTES,
                             [address](const ROUTE& r) { return (address & r.mask) == r.net; });
}

Driver* FIND_DRIVER(std::uint32_t address) {
    if (std::int32_t r = FIND_ROUTE(address)) {
        Driver* drvr = ROUTES[r].drvr;
        return drvr ? drvr : DefaultDriver();
    }
    return ROUTE_SLOTS::OnLinkDriver(AddressCount, [address](const Driver* drvr, std::int32_t i) {
        return (address & drvr->addresses[i].mask) == drvr->addresses[i].network;
    });
}

std::uint32_t FIND_SOURCE_IP(std::uint32_t destination) {
    if (IPV4::FirstOctet(destination) == 127) return destination;
    std::int32_t n = InterfaceCount();
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        const Driver* drvr = DRVR[slot];
        if (!drvr) continue;
        std::int32_t count = AddressCount(drvr);
        for (std::int32_t i = 1; i <= count; ++i) {
            const ADDRESS_ENTRY& e = drvr->addresses[i];
            if ((destination & e.mask) == e.network) return e.address;
        }
    }
    return FIRST_ADDRESS(DefaultDriver());
}

// Entry 1 of an interface without addresses may still hold one it had before.
const ADDRESS_ENTRY* FIRST_ENTRY(const Driver* drvr) {
    if (!drvr) return nullptr;
    if (AddressCount(drvr) > 0 || drvr == DUMMY) return &drvr->addresses[1];
    return nullptr;
}

std::uint32_t FIRST_ADDRESS(const Driver* drvr) {
    const ADDRESS_ENTRY* e = FIRST_ENTRY(drvr);
    return e ? e->address : 0;
}

bool ISBROADCAST(std::uint32_t address) {
    if (address == IPV4::BROADCAST) return true;
    return ROUTE_SLOTS::AnyInterface([address](Driver* drvr) { return drvr->ISBROADCAST(address); });
}

std::int32_t FIND_MTU(std::uint32_t destination) {
    if (IPV4::FirstOctet(destination) == 127) return MAX_DATAGRAM;
    const Driver* drvr = FIND_DRIVER(destination);
    // Before the layer is attached there is no interface at all; DUMMY's MTU then.
    return drvr ? drvr->mtu.load() : 1500;
}

void ADDHOSTGROUP(std::uint32_t group) { HOSTGROUPS.Add(group, GroupMac); }

void DELHOSTGROUP(std::uint32_t group) { HOSTGROUPS.Del(group, GroupMac); }

void HOSTGROUPS_FORGET(Driver* drvr) { HOSTGROUPS.Forget(drvr); }

}  // namespace NET_IP
