// The link layer's trace: which of the dialer's trace bits are set, and where
// its lines go (the dial engine points the sink at the stack's trace).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace LINK_TRACE {

constexpr std::uint16_t TRACE_COMMS = 0x1000;
constexpr std::uint16_t TRACE_COMMS_DETAIL = 0x2000;
constexpr std::uint16_t TRACE_PPP = 0x4000;

// The dialer's copy of the TRACE word.
extern std::atomic<std::uint16_t> WORD;
inline bool TRACING(std::uint16_t bits) { return (WORD.load(std::memory_order_relaxed) & bits) != 0; }

// One whole line; without a sink it goes nowhere.
using Sink = void (*)(std::string_view line);
void SET_SINK(Sink sink);
void LINE(std::string_view line);

// A frame dump: lines of 20 bytes, each the head, " ", the offset in four
// hex digits, ":" and then "XX " per byte; bytes from masked_from on show
// as "**".
void DUMP(std::string_view head, const std::uint8_t* bytes, std::int32_t length, std::int32_t masked_from);

}  // namespace LINK_TRACE
