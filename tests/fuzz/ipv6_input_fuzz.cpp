// IPv6 input under libFuzzer: any datagram a hostile host can send, through
// the header checks, the extension-header walk, reassembly, ICMPv6 answers,
// neighbour discovery and forwarding of a small stack.
#include <arpa/inet.h>

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

bool Deliver(PACKET*&) { return true; }

void SetAddress(Driver* d, const char* text, std::int32_t length) {
    std::uint8_t a[16];
    inet_pton(AF_INET6, text, a);
    const std::uint8_t none[16] = {};
    ADDRESS_ENTRY_V6& e = d->addresses_v6[d->n_addresses_v6 + 1];
    std::memcpy(e.address, a, 16);
    e.on_link.INIT(a, none, length);
    ++d->n_addresses_v6;
}

void Setup() {
    fuzz_stack::StartIp(true);
    NET_IP::IP_DELIVER_V6 = Deliver;
    const char* addresses[] = {"2001:db8:1::2", "2001:db8:2::2"};
    Driver* made[2] = {};
    for (int i = 0; i < 2; ++i) {
        // An Ethernet interface, so neighbour discovery runs on it.
        auto* d = new fuzz_stack::SinkDriver(1);
        d->no_arp = 0;
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(i + 1)};
        std::memcpy(d->mac, mac, 6);
        SetAddress(d, addresses[i], 64);
        SetAddress(d, i == 0 ? "fe80::1" : "fe80::2", 64);
        d->forward.store(1);
        d->autoconfig = 1;
        made[i] = d;
    }
    for (Driver* d : made) fuzz_stack::Plug(d);
    std::uint8_t prefix[16] = {}, gateway[16];
    inet_pton(AF_INET6, "2001:db8:2::1", gateway);
    NET_IPV6::ADD_ROUTE_V6(prefix, gateway, 0, NET_IP::DRVR[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    // The first byte picks the interface and moves the clock, so reassembly
    // and neighbour entries age too; the rest follows an Ethernet header.
    const std::int32_t slot = fuzz_stack::TakeSlotAndTime(data, size);
    if (slot == 0) return 0;
    const std::uint8_t ethernet[14] = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(slot), 0x02, 0, 0x5E, 0, 0x53, 1,
                                       0x86, 0xDD};
    PACKET* p = fuzz_stack::FrameAfter(ethernet, sizeof ethernet, data, size);
    if (!p) return 0;
    NET_IPV6::IP_PROCESS_V6(p, slot, true);
    RELEASE(p);
    // Whatever was looped back or queued is worked off as the pass would.
    NET_IP::DEFAULT_PROCESS();
    return 0;
}
