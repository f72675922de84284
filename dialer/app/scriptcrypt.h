// The scrambling directions of the values that `save` stores and `load`
// reads back, over the scramblers of client/common/encrypt.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace script32 {

// Nothing for a text with characters outside 32..127, which the scramblers
// could not give back.
std::optional<std::string> ScrambleText(std::string_view text);  // undone by UnscrambleText
std::string UnscrambleText(std::string_view text);
std::optional<std::string> ScramblePasswd(std::string_view text);  // its own inverse
std::string UnscramblePasswd(std::string_view text);

}  // namespace script32
