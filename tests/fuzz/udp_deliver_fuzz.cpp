// UDP and raw delivery under libFuzzer: each input is a run of datagrams from
// one peer, over IPv4 through IP input and over IPv6 straight into the
// socket module's hook, mixed with receives of every size, peeks and
// address lengths, and sends. The harness may fix the UDP checksum so that
// datagrams get past it to the sockets.
#include <arpa/inet.h>

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/services/ipdef.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_udp.h"
#include "driver/transport/socks.h"
#include "tests/fuzz/fuzz_stack.h"

namespace {

const std::uint8_t kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::uint8_t kUs6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

void Setup() {
    fuzz_stack::StartSockets(true);
    auto* d = new fuzz_stack::SinkDriver;
    d->ADD_ADDRESS(inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0);
    fuzz_stack::Plug(d);
    SOCK_IP::V6.ISLOCAL_V6 = [](const std::uint8_t* a) { return std::memcmp(a, kUs6, 16) == 0; };
    SOCK_IP::V6.IP_SEND_V6 = [](PACKET*, std::uint16_t) { return true; };
    SOCK_IP::V6.ICMP_UNREACHABLE_V6 = [](PACKET* p, std::uint8_t) {
        // Reads what an ICMPv6 error would quote.
        volatile std::uint8_t sink = p->ip()[0];
        (void)sink;
    };
}

using fuzz_stack::Put16;

// A datagram of `n` payload bytes; for UDP with fix set the checksum is made valid.
void Inject(bool v6, std::uint8_t protocol, const std::uint8_t* payload, std::size_t n, bool fix) {
    const std::size_t ip_header = v6 ? 40 : 20;
    PACKET* p = fuzz_stack::AllocFrame(ip_header + n);
    if (!p) return;
    std::uint8_t* f = p->frame;
    std::uint8_t* ip = f + 14;
    if (v6) {
        std::memset(f, 0, 14 + ip_header);
        f[12] = 0x86;
        f[13] = 0xDD;
        ip[0] = 0x60;
        Put16(ip + 4, static_cast<std::uint16_t>(n));
        ip[6] = protocol;
        ip[7] = 64;
        std::memcpy(ip + 8, kPeer6, 16);
        std::memcpy(ip + 24, kUs6, 16);
    } else {
        fuzz_stack::PutIpv4Header(f, protocol, n);
    }
    std::memcpy(ip + ip_header, payload, n);
    std::uint8_t* udp = ip + ip_header;
    if (protocol == 17 && fix && n >= 8) {
        std::uint16_t length = static_cast<std::uint16_t>(udp[4] << 8 | udp[5]);
        if (length >= 8 && length <= n) {
            udp[6] = udp[7] = 0;
            std::uint16_t c = SOCK_UDP::UDP_CHECKSUM2(udp, length, v6 ? 32 : 8);
            std::memcpy(udp + 6, &c, 2);
        }
    }
    p->length = static_cast<std::uint16_t>(14 + ip_header + n);
    if (v6)
        SOCK_IP::SOCK_DELIVER_V6(p);
    else
        NET_IP::IP_PROCESS_V4(p, 1, true);
    RELEASE(p);
}

std::int32_t Open(std::int32_t family, std::int32_t type, std::int32_t protocol, std::uint16_t port) {
    std::int32_t s = SOCKS::_SOCKET(family, type, protocol);
    if (s <= 0) return s;
    SOCKS::SETNONBLOCKING(s, 1);
    std::uint8_t a[24] = {};
    a[0] = static_cast<std::uint8_t>(family);
    Put16(a + 2, port);
    SOCKS::BIND(s, a, family == 23 ? 24 : 16);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    SOCK_IP::SockHold hold;
    // Sockets on ports 7 and 9 of both families, raw sockets for 1, 99 and 58.
    const std::int32_t sockets[] = {Open(2, 2, 17, 7),   Open(2, 2, 17, 9),  Open(23, 2, 17, 7),
                                    Open(2, 3, 1, 0),    Open(2, 3, 99, 0), Open(23, 3, 58, 0),
                                    Open(23, 3, 99, 0)};
    constexpr std::size_t kSockets = sizeof sockets / sizeof sockets[0];
    // The guard after the receive buffer must stay as it is.
    static std::uint8_t buf[9000 + 64];
    std::uint8_t from[24 + 8];
    std::size_t i = 0;
    for (int steps = 0; steps < 64 && i < size; ++steps) {
        const std::uint8_t op = data[i++];
        switch (op & 3) {
        case 0:
        case 1: {  // a datagram: protocol choice, length, payload
            if (i + 2 > size) break;
            const std::uint8_t choice = data[i++];
            std::size_t n = static_cast<std::size_t>(data[i++]) * 4;
            if (n > size - i) n = size - i;
            const bool v6 = choice & 1;
            const std::uint8_t protocol = (choice >> 1 & 3) == 0 ? 99 : (choice >> 1 & 3) == 1 ? (v6 ? 58 : 1) : 17;
            Inject(v6, protocol, data + i, n, (choice & 8) == 0);
            i += n;
            break;
        }
        case 2: {  // a receive: socket, length, flags and fromlen from the op byte
            if (i + 2 > size) break;
            const std::int32_t s = sockets[data[i++] % kSockets];
            const std::int32_t length = static_cast<std::int32_t>(data[i++]) * 37 - 64;
            const std::int32_t flags = op & 4 ? MSG_PEEK_FLAG : (op & 8 ? 1 : 0);
            std::int32_t fromlen = static_cast<std::int32_t>(op >> 4) * 2 - 2;
            std::memset(buf, 0xEE, sizeof buf);
            std::memset(from, 0xEE, sizeof from);
            const std::int32_t cap = length < 0 ? 0 : (length > 9000 ? 9000 : length);
            const std::int32_t before = fromlen;
            std::int32_t r = SOCKS::RECVFROM(s, length >= 0 ? buf : nullptr, length < 0 ? length : cap, flags,
                                             op & 0x80 ? nullptr : from, &fromlen);
            if (r > cap) __builtin_trap();
            for (std::int32_t k = cap; k < cap + 64; ++k)
                if (buf[k] != 0xEE) __builtin_trap();
            const std::int32_t room = before > 24 ? 24 : (before < 0 ? 0 : before);
            for (std::size_t k = static_cast<std::size_t>(room); k < sizeof from; ++k)
                if (from[k] != 0xEE) __builtin_trap();
            std::uint32_t nread = 0;
            SOCKS::IOCTLSOCKET(s, 0x4004667F, &nread);
            if (nread > 8192) __builtin_trap();
            break;
        }
        case 3: {  // a send to the peer or to the host itself
            if (i + 1 > size) break;
            const std::int32_t s = sockets[data[i++] % kSockets];
            std::uint8_t to[24] = {};
            to[0] = op & 4 ? 23 : 2;
            Put16(to + 2, op & 8 ? 7 : 5353);
            if (op & 4)
                std::memcpy(to + 8, op & 16 ? kUs6 : kPeer6, 16);
            else
                std::memcpy(to + 4, op & 16 ? "\xC0\x00\x02\x02" : "\xC0\x00\x02\x01", 4);
            std::memset(buf, 0x5A, 256);
            SOCKS::SENDTO(s, buf, static_cast<std::int32_t>(op >> 5) * 37, 0, to, 24);
            NET_IP::IP_PROCESS();
            break;
        }
        }
    }
    SOCKS::KILLSOCKETS(0);
    return 0;
}
