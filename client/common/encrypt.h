// Stored-text scrambling of the client programs: printable text (32..127)
// shifted, character by character, by a sequence from a seeded generator.
// It keeps values out of plain sight in script files; it is no encryption.
//
// The seed is the setting "scramble-seed": the file $QUENLO_HOME/scramble-seed
// holding one u32 (decimal, or hex behind "0x"); without it the built-in
// seed is used. Texts scrambled with one seed read back only with the same.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "driver/services/shortstring.h"

namespace encrypt {

inline constexpr std::uint32_t BUILTIN_SEED = 0x51E7C0DEu;
// The generator: state := state * RANDOM_MULTIPLIER + 1 (mod 2^32) before
// each draw; a draw below `range` is the upper half of state * range.
inline constexpr std::uint32_t RANDOM_MULTIPLIER = 134775813u;

// The program's one generator. Whoever draws a sequence that must not be
// interleaved with another holds lock() meanwhile.
class Generator {
public:
    void reseed(std::uint32_t seed) { state_ = seed; }
    std::uint32_t next(std::uint32_t range) {
        state_ = state_ * RANDOM_MULTIPLIER + 1u;
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(state_) * range) >> 32);
    }
    std::uint32_t state() const { return state_; }
    std::mutex& lock() { return lock_; }

private:
    std::uint32_t state_ = 0;
    std::mutex lock_;
};
Generator& RANDOM();

// The setting "scramble-seed", or BUILTIN_SEED when it is absent or not a
// number (reported on stderr, without its value).
std::uint32_t SCRAMBLE_SEED();

// Reseeds RANDOM() with SCRAMBLE_SEED(), then moves the i-th character by the
// i-th draw below 96, forward (direction > 0) or back, within 32..127. The
// length stays; the generator is left after the last draw. Scrambling and
// unscrambling are its two directions.
ShortString SHIFT_TEXT(const ShortString& text, int direction);
// Undoes the scrambler: SHIFT_TEXT back.
ShortString UNSCRAMBLE_TEXT(const ShortString& text);

// The scramblers of stored passwords. Both map text of the characters
// 32..127 onto such text and refuse (nothing, or false) any other text, which
// they could not give back.
bool PRINTABLE(const ShortString& text);
// SHIFT_TEXT forward: what UNSCRAMBLE_TEXT reads back.
std::optional<ShortString> SCRAMBLE_TEXT(const ShortString& text);
// In place, each character's offset from 32 exclusive-or'ed with a mask below
// 32, so that it stays in range and a second pass restores it.
inline constexpr std::uint8_t PASSWD_MASK = 0x15;
bool SCRAMBLE_TEXT2(ShortString& text);
std::optional<ShortString> SCRAMBLE_PASSWD(const ShortString& text);
std::optional<ShortString> UNSCRAMBLE_PASSWD(const ShortString& text);

}  // namespace encrypt
