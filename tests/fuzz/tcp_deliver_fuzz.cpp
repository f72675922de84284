// TCP input under libFuzzer: each input is a short conversation of segments
// from one peer, checksummed by the harness so that they reach the state
// machine, mixed with passes, clock steps, sends, shutdowns and closes. A
// listener and a connect are made afresh for every input, so sockets pass
// through every state.
#include <arpa/inet.h>

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/services/ipdef.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"
#include "platform/nt/clock.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

void Setup() {
    fuzz_stack::StartSockets(false);
    auto* d = new fuzz_stack::SinkDriver;
    d->ADD_ADDRESS(inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0);
    fuzz_stack::Plug(d);
}

using fuzz_stack::Put16;

void Inject(const std::uint8_t* tcp, std::size_t n) {
    PACKET* p = fuzz_stack::AllocFrame(20 + n);
    if (!p) return;
    fuzz_stack::PutIpv4Header(p->frame, 6, n);
    std::uint8_t* ip = p->frame + 14;
    std::memcpy(ip + 20, tcp, n);
    if (n >= 18) {
        ip[20 + 16] = ip[20 + 17] = 0;
        Put16(ip + 20 + 16, SOCK_TCP::TCP_CHECKSUM2(ip + 20, static_cast<std::int32_t>(n), ip + 12, 8));
    }
    p->length = static_cast<std::uint16_t>(34 + n);
    NET_IP::IP_PROCESS_V4(p, 1, true);
    RELEASE(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    SOCK_IP::SockHold hold;
    std::int32_t l = SOCKS::_SOCKET(2, 1, 6);
    std::uint8_t a[16] = {2, 0, 0, 7};
    SOCKS::BIND(l, a, 16);
    SOCKS::SETNONBLOCKING(l, 1);
    SOCKS::LISTEN(l, 2);
    std::int32_t c = SOCKS::_SOCKET(2, 1, 6);
    SOCKS::SETNONBLOCKING(c, 1);
    std::uint8_t peer[16] = {2, 0, 0, 80};
    std::uint32_t pa = inet_addr("192.0.2.1");
    std::memcpy(peer + 4, &pa, 4);
    SOCKS::CONNECT(c, peer, 16);
    std::uint8_t buf[2048];
    // Records: one control byte, then (for a segment) a length byte and the segment.
    std::size_t i = 0;
    for (int steps = 0; steps < 64 && i < size; ++steps) {
        std::uint8_t op = data[i++];
        switch (op & 7) {
        case 0: case 1: case 2: case 3: {
            if (i >= size) break;
            std::size_t n = data[i++];
            n = n * 8 > size - i ? size - i : n * 8;
            Inject(data + i, n);
            i += n;
            break;
        }
        case 4:
            nt::AdvanceSystemTimeMs(static_cast<std::int64_t>(op >> 3) * 997);
            SOCK_TCP::TCP_PROCESS();
            break;
        case 5:
            SOCKS::SEND(c, buf, (op >> 3) * 100 + 1, 0);
            for (std::int32_t k = 0; k < SOCK_IP::SOCKETS.count; ++k) SOCKS::RECV(c, buf, sizeof buf, 0);
            break;
        case 6:
            SOCKS::SHUTDOWN(c, op >> 6);
            break;
        case 7: {
            std::int32_t a2 = SOCKS::ACCEPT(l, nullptr, nullptr);
            if (a2 > 0 && (op & 8)) SOCKS::CLOSESOCKET(a2);
            break;
        }
        }
    }
    SOCKS::KILLSOCKETS(0);
    return 0;
}
