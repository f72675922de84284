// TCP segments as the in-process TCP tests read the stack's and write the
// peer's: the header fields over byte spans, the same under IPv4 and IPv6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "driver/net/ipv4_header.h"
#include "tests/unit/net/ip_fixture.h"

namespace quenlo_test {

inline std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// What a segment says beyond its addresses.
struct TcpFields {
    std::uint16_t sport = 0, dport = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    std::int32_t mss = -1;  // the MSS option when it is the header's only one
    Bytes data;
};

// Reads the segment at h, which ends at end.
inline void ReadTcp(const std::uint8_t* h, const std::uint8_t* end, TcpFields& s) {
    s.sport = IPV4::Get16(h);
    s.dport = IPV4::Get16(h + 2);
    s.seq = Be32(h + 4);
    s.ack = Be32(h + 8);
    s.flags = h[13];
    s.window = IPV4::Get16(h + 14);
    const std::int32_t hl = (h[12] >> 4) * 4;
    if (hl == 24 && h[20] == 2) s.mss = IPV4::Get16(h + 22);
    s.data.assign(h + hl, end);
}

// A segment of the peer's with its checksum field zero; `offset_words`, when
// not 0, is written as the data offset in place of the true one.
inline Bytes TcpSegment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                        std::uint8_t flags, std::uint16_t window, const Bytes& options, const Bytes& data,
                        std::uint8_t offset_words = 0) {
    std::uint8_t head[20] = {};
    IPV4::Put16(head, sport);
    IPV4::Put16(head + 2, dport);
    PutBe32(head + 4, seq);
    PutBe32(head + 8, ack);
    head[12] = static_cast<std::uint8_t>((offset_words ? offset_words : (20 + options.size()) / 4) << 4);
    head[13] = flags;
    IPV4::Put16(head + 14, window);
    Bytes w(std::begin(head), std::end(head));
    w.insert(w.end(), options.begin(), options.end());
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

}  // namespace quenlo_test
