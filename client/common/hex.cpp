/*
 * Writes 32-bit values as hex text of a fixed width and reads such text leniently, without
 * reporting errors.
 */
#include "client/common/hex.h"

namespace hex {
namespace {

ShortString Fixed(std::uint32_t value, int width) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char buf[8];
    // Fills from the right, lowest four bits first: 0x2F at width 2 stores F, then 2. The width
    // must not exceed the 8 bytes of buf.
    for (int i = width - 1; i >= 0; --i, value >>= 4) buf[i] = kDigits[value & 0xF];
    return ShortString(std::string_view(buf, static_cast<std::size_t>(width)));
}

}  // namespace

ShortString HEX2(std::uint32_t value) { return Fixed(value & 0xFF, 2); }
ShortString HEX4(std::uint32_t value) { return Fixed(value & 0xFFFF, 4); }
ShortString HEX8(std::uint32_t value) { return Fixed(value, 8); }

std::uint32_t STR_TO_HEX(const ShortString& text) {
    std::uint32_t value = 0;
    // Eight digits fill 32 bits exactly, so the value cannot overflow; "1G2" reads as 0x12.
    const std::size_t n = text.len < 8 ? text.len : 8;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text.text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        if (c == ' ' || (c >= 'G' && c <= 'Z')) continue;
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') value = value * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
        else break;
    }
    return value;
}

}  // namespace hex
