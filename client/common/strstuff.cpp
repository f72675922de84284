/*
 * Splits, converts and pads short strings. The word routines share two index scanners over a view
 * of the text: HEAD and TAIL are built from them, PARSE from those two, and WORD_INDEX from
 * repeated PARSE calls. Number parsing and negation work on unsigned 32-bit values, where wrapping
 * is defined, and become signed only on return. No state is kept between calls.
 */
#include "client/common/strstuff.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace strstuff {
namespace {

constexpr std::size_t kNumberRoom = 20;

// Returns the size of the text when only blanks remain, which substr accepts as a start and
// answers with an empty view; SkipWord keeps the same bound.
std::size_t SkipBlanks(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] == ' ') ++i;
    return i;
}

std::size_t SkipWord(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] != ' ') ++i;
    return i;
}

ShortString Cut(std::string_view s, std::size_t room) { return ShortString(s.substr(0, room)); }

ShortString Blanks(std::size_t count) {
    ShortString s;
    while (count-- > 0 && s.len < ShortString::kMax) s.append(' ');
    return s;
}

// A width beyond 255 could not be filled by a short string, and a negative one must not turn into
// a huge unsigned count.
std::size_t Width(std::int32_t width) {
    if (width <= 0) return 0;
    return width > 255 ? 255 : static_cast<std::size_t>(width);
}

// Digits of an unsigned value behind an optional prefix, the whole fitting
// in u32; false on anything else.
bool ParseUnsigned(std::string_view digits, int base, std::uint32_t& value) {
    if (digits.empty()) return false;
    // from_chars takes no blanks, sign or hex prefix here and reports a value beyond 32 bits;
    // comparing the end pointer also refuses trailing text such as "12a".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

ShortString HEAD(const ShortString& text) {
    std::string_view s = text.view();
    std::size_t from = SkipBlanks(s, 0);
    return ShortString(s.substr(from, SkipWord(s, from) - from));
}

ShortString TAIL(const ShortString& text) {
    std::string_view s = text.view();
    // For "  ab  cd" the three scans stop at 2, 4 and 6, which leaves "cd". Blanks behind a lone
    // word go too, so the result is then empty.
    return ShortString(s.substr(SkipBlanks(s, SkipWord(s, SkipBlanks(s, 0)))));
}

void PARSE(ShortString& text, std::size_t room, ShortString& word) {
    // The word must be taken first, because the next line overwrites the text; the two arguments
    // must therefore be different objects.
    word = HEAD(text);
    text = Cut(TAIL(text).view(), room);
}

ShortString PARSECH(char separator, ShortString& text) {
    std::string_view s = text.view();
    std::size_t at = s.find(separator);
    if (at == std::string_view::npos) {
        ShortString all = text;
        text = ShortString();
        return all;
    }
    // The view points into the text, so this part is copied out before the text is replaced.
    // Repeated calls on "a,,b" with a comma give "a", an empty part and "b".
    ShortString part(s.substr(0, at));
    text = ShortString(s.substr(at + 1));
    return part;
}

ShortString LOWER(const ShortString& text) {
    ShortString r = text;
    for (std::size_t i = 0; i < r.len; ++i)
        if (r.text[i] >= 'A' && r.text[i] <= 'Z') r.text[i] = static_cast<char>(r.text[i] + ('a' - 'A'));
    return r;
}

ShortString UPPER(const ShortString& text) {
    ShortString r = text;
    for (std::size_t i = 0; i < r.len; ++i)
        if (r.text[i] >= 'a' && r.text[i] <= 'z') r.text[i] = static_cast<char>(r.text[i] - ('a' - 'A'));
    return r;
}

ShortString TRIMALL(const ShortString& text) {
    ShortString r;
    for (char c : text.view())
        if (c != ' ' && c != '\t') r.append(c);
    return r;
}

std::int32_t TAKE_INT(ShortString& text) {
    std::string_view s = text.view();
    std::size_t i = 0;
    // The sign counts only as the very first character: "- 12 x" gives -12 and leaves "x", while "
    // -5" gives 0 and leaves "-5".
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    i = SkipBlanks(s, i);
    std::uint32_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10u + static_cast<std::uint32_t>(s[i] - '0');
    i = SkipBlanks(s, i);
    text = ShortString(s.substr(i));
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

ShortString ISTR(std::int32_t value) {
    char buf[kNumberRoom];
    // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of
    // room.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ShortString(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::int32_t STRI(const ShortString& text) {
    std::string_view s = text.view();
    s.remove_prefix(SkipBlanks(s, 0));
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint32_t magnitude = 0;
    if (!s.empty() && s[0] == '$') {
        // Hex text skips the signed range test below, so "$FFFFFFFF" is accepted and comes out as
        // -1.
        if (!ParseUnsigned(s.substr(1), 16, magnitude)) return 0;
    } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        if (!ParseUnsigned(s.substr(2), 16, magnitude)) return 0;
    } else {
        // The negative limit is one larger: "-2147483648" is accepted, while "2147483648" gives 0.
        if (!ParseUnsigned(s, 10, magnitude)) return 0;
        // Decimal text must name a value of the signed range.
        if (magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) return 0;
    }
    return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

ShortString RJUSTIFY(const ShortString& text, std::int32_t width) {
    std::size_t w = Width(width);
    // Text already as wide as asked is returned whole, not cut; this test also keeps the
    // subtraction below from going under zero.
    if (text.len >= w) return text;
    return Blanks(w - text.len) + text;
}

ShortString LJUSTIFY(const ShortString& text, std::int32_t width) {
    std::size_t w = Width(width);
    if (text.len >= w) return text;
    return text + Blanks(w - text.len);
}

ShortString REAL_STR(double value, std::int32_t decimals) {
    const int d = decimals < 0 ? 0 : (decimals > 18 ? 18 : decimals);
    char buf[400];  // the widest double in fixed point fits
    int n = std::snprintf(buf, sizeof buf, "%.*f", d, value);
    if (n < 0) return ShortString();
    // snprintf returns the length the full text would need, so it is limited to what the buffer
    // holds before the cut to 20 characters.
    return Cut(std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1),
               kNumberRoom);
}

ShortString DIGITS(std::int32_t value, std::int32_t width) {
    const bool negative = value < 0;
    // Negating as unsigned also works for -2147483648, whose magnitude has no signed 32-bit form.
    const std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    char buf[kNumberRoom];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
    std::size_t digits = static_cast<std::size_t>(end - buf);
    std::size_t w = width > static_cast<std::int32_t>(kNumberRoom) ? kNumberRoom : Width(width);
    // For -7 at width 4 there is one digit and one sign, so two zeros give "-007". A number wider
    // than the width gets no zeros and is written whole.
    std::size_t zeros = w > digits + negative ? w - digits - negative : 0;
    ShortString r;
    if (negative) r.append('-');
    while (zeros-- > 0) r.append('0');
    r.append(std::string_view(buf, digits));
    return r;
}

std::int32_t WORD_INDEX(const ShortString& word, const ShortString& list) {
    ShortString rest = list;
    // PARSE consumes its text, so the search works on a copy and the caller's list stays intact.
    ShortString next;
    // Every PARSE of a non-empty text takes at least one character off it.
    for (std::int32_t index = 1; !rest.empty(); ++index) {
        PARSE(rest, ShortString::kMax, next);
        if (next == word) return index;
    }
    return 0;
}

}  // namespace strstuff
