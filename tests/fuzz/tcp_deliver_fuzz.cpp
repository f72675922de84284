// TCP input under libFuzzer: each input is a short conversation of segments
// from one peer, checksummed by the harness so that they reach the state
// machine, mixed with passes, clock steps, sends, receives, shutdowns and
// closes. A listener and a connect are made afresh for every input, and every
// connection starts at a fixed initial sequence number, so that segments whose
// numbers are given relative to the connection they reach complete handshakes
// and carry data in order, out of order and beyond the window. After every
// step the connections' invariants are checked, and after every input every
// pool buffer must be back.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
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

constexpr std::uint32_t kIss = 0x10000000;       // every connection of the stack
constexpr std::uint32_t kPeerIss = 0x7FFFFF00;   // the peer's, near a sign change
constexpr std::uint16_t kListenPort = 7;
constexpr std::uint16_t kPeerPort = 80;          // the connect's peer

void Setup() {
    fuzz_stack::StartSockets(false);
    auto* d = new fuzz_stack::SinkDriver;
    d->ADD_ADDRESS(inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0);
    fuzz_stack::Plug(d);
    SOCK_TCP::FIXED_ISS = kIss;
}

using fuzz_stack::Put16;

void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v >> 16));
    Put16(p + 2, static_cast<std::uint16_t>(v));
}

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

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

// The port of a socket address, in host order.
std::uint16_t PortOf(const std::uint8_t* address) { return static_cast<std::uint16_t>(address[2] << 8 | address[3]); }

// The connection a segment between the two ports reaches (ports in host order).
TTcpSocket* Connection(std::uint16_t local, std::uint16_t remote) {
    for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
        TTcpSocket* t = SOCK_TCP::AS_TCP(SOCK_IP::SOCKETS.entries[i]);
        if (!t || t->state == TCPS_CLOSED || t->state == TCPS_LISTEN) continue;
        if (PortOf(t->local) == local && PortOf(t->remote) == remote) return t;
    }
    return nullptr;
}

// A segment record: selector, flags, sequence and acknowledgement offsets,
// window, data length, then the data. The selector's bit 0 picks the connect
// (its automatic port, from port 80) or the listener (port 7, from one of four
// peer ports, bits 1-2); bit 3 adds an MSS option of 1460, bit 4 one of 0,
// bit 5 makes the offsets absolute. Offsets count from the reached
// connection's rcv.nxt and snd.una, or from the initial numbers.
std::size_t SegmentRecord(const std::uint8_t* d, std::size_t size, std::uint16_t connect_port) {
    if (size < 9) return size;
    const std::uint8_t sel = d[0];
    std::uint16_t local, remote;
    if (sel & 1) {
        local = kListenPort;
        remote = static_cast<std::uint16_t>(40000 + ((sel >> 1) & 3));
    } else {
        local = connect_port;
        remote = kPeerPort;
    }
    const auto dseq = static_cast<std::int16_t>(d[2] << 8 | d[3]);
    const auto dack = static_cast<std::int16_t>(d[4] << 8 | d[5]);
    std::uint32_t seq = kPeerIss, ack = kIss;
    if (const TTcpSocket* t = Connection(local, remote); t && !(sel & 0x20)) {
        seq = t->rcv_nxt;
        ack = t->snd_una;
    }
    std::size_t n = d[8];
    if (n > size - 9) n = size - 9;
    std::uint8_t seg[24 + 255] = {};
    Put16(seg, remote);
    Put16(seg + 2, local);
    Put32(seg + 4, seq + static_cast<std::uint32_t>(static_cast<std::int32_t>(dseq)));
    Put32(seg + 8, ack + static_cast<std::uint32_t>(static_cast<std::int32_t>(dack)));
    std::size_t hl = 20;
    if (sel & 0x18) {
        hl = 24;
        seg[20] = 2;
        seg[21] = 4;
        Put16(seg + 22, (sel & 8) ? 1460 : 0);
    }
    seg[12] = static_cast<std::uint8_t>((hl / 4) << 4);
    seg[13] = d[1] & 0x3F;
    seg[14] = d[6];
    seg[15] = d[7];
    std::memcpy(seg + hl, d + 9, n);
    Inject(seg, hl + n);
    return 9 + n;
}

void CheckInvariants() {
    if (!SOCK_IP::SOCKETS.VERIFY()) Broken("socket list checksum");
    for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
        const TTcpSocket* t = SOCK_TCP::AS_TCP(SOCK_IP::SOCKETS.entries[i]);
        if (!t) continue;
        if (SOCK_TCP::GT(t->snd_una, t->snd_nxt)) Broken("snd.una beyond snd.nxt");
        if (t->send_buf.count < 0 || t->send_buf.count > t->send_buf.size) Broken("send buffer count");
        if (t->receive.count < 0 || t->receive.count > t->receive.size) Broken("receive buffer count");
        if (t->unsent > t->send_buf.count) Broken("more unsent than queued");
        if (t->held.count < 0 || t->held.count > SOCK_TCP::MAX_HELD) Broken("held segments");
        if (t->rcv_wnd > t->max_wnd) Broken("receive window above the buffer");
        if (t->state == TCPS_LISTEN && (t->pending < 0 || t->pending > t->backlog)) Broken("pending children");
        // Bytes sent and not yet acknowledged lie in the buffer (SYN and FIN
        // take a number each and no byte).
        const std::int32_t flight = static_cast<std::int32_t>(t->snd_nxt - t->snd_una);
        if (t->state != TCPS_CLOSED && t->state != TCPS_LISTEN && flight > t->send_buf.count - t->unsent + 2)
            Broken("data in flight that the buffer does not hold");
    }
}

void CheckPools() {
    for (const PACKET_POOL* pool : {&NET_IP::IP_Q, &NET_IP::LARGE_Q})
        if (pool->nfree + pool->queue.count != pool->allocated) Broken("a pool buffer was not given back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    SOCK_IP::SockHold hold;
    std::int32_t l = SOCKS::_SOCKET(2, 1, 6);
    std::uint8_t a[16] = {2, 0, 0, kListenPort};
    SOCKS::BIND(l, a, 16);
    SOCKS::SETNONBLOCKING(l, 1);
    SOCKS::LISTEN(l, 2);
    std::int32_t c = SOCKS::_SOCKET(2, 1, 6);
    SOCKS::SETNONBLOCKING(c, 1);
    std::uint8_t peer[16] = {2, 0, 0, kPeerPort};
    std::uint32_t pa = inet_addr("192.0.2.1");
    std::memcpy(peer + 4, &pa, 4);
    SOCKS::CONNECT(c, peer, 16);
    std::uint16_t connect_port = 0;
    if (TSocket* s = c > 0 ? SOCKS::SOCKET_TABLE[c] : nullptr) connect_port = PortOf(s->local);
    static std::uint8_t buf[20000];
    std::size_t i = 0;
    for (int steps = 0; steps < 64 && i < size; ++steps) {
        std::uint8_t op = data[i++];
        switch (op & 7) {
        case 0: case 1: case 2:
            i += SegmentRecord(data + i, size - i, connect_port);
            break;
        case 3: {
            // A raw segment: a length byte (in 8-byte units) and the bytes.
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
            if (op & 8) SOCKS::SEND(c, buf, (op >> 4) * 1300 + 1, (op & 0x80) ? 1 : 0);
            else SOCKS::RECV(c, buf, (op >> 4) * 1300 + 1, 0);
            break;
        case 6:
            SOCKS::SHUTDOWN(c, op >> 6);
            break;
        case 7: {
            std::int32_t a2 = SOCKS::ACCEPT(l, nullptr, nullptr);
            if (a2 > 0) {
                if (op & 8) SOCKS::SEND(a2, buf, (op >> 4) * 1000 + 1, 0);
                if (op & 0x80) SOCKS::CLOSESOCKET(a2);
            }
            break;
        }
        }
        CheckInvariants();
    }
    SOCKS::KILLSOCKETS(0);
    SOCK_TCP::TCP_PROCESS();
    if (SOCK_IP::SOCKETS.count != 0) Broken("a socket outlived the kill");
    CheckPools();
    return 0;
}
