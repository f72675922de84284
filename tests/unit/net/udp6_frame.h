// The datagram the IPv6 send path hands to neighbour resolution in the tests
// and fuzz targets: an Ethernet header with zero addresses, an IPv6 header
// (hop limit 64) and an 8-byte UDP header whose first byte is `mark`.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/net/net_pkt.h"

namespace quenlo_test {

constexpr std::uint16_t kUdp6FrameLength = 14 + 40 + 8;

inline void PutUdp6Frame(PACKET* p, const std::uint8_t source[16], const std::uint8_t hop[16],
                         std::uint8_t mark = 0) {
    std::memset(p->frame, 0, kUdp6FrameLength);
    p->frame[12] = 0x86;
    p->frame[13] = 0xDD;
    std::uint8_t* ip = p->ip();
    ip[0] = 0x60;
    ip[5] = 8;
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(ip + 8, source, 16);
    std::memcpy(ip + 24, hop, 16);
    ip[40] = mark;
    p->length = kUdp6FrameLength;
}

}  // namespace quenlo_test
