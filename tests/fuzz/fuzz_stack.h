// The small in-process stack the fuzz targets bring up once per process: the
// layers started, interfaces put straight into the table, and frames from the
// fuzzer's bytes.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/services/ipdef.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_udp.h"
#include "platform/nt/clock.h"
#include "tests/unit/stack_under_test.h"

namespace fuzz_stack {

// Sends nothing anywhere: what the stack transmits is dropped here.
class SinkDriver : public Driver {
public:
    explicit SinkDriver(std::int32_t kind = 2) : Driver(kind, ShortString("fuzz"), 32, 1500) {}
    bool SEND_RAW(PACKET*& packet) override {
        RELEASE(packet);
        return true;
    }
};

// The stack lives as long as the fuzzing process.
inline quenlo_test::StackUnderTest& Stack() {
    static quenlo_test::StackUnderTest stack;
    return stack;
}

// The packet layer and IPv4 (with IPv6 when asked), attached as at load.
inline void StartIp(bool v6 = false) { Stack().Start({.ipv6 = v6}); }

// IPv4 with the socket layer and TCP over it (UDP's socket types when asked).
inline void StartSockets(bool udp) { Stack().Start({.sockets = true, .udp = udp}); }

// Puts `d` into the next slot of the interface table; the first is the default.
inline void Plug(Driver* d) { quenlo_test::StackUnderTest::Plug(d); }

// A packet from the input pool holding `head` (`head_size` bytes, which fit)
// and then as much of `data` as fits, as a frame; none when the pool is empty.
inline PACKET* FrameAfter(const std::uint8_t* head, std::size_t head_size, const std::uint8_t* data,
                          std::size_t size) {
    PACKET* p = NET_IP::IP_Q.GET_FREE(0);
    if (!p) return nullptr;
    if (size > p->capacity() - head_size) size = p->capacity() - head_size;
    if (head_size) std::memcpy(p->frame, head, head_size);
    std::memcpy(p->frame + head_size, data, size);
    p->length = static_cast<std::uint16_t>(head_size + size);
    return p;
}

// The same with no head: the fuzzer's bytes are the whole frame.
inline PACKET* FrameFrom(const std::uint8_t* data, std::size_t size) { return FrameAfter(nullptr, 0, data, size); }

// Takes an input's first byte, which picks interface 1 or 2 and moves the
// clock on in 50 ms steps (so what the stack keeps ages too): the slot, or 0
// for an empty input.
inline std::int32_t TakeSlotAndTime(const std::uint8_t*& data, std::size_t& size) {
    if (size < 1) return 0;
    const std::int32_t slot = 1 + (data[0] & 1);
    nt::AdvanceSystemTimeMs((data[0] >> 1) * 50);
    ++data;
    --size;
    return slot;
}

inline void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// A packet with room for a frame of an Ethernet header and `ip_bytes` (IP
// header and payload); none when there is no such room.
inline PACKET* AllocFrame(std::size_t ip_bytes) {
    PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(ip_bytes));
    if (!p) return nullptr;
    if (14 + ip_bytes > p->capacity()) {
        RELEASE(p);
        return nullptr;
    }
    return p;
}

// The Ethernet header (zero addresses) and a checksummed IPv4 header from the
// peer 192.0.2.1 to us at 192.0.2.2, for `n` payload bytes of `protocol`.
inline void PutIpv4Header(std::uint8_t* frame, std::uint8_t protocol, std::size_t n) {
    std::memset(frame, 0, 14 + 20);
    frame[12] = 0x08;
    std::uint8_t* ip = frame + 14;
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<std::uint16_t>(20 + n));
    ip[8] = 64;
    ip[9] = protocol;
    std::uint32_t s = inet_addr("192.0.2.1"), d = inet_addr("192.0.2.2");
    std::memcpy(ip + 12, &s, 4);
    std::memcpy(ip + 16, &d, 4);
    std::uint16_t c = IPDEF::CALC_CHECKSUM(0, ip, 20);
    std::memcpy(ip + 10, &c, 2);
}

}  // namespace fuzz_stack
