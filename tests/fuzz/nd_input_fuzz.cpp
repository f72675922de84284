// Neighbour-discovery input under libFuzzer: any ICMPv6 message a host on the
// link can send, into an Ethernet interface or a link without ARP, with the
// clock moving, frames waiting for resolution and autoconfiguration restarted
// now and then. Whatever arrives, the lists stay whole and within their
// limits, no frame is lost from a pool, and everything the stack sends is a
// well-formed neighbour-discovery message or a released data frame.
#include <cstdlib>
#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_nd.h"
#include "driver/services/ipdef.h"
#include "platform/nt/clock.h"
#include "tests/fuzz/fuzz_stack.h"
#include "tests/unit/net/udp6_frame.h"

namespace {

const std::uint8_t kOurMac[6] = {0x02, 0x51, 0x55, 0x00, 0x00, 0x02};
const std::uint8_t kOurAddress[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const std::uint8_t kLinkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::int32_t kBuffers = 16;

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Checks every frame instead of putting it on a wire.
class CheckingDriver : public Driver {
public:
    explicit CheckingDriver(bool ethernet) : Driver(ethernet ? 1 : 2, ShortString("fuzz"), kBuffers, 1500) {
        no_arp = ethernet ? 0 : 1;
        std::memcpy(mac, kOurMac, 6);
        const std::uint8_t id[8] = {0x00, 0x51, 0x55, 0xFF, 0xFE, 0x00, 0x00, 0x02};
        std::memcpy(interface_id, id, 8);
        state.store(ifsOnline);
    }
    bool SEND_RAW(PACKET*& packet) override {
        const std::uint8_t* f = packet->frame;
        if (packet->length < 54 || f[12] != 0x86 || f[13] != 0xDD) std::abort();
        if (std::memcmp(f + 6, kOurMac, 6) != 0) std::abort();
        const std::uint8_t* ip = f + 14;
        const std::size_t payload = Word(ip + 4);
        if (payload + 54 != packet->length) std::abort();
        if (ip[6] == 58) {
            // Our own messages: one hop, code 0, a right checksum, a known type.
            if (ip[7] != 255 || ip[41] != 0 || ip[40] < 133 || ip[40] > 136) std::abort();
            if (NET_IPV6::IP6_CHECKSUM(ip + 40, 58, static_cast<std::uint16_t>(payload)) != 0) std::abort();
            // We advertise only addresses that are ours.
            if (ip[40] == 136 && (payload < 24 || !ISADDRESSV6(ip + 48))) std::abort();
        } else if (ip[6] != 17) {
            std::abort();
        }
        RELEASE(packet);
        return true;
    }
};

CheckingDriver* drivers[2] = {};

void Setup() {
    fuzz_stack::StartIp();
    for (int i = 0; i < 2; ++i) {
        drivers[i] = new CheckingDriver(i == 0);
        Driver* d = drivers[i];
        const std::uint8_t none[16] = {};
        std::memcpy(d->addresses_v6[1].address, kOurAddress, 16);
        d->addresses_v6[1].on_link.INIT(kOurAddress, none, 64);
        d->n_addresses_v6 = 1;
        d->autoconfig = 1;
    }
}

// The cache and the prefix list are whole circles of the counted length.
template <typename Entry>
void CheckList(Entry* head, std::int32_t count, std::int32_t limit) {
    if (count < 0 || count > limit) std::abort();
    if ((head == nullptr) != (count == 0)) std::abort();
    Entry* e = head;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!e || e->next->prev != e || e->prev->next != e) std::abort();
        e = e->next;
    }
    if (e != head) std::abort();
}

// A datagram toward the message's source, as the send path hands it over.
void SendToward(Driver* d, const std::uint8_t hop[16]) {
    PACKET* p = NET_IP::IP_Q.GET_FREE(0);
    if (!p) return;
    quenlo_test::PutUdp6Frame(p, kOurAddress, hop);
    if (NET_IPV6::FIND_NEIGHBOR(d, p, hop)) d->SENDV6(p);
    RELEASE(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    // Two steering bytes: which interface, clock steps, how much of the
    // header is made right so the message gets past the checks, and what
    // happens around it.
    if (size < 2) return 0;
    const std::uint8_t steer = data[0];
    const std::uint8_t more = data[1];
    data += 2;
    size -= 2;
    CheckingDriver* d = drivers[steer & 1];
    nt::AdvanceSystemTimeMs(((steer >> 1) & 0x07) * 700);
    if ((more & 0x0F) == 0x0F) NET_IPV6::AUTO_CONFIG_DRVR(d);

    PACKET* p = fuzz_stack::FrameFrom(data, size);
    if (!p) return 0;
    if ((steer & 0x10) && size >= 58) {
        std::uint8_t* ip = p->ip();
        ip[0] = 0x60;
        ip[6] = 58;
        ip[7] = 255;
        ip[41] = 0;
        ip[40] = static_cast<std::uint8_t>(133 + (more >> 4) % 5);
        if (steer & 0x20) {
            ip[4] = static_cast<std::uint8_t>((size - 54) >> 8);
            ip[5] = static_cast<std::uint8_t>(size - 54);
        }
        if ((steer & 0x40) && size >= 54 + 24) std::memcpy(ip + 48, kOurAddress, 16);  // a target of ours
        if (more & 0x10) std::memcpy(ip + 8, kLinkLocal, 14);  // a link-local source
    }
    NET_IPV6::ND_PROCESS_PACKET(p, d);
    if ((steer & 0x80) && size >= 54) {
        std::uint8_t source[16];
        std::memcpy(source, p->ip() + 8, 16);
        SendToward(d, source);
    }
    RELEASE(p);
    NET_IPV6::ND_CHECK_TIMER();

    CheckList(NET_IPV6::NEIGHBORS, NET_IPV6::N_NEIGHBORS, NET_IPV6::MAX_NEIGHBORS);
    CheckList(NET_IPV6::PREFIXES, NET_IPV6::N_PREFIXES, NET_IPV6::MAX_PREFIXES);
    std::int32_t waiting[2] = {};
    NET_IPV6::NEIGHBOR* e = NET_IPV6::NEIGHBORS;
    for (std::int32_t i = 0; i < NET_IPV6::N_NEIGHBORS; ++i, e = e->next) {
        if (e->state > NET_IPV6::ND_STALE) std::abort();  // nothing leads to delay or probe
        if (e->waiting.count < 0 || e->waiting.count > NET_IPV6::ND_MAX_WAITING) std::abort();
        if (e->state != NET_IPV6::ND_INCOMPLETE && e->waiting.count != 0) std::abort();
        waiting[e->drvr == drivers[1] ? 1 : 0] += e->waiting.count;
    }
    for (int i = 0; i < 2; ++i) {
        Driver* x = drivers[i];
        if (x->n_addresses_v6 < 0 || x->n_addresses_v6 > MAX_ADDRESSES_V6) std::abort();
        // Every buffer is free or waiting on a neighbour: none is lost.
        if (x->pool.nfree + waiting[i] != kBuffers) std::abort();
    }
    return 0;
}
