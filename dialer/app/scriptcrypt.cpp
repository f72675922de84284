#include "dialer/app/scriptcrypt.h"

#include "client/common/encrypt.h"

namespace script32 {

namespace {
// Below 32, so an offset from 32 stays below 96 and the transform undoes itself.
constexpr unsigned kPasswdMask = 0x15;
}  // namespace

std::string ScrambleText(std::string_view text) { return encrypt::SHIFT_TEXT(ShortString(text), 1).str(); }
std::string UnscrambleText(std::string_view text) { return encrypt::UNSCRAMBLE_TEXT(ShortString(text)).str(); }

std::string ScramblePasswd(std::string_view text) {
    std::string out(text.substr(0, ShortString::kMax));
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u > 127) continue;
        c = static_cast<char>(32 + ((((u - 32u) ^ kPasswdMask) + 96u) % 96u));
    }
    return out;
}
std::string UnscramblePasswd(std::string_view text) { return ScramblePasswd(text); }

}  // namespace script32
