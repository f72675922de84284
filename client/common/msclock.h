// The client programs' millisecond clock (the module `clock`; the C library's
// clock() owns that name at global scope). Values are u32 and wrap after 2^32
// ms; deadlines are compared by signed 32-bit difference, so they hold across
// the wrap for intervals below 2^31 ms.
//
// The tick runs from the monotonic clock. QUENLO_CLOCK_START (decimal ms, as
// for the daemon) starts it elsewhere, and tests may set it or replace the
// source outright, so they can run just below the wrap.
#pragma once

#include <cstdint>

namespace msclock {

std::uint32_t MSECS();
std::uint32_t FUTURE(std::uint32_t ms);             // MSECS + ms
std::int32_t TIME_LEFT(std::uint32_t deadline);     // deadline - MSECS, signed
bool ELAPSED(std::uint32_t deadline);               // TIME_LEFT <= 0

// A time-out in seconds as milliseconds a deadline can hold: negative ones
// are 0, and 2^31 ms or more the longest that still compares as ahead.
std::uint32_t SECS_TO_MS(std::int64_t seconds);
std::uint32_t FUTURE_SECS(std::int32_t seconds);  // MSECS + SECS_TO_MS(seconds)

// Test seams. SET_MSECS makes the monotonic tick read `now` at this moment;
// SET_SOURCE replaces the tick by a function (nullptr restores it).
using Source = std::uint32_t (*)();
void SET_MSECS(std::uint32_t now);
void SET_SOURCE(Source source);

}  // namespace msclock
