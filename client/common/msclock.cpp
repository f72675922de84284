/*
 * Reads a wrapping millisecond tick and derives deadlines from it. Every reading goes through
 * MSECS, which asks the installed source or else adds a shared offset to the monotonic time, so a
 * test that changes either moves all deadline functions together.
 */
#include "client/common/msclock.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msclock {
namespace {

std::uint32_t Monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

// The offset from the environment, read once; a value that is not a plain
// decimal number is reported and ignored.
std::uint32_t StartOffset() {
    const char* text = std::getenv("QUENLO_CLOCK_START");
    if (text == nullptr || *text == '\0') return 0;
    if (std::strspn(text, "0123456789") != std::strlen(text)) {
        std::fprintf(stderr, "QUENLO_CLOCK_START is not a decimal millisecond count; ignored\n");
        return 0;
    }
    // Start 1000 at tick 5000 stores -4000 modulo 2^32, so the first reading is 1000 and then runs
    // on from there.
    return static_cast<std::uint32_t>(std::strtoull(text, nullptr, 10)) - Monotonic();
}

std::atomic<std::uint32_t>& Offset() {
    // Initialised on first use, once even with several threads; SET_MSECS then overwrites the
    // value.
    static std::atomic<std::uint32_t> offset{StartOffset()};
    return offset;
}

std::atomic<Source> g_source{nullptr};

}  // namespace

std::uint32_t MSECS() {
    // An installed source wins over the offset, so SET_MSECS shows no effect until the source is
    // removed.
    if (Source s = g_source.load(std::memory_order_acquire)) return s();
    return Monotonic() + Offset().load(std::memory_order_relaxed);
}

std::uint32_t FUTURE(std::uint32_t ms) { return MSECS() + ms; }

// Across the wrap, deadline 5 at tick 0xFFFFFFFB leaves 10.
std::int32_t TIME_LEFT(std::uint32_t deadline) { return static_cast<std::int32_t>(deadline - MSECS()); }

bool ELAPSED(std::uint32_t deadline) { return TIME_LEFT(deadline) <= 0; }

void SET_MSECS(std::uint32_t now) { Offset().store(now - Monotonic(), std::memory_order_relaxed); }

void SET_SOURCE(Source source) { g_source.store(source, std::memory_order_release); }

std::uint32_t SECS_TO_MS(std::int64_t seconds) {
    constexpr std::int64_t kLongest = 0x7FFFFFFF;
    if (seconds <= 0) return 0;
    // The limit is tested before multiplying, so the product cannot overflow: 2147483 s gives
    // 2147483000, 2147484 s gives 0x7FFFFFFF.
    return static_cast<std::uint32_t>(seconds > kLongest / 1000 ? kLongest : seconds * 1000);
}

std::uint32_t FUTURE_SECS(std::int32_t seconds) { return MSECS() + SECS_TO_MS(seconds); }

}  // namespace msclock
