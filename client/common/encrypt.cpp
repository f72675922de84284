/*
 * Shifts printable text by a seeded number sequence and back, and masks stored passwords. Each
 * shift restarts the one shared generator from the configured seed, so both directions meet the
 * same draws. The password mask uses neither seed nor generator.
 */
#include "client/common/encrypt.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "client/common/strstuff.h"
#include "winsock/configfolder.h"

namespace encrypt {

Generator& RANDOM() {
    static Generator generator;
    return generator;
}

std::uint32_t SCRAMBLE_SEED() {
    const std::string folder = wsock32::ConfigFolder();
    if (folder.empty()) return BUILTIN_SEED;
    std::ifstream file(folder + "/scramble-seed");
    if (!file) return BUILTIN_SEED;
    std::string line;
    std::getline(file, line);
    const ShortString trimmed = strstuff::TRIMALL(ShortString(line));
    std::string_view text = trimmed.view();
    int base = 10;
    // from_chars takes no prefix itself. A bare "0x" stays decimal, stops at the x and is refused
    // below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "the setting scramble-seed is not a 32-bit number; the built-in seed is used\n");
        return BUILTIN_SEED;
    }
    return value;
}

ShortString SHIFT_TEXT(const ShortString& text, int direction) {
    const std::uint32_t seed = SCRAMBLE_SEED();
    const int sign = direction > 0 ? 1 : -1;
    Generator& g = RANDOM();
    // Held from the reseeding to the last draw: a draw by another thread in between would shift
    // the rest of the text wrongly.
    std::lock_guard<std::mutex> hold(g.lock());
    g.reseed(seed);
    ShortString r = text;
    for (std::size_t i = 0; i < r.len; ++i) {
        const int c = static_cast<std::uint8_t>(r.text[i]);
        const int r96 = static_cast<int>(g.next(96));
        // Adding 96 lifts a negative remainder back into range. With a draw of 70, 'A' (offset 33)
        // goes to 103 % 96 = 7, and back from 7 - 70 = -63 to 33.
        r.text[i] = static_cast<char>(32 + (((c - 32 + sign * r96) % 96) + 96) % 96);
    }
    return r;
}

ShortString UNSCRAMBLE_TEXT(const ShortString& text) { return SHIFT_TEXT(text, -1); }

bool PRINTABLE(const ShortString& text) {
    for (std::size_t i = 0; i < text.len; ++i) {
        const auto c = static_cast<std::uint8_t>(text.text[i]);
        if (c < 32 || c > 127) return false;
    }
    return true;
}

std::optional<ShortString> SCRAMBLE_TEXT(const ShortString& text) {
    if (!PRINTABLE(text)) return std::nullopt;
    return SHIFT_TEXT(text, 1);
}

bool SCRAMBLE_TEXT2(ShortString& text) {
    if (!PRINTABLE(text)) return false;
    for (std::size_t i = 0; i < text.len; ++i) {
        const int c = static_cast<std::uint8_t>(text.text[i]);
        // 'A' has offset 33, and 33 ^ 21 = 52 gives 'T'; 52 ^ 21 is 33 again.
        text.text[i] = static_cast<char>(32 + ((((c - 32) ^ PASSWD_MASK) + 96) % 96));
    }
    return true;
}

std::optional<ShortString> SCRAMBLE_PASSWD(const ShortString& text) {
    ShortString copy = text;
    if (!SCRAMBLE_TEXT2(copy)) return std::nullopt;
    return copy;
}

std::optional<ShortString> UNSCRAMBLE_PASSWD(const ShortString& text) { return SCRAMBLE_PASSWD(text); }

}  // namespace encrypt
