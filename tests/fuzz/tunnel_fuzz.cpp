// Tunnel interfaces under libFuzzer, over the IPv4 and IPv6 layers: any
// frame the IP layers could hand a tunnel to wrap, and any IPv4 or IPv6
// datagram a hostile host can send to a tunnel's endpoint to be unwrapped,
// through tunnels of every mode, one of them routed into itself and two into
// each other, for both outer versions.
#include <arpa/inet.h>

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_nd.h"
#include "driver/net/net_tun.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

bool Deliver(PACKET*&) { return true; }

void V6(const char* text, std::uint8_t out[16]) { inet_pton(AF_INET6, text, out); }

void AddAddress6(Driver* d, const char* text) {
    std::uint8_t a[16];
    V6(text, a);
    const std::uint8_t none[16] = {};
    ADDRESS_ENTRY_V6& e = d->addresses_v6[d->n_addresses_v6 + 1];
    std::memcpy(e.address, a, 16);
    e.on_link.INIT(a, none, 64);
    ++d->n_addresses_v6;
}

constexpr int kTunnels = 5;
TunnelDriver* tunnels[kTunnels];

void Setup() {
    fuzz_stack::StartIp(true);
    NET_IP::IP_DELIVER = Deliver;
    NET_IP::IP_DELIVER_V6 = Deliver;
    NET_IP::RIP_ENABLED = 0;
    auto* adapter = new fuzz_stack::SinkDriver;
    adapter->ADD_ADDRESS(inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0);
    AddAddress6(adapter, "2001:db8::2");
    adapter->forward.store(1);
    NET_IP::DRVR[1] = adapter;
    // The IPv6 remote endpoint on the adapter's link answers at once.
    {
        std::uint8_t a[16];
        V6("2001:db8::1", a);
        NET_PKT::IP_LOCK.ENTER();
        if (NET_IPV6::NEIGHBOR* e = NET_IPV6::FIND_AND_ADD_NEIGHBOR(a, adapter, NET_IPV6::ND_STALE)) {
            const std::uint8_t mac[6] = {0x02, 0, 0x5E, 0, 0x53, 1};
            std::memcpy(e->mac, mac, 6);
        }
        NET_PKT::IP_LOCK.LEAVE();
    }
    // Inner networks 203.0.113.{0,64,128,192}/26 and 198.51.100.0/26; remote
    // endpoints: on the adapter's network, inside the tunnel's own network,
    // inside each other's networks (two tunnels), and the limited broadcast.
    const char* addresses[kTunnels] = {"203.0.113.1", "203.0.113.65", "203.0.113.129", "203.0.113.193",
                                       "198.51.100.1"};
    const char* remotes[kTunnels] = {"192.0.2.1", "203.0.113.70", "203.0.113.200", "203.0.113.140",
                                     "255.255.255.255"};
    // The same for IPv6: prefixes 2001:db8:1..5::/64; remote endpoints on the
    // adapter's link, inside the tunnel's own prefix, inside each other's, and
    // all nodes.
    const char* addresses6[kTunnels] = {"2001:db8:1::2", "2001:db8:2::2", "2001:db8:3::2", "2001:db8:4::2",
                                        "2001:db8:5::2"};
    const char* remotes6[kTunnels] = {"2001:db8::1", "2001:db8:2::9", "2001:db8:4::9", "2001:db8:3::9", "ff02::1"};
    std::uint8_t v6_local[16];
    V6("2001:db8::2", v6_local);
    for (int i = 0; i < kTunnels; ++i) {
        auto* t = new TunnelDriver(NET_TUN::KIND_TUNNEL, ShortString("tun"), 8, 1500);
        t->ADD_ADDRESS(inet_addr(addresses[i]), inet_addr("255.255.255.192"), 0);
        AddAddress6(t, addresses6[i]);
        t->SET_ENDPOINTS(inet_addr("192.0.2.2"), inet_addr(remotes[i]));
        std::memcpy(t->local_v6, v6_local, 16);
        V6(remotes6[i], t->remote_v6);
        t->forward.store(1);
        tunnels[i] = t;
    }
    fuzz_stack::Plug(adapter);
    for (TunnelDriver* t : tunnels) fuzz_stack::Plug(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    // Two bytes pick the way in, the tunnel and the modes.
    if (size < 2) return 0;
    const std::uint8_t pick = data[0];
    const std::uint8_t modes = data[1];
    data += 2;
    size -= 2;
    for (int i = 0; i < 4; ++i) tunnels[i]->mode = static_cast<std::uint8_t>((modes >> (2 * i)) & 3);
    tunnels[4]->mode = static_cast<std::uint8_t>((pick >> 4) & 7);  // 4 to 7: no mode at all
    PACKET* p = fuzz_stack::FrameFrom(data, size);
    if (!p) return 0;
    if (pick & 1) {
        // Out: the frame as an IP output hands it over.
        TunnelDriver* t = tunnels[((pick >> 1) & 7) % kTunnels];
        if (size >= 14 && p->ethertype() == ETH_IP)
            t->SEND(p, inet_addr("203.0.113.9"));
        else
            t->SENDV6(p);
    } else if (size > 14 && (p->frame[14] >> 4) == 6) {
        // In: a datagram arriving on the adapter, by its version as the pass takes it.
        NET_IPV6::IP_PROCESS_V6(p, 1, true);
    } else {
        NET_IP::IP_PROCESS_V4(p, 1, true);
    }
    RELEASE(p);
    // Whatever was unwrapped or looped back is worked off as the pass would.
    for (int pass = 0; pass < 4; ++pass) NET_IP::DEFAULT_PROCESS();
    return 0;
}
