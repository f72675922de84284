// ARP input under libFuzzer: any frame a host on the wire can send, into the
// ARP cache of an interface with two addresses. What the cache sends back must
// be a well-formed 60-byte reply for one of the interface's own addresses, to
// the requester, and the cache's counters stay within the table.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "driver/net/net_arp.h"
#include "driver/net/net_ip.h"
#include "platform/nt/clock.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

const std::uint8_t kOurMac[6] = {0x02, 0x51, 0x55, 0x00, 0x00, 0x02};

// Checks every frame the cache sends instead of putting it on a wire.
class CheckingDriver : public Driver {
public:
    CheckingDriver() : Driver(1, ShortString("fuzz"), 32, 1500) {
        no_arp = 0;
        std::memcpy(mac, kOurMac, 6);
        state.store(ifsOnline);
    }
    bool SEND_RAW(PACKET*& packet) override {
        const std::uint8_t* f = packet->frame;
        if (packet->length != 60 || f[12] != 0x08 || f[13] != 0x06) std::abort();
        if (std::memcmp(f + 6, kOurMac, 6) != 0 || std::memcmp(f + 14 + 8, kOurMac, 6) != 0) std::abort();
        for (int i = 42; i < 60; ++i)
            if (f[i] != 0) std::abort();  // padding
        const std::uint16_t op = static_cast<std::uint16_t>(f[20] << 8 | f[21]);
        std::uint32_t sender;
        std::memcpy(&sender, f + 14 + 14, 4);
        if (op == 2) {
            // A reply speaks for one of our addresses only, to whoever asked.
            if (!ISADDRESS(sender)) std::abort();
            if (std::memcmp(f, expected_destination, 6) != 0) std::abort();
            ++replies;
        } else if (op != 1) {
            std::abort();
        }
        RELEASE(packet);
        return true;
    }
    std::uint8_t expected_destination[6] = {};
    int replies = 0;
};

CheckingDriver* drvr = nullptr;

void Setup() {
    fuzz_stack::StartIp();
    drvr = new CheckingDriver;
    drvr->ADD_ADDRESS(inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0);
    drvr->ADD_ADDRESS(inet_addr("198.51.100.2"), inet_addr("255.255.255.0"), 0);
    fuzz_stack::Plug(drvr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    // The first byte steers: clock steps (aging), whether the frame is made
    // well-formed enough to reach learning and answering, whose address it
    // asks for, and a lookup afterwards.
    if (size < 1) return 0;
    const std::uint8_t steer = data[0];
    ++data;
    --size;
    nt::AdvanceSystemTimeMs((steer & 0x07) * 400);
    PACKET* p = fuzz_stack::FrameFrom(data, size);
    if (!p) return 0;
    if ((steer & 0x08) && size >= 42) {
        std::uint8_t* a = p->frame + 14;
        a[0] = 0, a[1] = 1, a[2] = 0x08, a[3] = 0, a[4] = 6, a[5] = 4;
        a[6] = 0, a[7] = static_cast<std::uint8_t>(1 + ((steer >> 4) & 1));
        if (steer & 0x20) {
            const std::uint32_t ours = (steer & 0x40) ? drvr->addresses[2].address : drvr->addresses[1].address;
            std::memcpy(a + 24, &ours, 4);
        }
    }
    std::memcpy(drvr->expected_destination, p->frame + 6, 6);
    const int replies_before = drvr->replies;
    NET_ARP::ARP_CACHE.ARP_PROCESS(p, *drvr);
    // One frame brings at most one reply.
    if (drvr->replies - replies_before > 1) std::abort();
    const ARP_TABLE& t = NET_ARP::ARP_CACHE;
    if (t.used_count < 0 || t.used_count > ARP_SLOTS || t.insert_index < 0 || t.insert_index >= ARP_SLOTS)
        std::abort();
    if (steer & 0x80 && size >= 32) {
        std::uint32_t sender;
        std::memcpy(&sender, p->frame + 28, 4);
        std::uint8_t found[6];
        NET_ARP::ARP_CACHE.ARP_LOOKUP(sender, found, true, *drvr);
    }
    RELEASE(p);
    return 0;
}
