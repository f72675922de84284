// Tunnel interfaces under libFuzzer: any frame the IP layers could hand a
// tunnel to wrap, and any datagram a hostile host can send to a tunnel's
// endpoint to be unwrapped, through tunnels of every mode, one of them
// routed into itself and two into each other.
#include <arpa/inet.h>

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/net/net_tun.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

bool Deliver(PACKET*&) { return true; }
void DeliverV6(PACKET*&, std::int32_t, bool) {}
bool SendV6(PACKET*, const std::uint8_t[16], const std::uint8_t[16], std::uint8_t, std::uint8_t) { return true; }

constexpr int kTunnels = 5;
TunnelDriver* tunnels[kTunnels];

void Setup() {
    fuzz_stack::StartIp();
    NET_IP::IP_DELIVER = Deliver;
    NET_IP::IP_PROCESS_V6 = DeliverV6;
    NET_IP::RIP_ENABLED = 0;
    NET_TUN::IP_SEND_ADDR_V6 = SendV6;
    auto* adapter = new fuzz_stack::SinkDriver;
    adapter->ADD_ADDRESS(inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0);
    adapter->forward.store(1);
    // Inner networks 203.0.113.{0,64,128,192}/26 and 198.51.100.0/26; remote
    // endpoints: on the adapter's network, inside the tunnel's own network,
    // inside each other's networks (two tunnels), and the limited broadcast.
    const char* addresses[kTunnels] = {"203.0.113.1", "203.0.113.65", "203.0.113.129", "203.0.113.193",
                                       "198.51.100.1"};
    const char* remotes[kTunnels] = {"192.0.2.1", "203.0.113.70", "203.0.113.200", "203.0.113.140",
                                     "255.255.255.255"};
    const std::uint8_t v6_local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const std::uint8_t v6_remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < kTunnels; ++i) {
        auto* t = new TunnelDriver(NET_TUN::KIND_TUNNEL, ShortString("tun"), 8, 1500);
        t->ADD_ADDRESS(inet_addr(addresses[i]), inet_addr("255.255.255.192"), 0);
        t->SET_ENDPOINTS(inet_addr("192.0.2.2"), inet_addr(remotes[i]));
        std::memcpy(t->local_v6, v6_local, 16);
        std::memcpy(t->remote_v6, v6_remote, 16);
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
    } else {
        // In: a datagram arriving on the adapter.
        NET_IP::IP_PROCESS_V4(p, 1, true);
    }
    RELEASE(p);
    // Whatever was unwrapped or looped back is worked off as the pass would.
    for (int pass = 0; pass < 4; ++pass) NET_IP::DEFAULT_PROCESS();
    return 0;
}
