// Address text both ways, byte comparison and the Internet checksum of the
// client programs.
//
// An IPv4 address is a u32 whose first byte in memory is the first number of
// the dotted text (network order); nothing here swaps it. An IPv6 address is
// 16 bytes in network order, group k (1..8) being bytes 2k-2 and 2k-1.
// Parsing is lenient: text it cannot use is read as far as it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/common/machine.h"
#include "driver/services/shortstring.h"

namespace ipdef {

using IPV6_ADDR = std::array<std::uint8_t, 16>;
using V6In = std::span<const std::uint8_t, 16>;

using machine::SWAPLONG;

// One's complement of the one's-complement sum, from the 16-bit seed, of the
// buffer's 16-bit words in memory order; an odd last byte is padded with a
// zero. Stored in memory as it comes, the result is the field in network order.
std::uint16_t CALC_CHECKSUM(std::uint16_t seed, const void* buffer, std::size_t length);
inline std::uint16_t CALC_CHECKSUM(std::uint16_t seed, std::span<const std::uint8_t> bytes) {
    return CALC_CHECKSUM(seed, bytes.data(), bytes.size());
}

// Up to four decimal parts; each keeps the low 8 bits of its number, missing
// parts stay 0, and text that does not start with a digit gives 0.0.0.0.
std::uint32_t STR_IP(const ShortString& text);
ShortString IP_STR(std::uint32_t address);   // dotted, bytes in memory order
ShortString IP_STR1(std::uint32_t address);  // IP_STR padded with blanks to 15

// True when both spans hold at least count bytes and those are equal.
bool BCMP(std::size_t count, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool EQUAL_V6(V6In a, V6In b);
bool IS_MAPPED_V4(V6In address);  // ::ffff:a.b.c.d

// Upper-case groups. The first run of three or more zero groups is written
// "::", unless a later zero run replaces it (any later run does, except a
// single group after a single group); no such run, no "::". IPv4-mapped and
// IPv4-compatible addresses (other than :: and ::1) end in dotted text.
ShortString IP_STR_V6(V6In address);
ShortString IP_STR_V6_COMPAT(V6In address);  // a mapped address as IPv4 text
IPV6_ADDR STR_IP_V6(const ShortString& text);
// Empty text gives ::, text with ":" is IPv6 text, any other the mapped form
// of its IPv4 text.
IPV6_ADDR STR_IP_V6_COMPAT(const ShortString& text);


// The first byte of a class D (multicast) IPv4 address: high nibble 0xE.
bool ISMULTICAST(std::uint8_t first_byte);
// The Ethernet address of an IPv4 group: 01-00-5E and the group's low 23 bits.
void CVTMULTICAST(std::uint32_t group, std::uint8_t mac[6]);
}  // namespace ipdef
