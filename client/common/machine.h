// Byte swap and hex text of bytes, words and longs for the client programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/services/shortstring.h"

namespace machine {

// The four bytes in reverse order: network <-> host order of a 32-bit value.
constexpr std::uint32_t SWAPLONG(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

ShortString HEXBYTE(std::uint8_t value);   // 2 digits
ShortString HEXWORD(std::uint16_t value);  // 4 digits, high byte first
ShortString HEXLONG(std::uint32_t value);  // 8 digits, high word first


// The program's command line (from /proc/self/cmdline unless a test set it).
// PARAM_PLAIN(n): the n-th parameter, from 1, of those not starting with "-";
// empty when there are fewer. PARAM_OPTION(name): the value behind "=" of the
// first "-key=value" (or "-key", value empty) whose key equals the name, both
// lower-cased; the single byte 255 when none does.
ShortString PARAM_PLAIN(std::int32_t n);
ShortString PARAM_OPTION(const ShortString& name);
std::string PARAM_OPTION_STR(const ShortString& name);
// Test seam: the parameters (without the program name) that replace the
// process's own; an empty list restores them.
void SET_PARAMS(const std::vector<std::string>& params);
}  // namespace machine
