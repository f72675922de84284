// Field access of an IPv6 header and its fragment header in a frame:
// big-endian words, addresses as the 16 bytes lie on the wire.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/services/byteorder.h"

namespace IPV6 {

constexpr int HEADER = 40;
constexpr int FRAG_HEADER = 8;
constexpr std::uint8_t NEXT_HOP_BY_HOP = 0;
constexpr std::uint8_t NEXT_ROUTING = 43;
constexpr std::uint8_t NEXT_FRAGMENT = 44;
constexpr std::uint8_t NEXT_ICMPV6 = 58;
constexpr std::uint8_t NEXT_NONE = 59;
constexpr std::uint8_t NEXT_DEST_OPTIONS = 60;

using BYTEORDER::Get16;
using BYTEORDER::Get32;
using BYTEORDER::Put16;
using BYTEORDER::Put32;

inline std::uint8_t Version(const std::uint8_t* h) { return static_cast<std::uint8_t>(h[0] >> 4); }
inline std::uint16_t PayloadLength(const std::uint8_t* h) { return Get16(h + 4); }
inline void SetPayloadLength(std::uint8_t* h, std::uint16_t v) { Put16(h + 4, v); }
inline std::uint8_t& NextHeader(std::uint8_t* h) { return h[6]; }
inline std::uint8_t NextHeader(const std::uint8_t* h) { return h[6]; }
inline std::uint8_t& HopLimit(std::uint8_t* h) { return h[7]; }
inline std::uint8_t HopLimit(const std::uint8_t* h) { return h[7]; }
inline std::uint8_t* Source(std::uint8_t* h) { return h + 8; }
inline const std::uint8_t* Source(const std::uint8_t* h) { return h + 8; }
inline std::uint8_t* Destination(std::uint8_t* h) { return h + 24; }
inline const std::uint8_t* Destination(const std::uint8_t* h) { return h + 24; }
inline std::uint8_t* Payload(std::uint8_t* h) { return h + HEADER; }

inline bool IsMulticast(const std::uint8_t* a) { return a[0] == 0xFF; }
inline bool IsZero(const std::uint8_t* a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}
inline bool IsLoopback(const std::uint8_t* a) {
    for (int i = 0; i < 15; ++i)
        if (a[i] != 0) return false;
    return a[15] == 1;
}
inline bool IsAllOnes(const std::uint8_t* a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0xFF) return false;
    return true;
}
inline bool Equal(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// Fragment header: next header, reserved, offset word (byte offset, a
// multiple of 8, with bit 0 set while more pieces follow), identification.
constexpr std::uint16_t FRAG_MORE = 0x0001;
constexpr std::uint16_t FRAG_OFFSET_MASK = 0xFFF8;

}  // namespace IPV6
