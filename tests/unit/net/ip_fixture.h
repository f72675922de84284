// An in-process IPv4 stack with test interfaces that record what they send,
// and the IPv6 layer over it.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/ipv4_header.h"
#include "driver/net/ipv6_header.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_nd.h"
#include "driver/services/ipdef.h"
#include "driver/services/vxd.h"
#include "platform/nt/pool.h"
#include "tests/unit/stack_under_test.h"

namespace quenlo_test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t Ip(const char* text) { return inet_addr(text); }

// Records every frame it is asked to put on the wire; can be told to fail.
class RecordingDriver : public Driver {
public:
    RecordingDriver(std::uint16_t mtu_value = 1500)
        : Driver(2, ShortString("test"), 32, 1500) {
        mtu.store(mtu_value);
    }
    bool SEND_RAW(PACKET*& packet) override {
        if (fail) return false;
        sent.emplace_back(packet->frame, packet->frame + packet->length);
        next_hops.push_back(packet->next_hop);
        RELEASE(packet);
        return true;
    }
    bool SEND(PACKET* packet, std::uint32_t next_hop) override {
        hops.push_back(next_hop);
        return Driver::SEND(packet, next_hop);
    }
    // Multicast memberships given and taken: an adapter counts its users.
    void ADD_MULTICAST(const std::uint8_t mac_address[6]) override {
        multicast.emplace_back(mac_address, mac_address + 6);
        ++memberships;
    }
    void DEL_MULTICAST(const std::uint8_t mac_address[6]) override {
        dropped_multicast.emplace_back(mac_address, mac_address + 6);
        --memberships;
    }
    std::vector<Bytes> sent;
    std::vector<std::uint32_t> next_hops;
    std::vector<std::uint32_t> hops;
    std::vector<Bytes> multicast;
    std::vector<Bytes> dropped_multicast;
    std::int32_t memberships = 0;
    bool fail = false;
};

// IPv4 header + data in an Ethernet II frame with zero MACs.
inline Bytes Datagram(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, const Bytes& data,
                      std::uint8_t ttl = 64, std::uint16_t ident = 0x1234, std::uint16_t flags_offset = 0) {
    Bytes f(14 + 20 + data.size(), 0);
    f[12] = 0x08;
    std::uint8_t* h = f.data() + 14;
    h[0] = 0x45;
    IPV4::SetTotalLength(h, static_cast<std::uint16_t>(20 + data.size()));
    IPV4::Put16(h + 4, ident);
    IPV4::SetFlagsOffset(h, flags_offset);
    h[8] = ttl;
    h[9] = protocol;
    IPV4::PutAddr(h + 12, src);
    IPV4::PutAddr(h + 16, dst);
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, h, 20);
    std::memcpy(h + 10, &c, 2);
    std::memcpy(h + 20, data.data(), data.size());
    return f;
}

inline void FixChecksum(Bytes& f) {
    std::uint8_t* h = f.data() + 14;
    h[10] = h[11] = 0;
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, h, static_cast<std::size_t>(IPV4::HeaderLength(h)));
    std::memcpy(h + 10, &c, 2);
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

class IpStack : public ::testing::Test {
protected:
    explicit IpStack(StackLayers layers = {}) : layers_(layers) {}

    void SetUp() override {
        ASSERT_TRUE(stack_.Start(layers_));
        delivered().clear();
        NET_IP::IP_DELIVER = Capture;
    }
    void TearDown() override {
        stack_.Stop();
        EXPECT_EQ(stack_.PoolBlocksLeft(), 0);
    }

    // Puts an interface into the next slot, with an address.
    RecordingDriver* AddInterface(const char* address, const char* mask, std::uint16_t mtu = 1500) {
        auto* d = new RecordingDriver(mtu);
        d->ADD_ADDRESS(Ip(address), Ip(mask), 0);
        Plug(d);
        return d;
    }
    // Puts `d` into the next slot; the first is the default interface.
    static void Plug(RecordingDriver* d) { StackUnderTest::Plug(d); }

    // Runs a frame through IPv4 input as if interface `slot` had received it.
    void Inject(const Bytes& frame, std::int32_t slot = 1, bool from_wire = true) {
        InjectInto(NET_IP::IP_PROCESS_V4, frame, slot, from_wire);
    }
    // Runs a frame through `input` (a layer's input procedure) as if interface `slot` had received it.
    static void InjectInto(void (*input)(PACKET*&, std::int32_t, bool), const Bytes& frame, std::int32_t slot,
                           bool from_wire) {
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(frame.size()) - 14);
        ASSERT_NE(p, nullptr);
        if (frame.size() > p->capacity()) {
            RELEASE(p);
            FAIL() << "frame of " << frame.size() << " bytes";
        }
        std::memcpy(p->frame, frame.data(), frame.size());
        p->length = static_cast<std::uint16_t>(frame.size());
        input(p, slot, from_wire);
        RELEASE(p);
    }

    // Sends data from src to dst through the output path.
    bool Send(std::uint32_t src, std::uint32_t dst, const Bytes& data, std::uint8_t protocol = 17,
              std::uint16_t ident = 0) {
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(data.size() + 20));
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        std::memcpy(p->ip() + 20, data.data(), data.size());
        bool ok = NET_IP::IP_SEND_ADDR(p, static_cast<std::uint16_t>(data.size()), src, dst, protocol,
                                       0x0040, ident);
        RELEASE(p);
        return ok;
    }

    static std::vector<Bytes>& delivered() {
        static std::vector<Bytes> d;
        return d;
    }
    static bool Capture(PACKET*& p) {
        const std::uint8_t* h = p->ip();
        delivered().emplace_back(h, h + IPV4::TotalLength(h));
        return true;
    }

    StackUnderTest stack_;

private:
    StackLayers layers_;
};

// ---- IPv6

using Addr6 = std::array<std::uint8_t, 16>;

inline Addr6 Ip6(const char* text) {
    Addr6 a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}
inline std::string Text6(const std::uint8_t* a) {
    char b[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a, b, sizeof b);
    return b;
}

// IPv6 header + payload in an Ethernet II frame with zero MACs.
inline Bytes Datagram6(const Addr6& src, const Addr6& dst, std::uint8_t next, const Bytes& payload,
                       std::uint8_t hop = 64) {
    std::array<std::uint8_t, 54> head{};
    head[12] = 0x86;
    head[13] = 0xDD;
    std::uint8_t* h = head.data() + 14;
    h[0] = 0x60;
    IPV6::SetPayloadLength(h, static_cast<std::uint16_t>(payload.size()));
    h[6] = next;
    h[7] = hop;
    std::memcpy(h + 8, src.data(), 16);
    std::memcpy(h + 24, dst.data(), 16);
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Fills in the ICMPv6 checksum of a datagram whose payload is an ICMPv6 message.
inline void FixIcmp6(Bytes& f) {
    std::uint8_t* h = f.data() + 14;
    h[42] = h[43] = 0;
    std::uint16_t c = NET_IPV6::IP6_CHECKSUM(h + 40, 58, IPV6::PayloadLength(h));
    std::memcpy(h + 42, &c, 2);
}

// The IPv6 layer started over IpStack; IP_DELIVER_V6 records what it is given.
class Ip6Stack : public IpStack {
protected:
    Ip6Stack() : IpStack({.ipv6 = true}) {}

    void SetUp() override {
        IpStack::SetUp();
        if (HasFatalFailure()) return;
        delivered6().clear();
        NET_IP::IP_DELIVER_V6 = Capture6;
    }

    // An interface in the next slot whose first IPv6 address is set as request 1033 sets it.
    RecordingDriver* AddInterface6(const char* address, std::int32_t prefix_length, const char* gateway = "::",
                                   std::uint16_t mtu = 1500) {
        auto* d = new RecordingDriver(mtu);
        const std::uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x00,
                                   static_cast<std::uint8_t>(NET_IP::N_INTERNAL.load() + 1)};
        std::memcpy(d->mac, m, 6);
        if (address) AddAddress6(d, address, prefix_length, gateway);
        Plug(d);
        return d;
    }
    static void AddAddress6(Driver* d, const char* address, std::int32_t prefix_length, const char* gateway = "::") {
        Addr6 a = Ip6(address);
        Addr6 g = Ip6(gateway);
        ADDRESS_ENTRY_V6& e = d->addresses_v6[d->n_addresses_v6 + 1];
        std::memcpy(e.address, a.data(), 16);
        e.on_link.INIT(a.data(), g.data(), prefix_length);
        ++d->n_addresses_v6;
    }

    // A neighbour whose link address is known, so frames toward it leave at once.
    static void Neighbor(Driver* d, const char* address, std::uint8_t mac_last = 0x99) {
        Addr6 a = Ip6(address);
        NET_PKT::IP_LOCK.ENTER();
        NET_IPV6::NEIGHBOR* e = NET_IPV6::FIND_AND_ADD_NEIGHBOR(a.data(), d, NET_IPV6::ND_STALE);
        ASSERT_NE(e, nullptr);
        const std::uint8_t m[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, mac_last};
        std::memcpy(e->mac, m, 6);
        NET_PKT::IP_LOCK.LEAVE();
    }

    void Inject6(const Bytes& frame, std::int32_t slot = 1, bool from_wire = true) {
        InjectInto(NET_IPV6::IP_PROCESS_V6, frame, slot, from_wire);
    }

    bool Send6(const char* src, const char* dst, const Bytes& payload, std::uint8_t next = 17, std::uint8_t hop = 64) {
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(payload.size() + 40));
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        if (payload.size() + 54 > p->capacity()) {
            RELEASE(p);
            ADD_FAILURE() << "payload of " << payload.size() << " bytes";
            return false;
        }
        std::uint8_t* h = p->ip();
        IPV6::SetPayloadLength(h, static_cast<std::uint16_t>(payload.size()));
        std::memcpy(h + 40, payload.data(), payload.size());
        Addr6 s6 = Ip6(src);
        Addr6 d6 = Ip6(dst);
        bool ok = NET_IPV6::IP_SEND_ADDR_V6(p, s6.data(), d6.data(), next, hop);
        RELEASE(p);
        return ok;
    }

    // Takes what went to the local input queue, as the next pass would.
    std::vector<Bytes> TakeLoopback() {
        std::vector<Bytes> out;
        for (int guard = 0; guard < 256; ++guard) {
            PACKET* p = NET_IP::IP_Q.queue.GET();
            if (!p) break;
            out.emplace_back(p->frame, p->frame + p->length);
            RELEASE(p);
        }
        return out;
    }

    // The IPv6 datagrams (header on) that upper layers were handed.
    static std::vector<Bytes>& delivered6() {
        static std::vector<Bytes> d;
        return d;
    }
    static bool Capture6(PACKET*& p) {
        const std::uint8_t* h = p->ip();
        delivered6().emplace_back(h, h + 40 + IPV6::PayloadLength(h));
        return true;
    }
};

}  // namespace quenlo_test
