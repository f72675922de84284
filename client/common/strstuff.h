// Short-string routines of the client programs. "Blank" is the character 32
// only, unless tabs are named. Results longer than 255 characters (or than
// the room a routine is given) are cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/services/shortstring.h"

namespace strstuff {

// The first word: leading blanks skipped, then up to the next blank.
ShortString HEAD(const ShortString& text);
// What follows the first word and the blanks behind it.
ShortString TAIL(const ShortString& text);
// word := HEAD(text); text := TAIL(text) cut to room characters.
void PARSE(ShortString& text, std::size_t room, ShortString& word);
// The text before the first separator (all of it when there is none); that
// part and exactly one separator leave the text.
ShortString PARSECH(char separator, ShortString& text);
ShortString LOWER(const ShortString& text);    // 'A'..'Z' only
ShortString TRIMALL(const ShortString& text);  // without blanks and tabs
// Takes "-"? blanks* digits* blanks* off the front of the text; the digits
// wrap in 32 bits. No digits give 0, the sign and blanks still taken.
std::int32_t TAKE_INT(ShortString& text);
ShortString ISTR(std::int32_t value);
// The integer the text spells: optional blanks, an optional sign, then
// decimal digits, or hex digits behind "$" or "0x" (up to 32 bits, taken as
// signed), and nothing else. Any other text, or a number out of range, is 0.
std::int32_t STRI(const ShortString& text);
ShortString RJUSTIFY(const ShortString& text, std::int32_t width);  // blanks in front
ShortString LJUSTIFY(const ShortString& text, std::int32_t width);  // blanks behind
// Fixed-point text with `decimals` digits after the point (0..18), no
// leading blanks, at most 20 characters.
ShortString REAL_STR(double value, std::int32_t decimals);
// |value| zero-padded to width characters, "-" in front counting towards the
// width; at most 20 characters.
ShortString DIGITS(std::int32_t value, std::int32_t width);
// 1-based position of the first word of the list equal to word (case
// matters), 0 when none is.
std::int32_t WORD_INDEX(const ShortString& word, const ShortString& list);

ShortString UPPER(const ShortString& text);    // 'a'..'z' only

}  // namespace strstuff
