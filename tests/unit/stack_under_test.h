// The protocol modules started in-process for a test or a fuzz target, with
// no protocol thread (so no engine pass runs behind the caller's back): the
// packet layer and IPv4, then the layers asked for, started in load order and
// stopped in reverse, interfaces put straight into the table, and the hooks a
// test may have changed put back at the stop.
#pragma once

#include <cstdint>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_pkt.h"
#include "driver/services/shortstring.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_udp.h"
#include "driver/transport/socks.h"
#include "platform/nt/pool.h"

namespace quenlo_test {

struct StackLayers {
    bool ipv6 = false;     // the IPv6 layer
    bool sockets = false;  // the socket layer and TCP, attached as at load (else IPv4 is attached alone)
    bool udp = false;      // with the sockets: UDP's socket types
};

class StackUnderTest {
public:
    // False at the first module that does not start; Stop undoes those that did.
    bool Start(StackLayers layers) {
        layers_ = layers;
        pool_start_ = nt::PoolOutstandingBlocks();
        if (!Step(NET_PKT::START(), pkt_)) return false;
        if (!NET_IP::START()) return false;
        if (layers.ipv6 && !Step(NET_IPV6::START(), ipv6_)) return false;
        if (!layers.sockets) return Step(NET_IP::IP_ATTACH(ShortString()), attached_);
        if (!Step(SOCK_IP::START(), sock_ip_)) return false;
        if (layers.udp && !Step(SOCK_UDP::START(), udp_)) return false;
        if (!Step(SOCK_TCP::START(), tcp_)) return false;
        if (!Step(SOCK_TCP::TCP_ATTACH(ShortString()), attached_)) return false;
        SOCKS::ERRNO() = 0;
        return true;
    }

    // Closes every socket left, then stops what Start started, in reverse.
    void Stop() {
        if (tcp_) SOCKS::KILLSOCKETS(0);
        if (attached_) {
            if (layers_.sockets) {
                SOCK_TCP::TCP_DETACH();
            } else {
                NET_IP::IP_DETACH();
            }
        }
        if (tcp_) SOCK_TCP::STOP();
        if (udp_) SOCK_UDP::STOP();
        if (sock_ip_) SOCK_IP::STOP();
        SOCK_IP::V6 = SOCK_IP::V6_ROUTINES{};
        if (ipv6_) NET_IPV6::STOP();
        NET_IP::IP_DELIVER = NET_IP::DEFAULT_DELIVER;
        NET_IP::IP_DELIVER_V6 = nullptr;
        NET_IP::FILTER_PROC = nullptr;
        if (pkt_) NET_PKT::STOP();
        pkt_ = ipv6_ = sock_ip_ = udp_ = tcp_ = attached_ = false;
    }

    // Puts `d` into the next slot of the interface table; the first is the default.
    static void Plug(Driver* d) {
        const auto slot = static_cast<std::uint8_t>(NET_IP::N_INTERNAL.load() + 1);
        NET_IP::DRVR[slot] = d;
        NET_IP::N_INTERNAL.store(slot);
        if (slot == 1) NET_IP::DEF_DRVR = d;
    }

    // Pool blocks taken since Start and not given back.
    std::int64_t PoolBlocksLeft() const { return nt::PoolOutstandingBlocks() - pool_start_; }

private:
    static bool Step(bool ok, bool& started) {
        started = ok;
        return ok;
    }

    StackLayers layers_;
    std::int64_t pool_start_ = 0;
    bool pkt_ = false, ipv6_ = false, sock_ip_ = false, udp_ = false, tcp_ = false, attached_ = false;
};

}  // namespace quenlo_test
