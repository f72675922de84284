// Byte swap and hex text of bytes, words and longs for the client programs.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"

namespace machine {

// The four bytes in reverse order: network <-> host order of a 32-bit value.
constexpr std::uint32_t SWAPLONG(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

ShortString HEXBYTE(std::uint8_t value);   // 2 digits
ShortString HEXWORD(std::uint16_t value);  // 4 digits, high byte first
ShortString HEXLONG(std::uint32_t value);  // 8 digits, high word first

}  // namespace machine
