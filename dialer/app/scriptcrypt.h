// The scrambling directions of the values that `save` stores: the stored
// texts read back with the descramblers of `load`.
#pragma once

#include <string>
#include <string_view>

namespace script32 {

std::string ScrambleText(std::string_view text);     // undone by encrypt::UNSCRAMBLE_TEXT
std::string UnscrambleText(std::string_view text);
// One transform for both directions: every character of 32..127 keeps its
// place and comes back when applied twice.
std::string ScramblePasswd(std::string_view text);
std::string UnscramblePasswd(std::string_view text);

}  // namespace script32
