// The in-process TCP fixture: a recording interface stands for the wire and
// the test plays the peer; the clock is injected and starts just below the
// 32-bit wrap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"
#include "platform/nt/clock.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/unit/sock_stack_fixture.h"
#include "tests/unit/tcp/tcp_segment.h"

namespace quenlo_test {

inline constexpr std::uint16_t kPeerPort = 40000;
const char* const kUs = "192.0.2.2";
const char* const kPeer = "192.0.2.1";

struct Seg : TcpFields {
    std::uint32_t src = 0, dst = 0;
};

inline Seg Parse(const Bytes& frame) {
    Seg s;
    const std::uint8_t* ip = frame.data() + 14;
    const std::uint8_t* h = ip + 20;
    std::int32_t total = IPV4::TotalLength(ip);
    s.src = IPV4::Source(ip);
    s.dst = IPV4::Destination(ip);
    ReadTcp(h, ip + total, s);
    // Every segment the stack sends carries a sound checksum.
    EXPECT_EQ(SOCK_TCP::TCP_CHECKSUM2(h, total - 20, ip + 12, 8), 0);
    return s;
}

class Tcp : public SockStack {
protected:
    static void Pass() { SOCK_TCP::TCP_PROCESS(); }
    static void Advance(std::int64_t ms) { nt::AdvanceSystemTimeMs(ms); }

    // The peer sends a segment to the stack.
    void Peer(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& data = {},
              std::uint16_t window = 16384, const Bytes& options = {}, std::uint16_t dport = 80,
              const char* to = kUs, std::uint8_t offset_words = 0) {
        Bytes t = TcpSegment(peer_port_, dport, seq, ack, flags, window, options, data, offset_words);
        std::uint8_t pseudo[8];
        IPV4::PutAddr(pseudo, Ip(kPeer));
        IPV4::PutAddr(pseudo + 4, Ip(to));
        IPV4::Put16(&t[16], SOCK_TCP::TCP_CHECKSUM2(t.data(), static_cast<std::int32_t>(t.size()), pseudo, 8));
        Inject(Datagram(Ip(kPeer), Ip(to), 6, t));
    }

    // Segments sent since the last call.
    std::vector<Seg> Sent() { return SentSince(Parse); }

    static TTcpSocket* T(std::int32_t s) { return SOCK_TCP::AS_TCP(SOCKS::SOCKET_TABLE[s]); }

    std::int32_t NewSocket(bool nonblocking = true) {
        std::int32_t s = SOCKS::_SOCKET(2, 1, 6);
        EXPECT_GT(s, 0);
        if (nonblocking) SOCKS::SETNONBLOCKING(s, 1);
        return s;
    }

    // An active open completed with the peer's sequence numbers starting at peer_iss.
    // A non-blocking connect to the peer's port 80, in syn_sent; its SYN read.
    std::int32_t Connecting() {
        std::int32_t s = NewSocket();
        Addr4 a = V4(kPeer, 80);
        EXPECT_EQ(SOCKS::CONNECT(s, a.b, 16), -1);
        EXPECT_EQ(SOCKS::ERRNO(), WSAEWOULDBLOCK);
        auto syn = Sent();
        EXPECT_EQ(syn.size(), 1u);
        if (syn.empty()) return s;
        iss_ = syn[0].seq;
        port_ = syn[0].sport;
        peer_port_ = 80;
        return s;
    }
    std::int32_t Established(std::uint32_t peer_iss = 1000, std::uint16_t peer_mss = 1460) {
        std::int32_t s = Connecting();
        Bytes mss = {2, 4, static_cast<std::uint8_t>(peer_mss >> 8), static_cast<std::uint8_t>(peer_mss)};
        PeerTo(peer_iss, iss_ + 1, TCP_SYN | TCP_ACK, {}, mss);
        EXPECT_EQ(T(s)->state, TCPS_ESTABLISHED);
        Sent();
        return s;
    }
    // A segment to the connection's own port.
    void PeerTo(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& data = {},
                const Bytes& options = {}, std::uint16_t window = 16384) {
        Peer(seq, ack, flags, data, window, options, port_);
    }

    std::uint32_t iss_ = 0;
    std::uint16_t port_ = 0;
    std::uint16_t peer_port_ = kPeerPort;
};

// Polls pred on the real clock, for at most `limit` ms.
inline bool Within(const std::function<bool()>& pred, std::int64_t limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Callers waiting inside a socket's operations.
inline std::uint32_t Waiters(std::int32_t s) {
    SOCK_IP::SockHold hold;
    TSocket* k = SOCKS::SOCKET_TABLE[s];
    return k && SOCK_IP::ISSOCKET(k) ? k->refs : 0;
}

}  // namespace quenlo_test
