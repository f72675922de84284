// Fixed-width upper-case hex text and hex parsing for the client programs.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"

namespace hex {

ShortString HEX2(std::uint32_t value);  // low 8 bits, 2 digits
ShortString HEX4(std::uint32_t value);  // low 16 bits, 4 digits
ShortString HEX8(std::uint32_t value);  // 8 digits
// Reads hex digits from the first 8 characters of the text: blanks are
// skipped wherever they stand, G..Z (either case) are passed over, any other
// character ends the number.
std::uint32_t STR_TO_HEX(const ShortString& text);

}  // namespace hex
