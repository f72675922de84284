#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(ClockTest, SecondTimeoutsAreClampedToWhatADeadlineHolds) {
    msclock::SET_SOURCE(FakeTick);
    g_now = 0xFFFFFF00u;
    struct Case {
        std::int64_t seconds;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {0, 0},
        {-1, 0},
        {-2147483647LL - 1, 0},
        {60, 60000},
        {2147483, 2147483000u},
        {2147484, 0x7FFFFFFFu},  // 2^31 ms or more: the longest that compares
        {0x7FFFFFFF, 0x7FFFFFFFu},
        {60LL * 40000000, 0x7FFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(msclock::SECS_TO_MS(c.seconds), c.ms) << c.seconds;
        if (c.seconds >= INT32_MIN && c.seconds <= INT32_MAX) {
            const std::uint32_t deadline = msclock::FUTURE_SECS(static_cast<std::int32_t>(c.seconds));
            EXPECT_EQ(deadline, g_now + c.ms) << c.seconds;
            EXPECT_EQ(msclock::ELAPSED(deadline), c.ms == 0) << c.seconds;
        }
    }
}

// The real tick started just below the wrap runs through it.
TEST_F(ClockTest, MonotonicTickStartedBelowTheWrap) {
    msclock::SET_MSECS(0xFFFFFFF0u);
    const std::int32_t since = static_cast<std::int32_t>(msclock::MSECS() - 0xFFFFFFF0u);
    EXPECT_TRUE(since >= 0 && since < 1000) << since;  // a slow machine may pass some ms meanwhile
    const std::uint32_t deadline = msclock::FUTURE(40);
    EXPECT_LE(msclock::TIME_LEFT(deadline), 40);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!msclock::ELAPSED(deadline) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(msclock::ELAPSED(deadline));
    EXPECT_LT(msclock::MSECS(), 0x80000000u) << "the tick wrapped";
    EXPECT_LE(msclock::TIME_LEFT(deadline), 0);
}

// QUENLO_CLOCK_START is read at the first use of the clock, so the check runs
// in a fresh copy of this program: the test starts itself with the variable
// set, and in that copy it looks at the clock.
TEST(ClockStart, TakenFromTheEnvironment) {
    constexpr std::uint32_t kStart = 4294967290u;  // 6 ms before the wrap
    if (std::getenv("QUENLO_CLOCK_START") != nullptr) {
        const std::int32_t since = static_cast<std::int32_t>(msclock::MSECS() - kStart);
        EXPECT_TRUE(since >= 0 && since < 5000) << since;
        return;
    }
    std::string start = "QUENLO_CLOCK_START=" + std::to_string(kStart);
    std::string filter = "--gtest_filter=ClockStart.TakenFromTheEnvironment";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    char* envp[] = {start.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the copy did not end within 30 s";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy failed, status " << status;
}

}  // namespace
