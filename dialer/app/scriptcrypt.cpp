#include "dialer/app/scriptcrypt.h"

#include "client/common/encrypt.h"

namespace script32 {

std::optional<std::string> ScrambleText(std::string_view text) {
    auto out = encrypt::SCRAMBLE_TEXT(ShortString(text));
    if (!out) return std::nullopt;
    return out->str();
}
std::string UnscrambleText(std::string_view text) { return encrypt::UNSCRAMBLE_TEXT(ShortString(text)).str(); }

std::optional<std::string> ScramblePasswd(std::string_view text) {
    auto out = encrypt::SCRAMBLE_PASSWD(ShortString(text));
    if (!out) return std::nullopt;
    return out->str();
}
std::string UnscramblePasswd(std::string_view text) {
    // A stored text of other characters was never written by save: keep it.
    auto out = encrypt::UNSCRAMBLE_PASSWD(ShortString(text));
    return out ? out->str() : std::string(text);
}

}  // namespace script32
