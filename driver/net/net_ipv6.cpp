// The IPv6 layer's start and stop, and what it forgets of a deleted interface.
#include "driver/net/net_ipv6.h"

#include "driver/net/net_ip.h"
#include "driver/net/net_nd.h"

namespace NET_IPV6 {

namespace {

// Called under IP_LOCK (and the pass's lock) while the interface leaves the table.
void Forget(Driver* drvr) {
    DEL_ROUTES_V6_DRIVER(drvr);
    HOSTGROUPS_FORGET_V6(drvr);
    FREE_NEIGHBOR_CACHE_DRIVER(drvr);
    FREE_PREFIX_DRIVER(drvr);
}

void Input(PACKET*& packet, std::int32_t interface, bool from_wire) { IP_PROCESS_V6(packet, interface, from_wire); }

}  // namespace

bool START() {
    FRAG_IDENT_V6 = 0;
    ROUTE_START_V6();
    if (!REASM_INIT_V6()) return false;
    NET_IP::IP_PROCESS_V6 = Input;
    NET_IP::IPV6_POLL = IPV6_POLL;
    NET_IP::FORGET_DRIVER_V6 = Forget;
    NET_IP::IPV6_DETACH = REASM_RELEASE_ALL_V6;
    return true;
}

void STOP() {
    NET_IP::IP_PROCESS_V6 = nullptr;
    NET_IP::IPV6_POLL = nullptr;
    NET_IP::FORGET_DRIVER_V6 = nullptr;
    NET_IP::IPV6_DETACH = nullptr;
    ND_STOP();
    REASM_DONE_V6();
}

}  // namespace NET_IPV6
