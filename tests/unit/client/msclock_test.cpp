#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "client/common/msclock.h"

namespace {

std::uint32_t g_now = 0;
std::uint32_t FakeTick() { return g_now; }

class ClockTest : public ::testing::Test {
protected:
    void TearDown() override {
        msclock::SET_SOURCE(nullptr);
        msclock::SET_MSECS(0);
    }
};

TEST_F(ClockTest, DeadlinesHoldAcrossTheWrap) {
    msclock::SET_SOURCE(FakeTick);
    struct Case {
        std::uint32_t set_at, ms, now;
        std::int32_t left;
    };
    const Case cases[] = {
        {0xFFFFFFF6u, 10, 0xFFFFFFF6u, 10},   // set 10 ms before the wrap
        {0xFFFFFFF6u, 10, 0xFFFFFFFFu, 1},
        {0xFFFFFFF6u, 10, 0x00000000u, 0},    // due exactly at the wrap
        {0xFFFFFFF6u, 10, 0x00000005u, -5},   // and passed after it
        {0xFFFFFFF0u, 0x7FFFFFFFu, 0x7FFFFFEEu, 1},  // the longest interval that works
        {0x00000010u, 20, 0xFFFFFFF0u, 52},   // a deadline behind the wrap, seen from before it
    };
    for (const Case& c : cases) {
        g_now = c.set_at;
        const std::uint32_t deadline = msclock::FUTURE(c.ms);
        EXPECT_EQ(deadline, c.set_at + c.ms);
        g_now = c.now;
        EXPECT_EQ(msclock::MSECS(), c.now);
        EXPECT_EQ(msclock::TIME_LEFT(deadline), c.left) << c.set_at << "+" << c.ms << " at " << c.now;
        EXPECT_EQ(msclock::ELAPSED(deadline), c.left <= 0) << c.set_at << "+" << c.ms << " at " << c.now;
    }
}

// The real tick started just below the wrap runs through it.
TEST_F(ClockTest, MonotonicTickStartedBelowTheWrap) {
    msclock::SET_MSECS(0xFFFFFFF0u);
    const std::uint32_t start = msclock::MSECS();
    EXPECT_GE(start, 0xFFFFFFF0u - 1000u);  // allow for a slow machine between the two calls
    const std::uint32_t deadline = msclock::FUTURE(40);
    EXPECT_FALSE(msclock::ELAPSED(deadline));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!msclock::ELAPSED(deadline) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(msclock::ELAPSED(deadline));
    EXPECT_LT(msclock::MSECS(), 0x80000000u) << "the tick wrapped";
    EXPECT_LE(msclock::TIME_LEFT(deadline), 0);
}

}  // namespace
