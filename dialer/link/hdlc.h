// The HDLC-like framing of PPP (RFC 1662): the 16-bit frame check sequence
// and the octet stuffing of a frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace hdlc {

constexpr std::uint8_t FLAG = 0x7E;
constexpr std::uint8_t ESCAPE = 0x7D;
constexpr std::uint16_t FCS_INIT = 0xFFFF;
constexpr std::uint16_t FCS_GOOD = 0xF0B8;  // the residue over a frame and its FCS

extern const std::array<std::uint16_t, 256> FCS_TABLE;

inline std::uint16_t FCS_BYTE(std::uint16_t fcs, std::uint8_t byte) {
    return static_cast<std::uint16_t>((fcs >> 8) ^ FCS_TABLE[(fcs ^ byte) & 0xFF]);
}
std::uint16_t FCS(std::uint16_t fcs, std::span<const std::uint8_t> bytes);

// Whether a byte goes out escaped: flag and escape always, controls below
// 0x20 that the map names (the full map for LCP, whatever was agreed).
inline bool NEEDS_ESCAPE(std::uint8_t byte, std::uint32_t accm) {
    return byte == FLAG || byte == ESCAPE || (byte < 0x20 && ((accm >> byte) & 1u));
}

}  // namespace hdlc
