// IPv4 input under libFuzzer: any frame a hostile host can send, through the
// header checks, reassembly, ICMP answers and forwarding of a small stack.
#include <arpa/inet.h>

#include <cstring>

#include "driver/net/net_ip.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

using fuzz_stack::SinkDriver;

bool Deliver(PACKET*&) { return true; }

void Setup() {
    fuzz_stack::StartIp();
    NET_IP::IP_DELIVER = Deliver;
    const char* addresses[] = {"192.0.2.2", "198.51.100.2"};
    Driver* made[2] = {};
    for (int i = 0; i < 2; ++i) {
        auto* d = new SinkDriver;
        d->ADD_ADDRESS(inet_addr(addresses[i]), inet_addr("255.255.255.0"), 0);
        d->forward.store(1);
        made[i] = d;
    }
    for (Driver* d : made) fuzz_stack::Plug(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    // The first byte picks the interface and moves the clock, so reassembly ages too.
    const std::int32_t slot = fuzz_stack::TakeSlotAndTime(data, size);
    if (slot == 0) return 0;
    PACKET* p = fuzz_stack::FrameFrom(data, size);
    if (!p) return 0;
    NET_IP::IP_PROCESS_V4(p, slot, true);
    RELEASE(p);
    // Whatever was looped back or queued is worked off as the pass would.
    NET_IP::DEFAULT_PROCESS();
    return 0;
}
