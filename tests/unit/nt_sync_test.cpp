// Mutexes, events, broadcasts, cancellation and the millisecond clock.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/pool.h"
#include "platform/nt/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine is shared and noisy. Used only as an upper bound for
// things that should happen promptly, never as the expected duration.
constexpr auto kPatience = 20s;

// Polls pred until it holds or kPatience passes.
bool Eventually(const std::function<bool()>& pred) {
    const auto end = Clock::now() + kPatience;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test uses its own tags so that per-tag counters are its own.
constexpr std::uint32_t Tag(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

std::int64_t EventBlocks(std::uint32_t tag) { return nt::PoolOutstanding(nt::PoolKind::NonPaged, tag).blocks; }

// ---------------------------------------------------------------- Mutex

TEST(NtMutex, RecursiveAcquireNeedsAsManyReleases) {
    nt::Mutex m;
    EXPECT_FALSE(m.OwnedByCurrentThread());
    EXPECT_EQ(m.Depth(), 0);
    m.Acquire();
    m.Acquire();
    EXPECT_TRUE(m.OwnedByCurrentThread());
    EXPECT_EQ(m.Depth(), 2);

    std::atomic<bool> other_has_it{false};
    std::atomic<bool> other_saw_owner{true};
    std::thread other([&] {
        other_saw_owner = m.OwnedByCurrentThread();
        m.Acquire();
        other_has_it = true;
        m.Release();
    });

    m.Release();
    EXPECT_EQ(m.Depth(), 1);
    EXPECT_TRUE(m.OwnedByCurrentThread());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_has_it) << "one release of two let another thread in";
    m.Release();
    EXPECT_FALSE(m.OwnedByCurrentThread());
    EXPECT_TRUE(Eventually([&] { return other_has_it.load(); }));
    other.join();
    EXPECT_FALSE(other_saw_owner);
}

TEST(NtMutex, ReleaseAllLetsOthersInAndRestoreGivesTheDepthBack) {
    nt::Mutex m;
    m.Acquire();
    m.Acquire();

    std::atomic<bool> other_has_it{false};
    std::atomic<bool> other_may_leave{false};
    std::atomic<bool> other_left{false};
    std::thread other([&] {
        m.Acquire();
        other_has_it = true;
        while (!other_may_leave) std::this_thread::sleep_for(1ms);
        other_left = true;
        m.Release();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(other_has_it);

    EXPECT_EQ(m.ReleaseAll(), 2);
    EXPECT_FALSE(m.OwnedByCurrentThread());
    ASSERT_TRUE(Eventually([&] { return other_has_it.load(); }));

    // Restore waits for the other holder to leave.
    std::thread release_later([&] {
        std::this_thread::sleep_for(30ms);
        other_may_leave = true;
    });
    m.Restore(2);
    EXPECT_TRUE(other_left);
    EXPECT_TRUE(m.OwnedByCurrentThread());
    EXPECT_EQ(m.Depth(), 2);
    m.Release();
    EXPECT_TRUE(m.OwnedByCurrentThread());
    m.Release();
    EXPECT_FALSE(m.OwnedByCurrentThread());
    other.join();
    release_later.join();
}

TEST(NtMutex, ReleaseAllWithoutHoldingAndRestoreOfZero) {
    nt::Mutex m;
    EXPECT_EQ(m.ReleaseAll(), 0);
    m.Restore(0);
    EXPECT_FALSE(m.OwnedByCurrentThread());

    // Held by another thread: ReleaseAll here releases nothing of it.
    std::atomic<bool> held{false};
    std::atomic<bool> leave{false};
    std::thread other([&] {
        m.Acquire();
        held = true;
        while (!leave) std::this_thread::sleep_for(1ms);
        m.Release();
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    EXPECT_EQ(m.ReleaseAll(), 0);
    EXPECT_EQ(m.Depth(), 0);
    leave = true;
    other.join();

    // Restore while already holding adds to the depth.
    m.Acquire();
    m.Restore(2);
    EXPECT_EQ(m.Depth(), 3);
    EXPECT_EQ(m.ReleaseAll(), 3);
    EXPECT_FALSE(m.OwnedByCurrentThread());
}

TEST(NtMutex, ExcludesAcrossThreadsWithNesting) {
    nt::Mutex m;
    long counter = 0;  // plain on purpose: the mutex is what protects it
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                m.Acquire();
                m.Acquire();
                ++counter;
                if (i % 16 == 0) {
                    const int depth = m.ReleaseAll();
                    m.Restore(depth);
                }
                ++counter;
                m.Release();
                m.Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 2L * kThreads * kRounds);
}

// Many threads at several depths: every holder sees itself alone inside and
// its own depth; ReleaseAll hands the lock to others (who really get in
// while it is given up) and Restore gives back exactly the depth it had.
TEST(NtMutex, ContendedRecursionReleaseAllAndRestoreKeepDepthAndExclusion) {
    nt::Mutex m;
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    std::atomic<int> inside{0};
    std::atomic<long> entries{0};
    std::atomic<int> faults{0};
    std::atomic<long> others_in_the_gap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int depth = 1 + (i + t) % 3;
                for (int d = 0; d < depth; ++d) m.Acquire();
                if (inside.fetch_add(1) != 0) ++faults;
                if (m.Depth() != depth || !m.OwnedByCurrentThread()) ++faults;
                const long seen = entries.fetch_add(1);
                if (i % 8 == 0) {
                    inside.fetch_sub(1);
                    if (m.ReleaseAll() != depth) ++faults;
                    if (m.OwnedByCurrentThread() || m.Depth() != 0) ++faults;
                    std::this_thread::yield();
                    m.Restore(depth);
                    if (inside.fetch_add(1) != 0) ++faults;
                    if (m.Depth() != depth || !m.OwnedByCurrentThread()) ++faults;
                    if (entries.load() != seen + 1) ++others_in_the_gap;
                }
                inside.fetch_sub(1);
                for (int d = 0; d < depth; ++d) m.Release();
                if (m.OwnedByCurrentThread()) ++faults;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(entries, static_cast<long>(kThreads) * kRounds);
    EXPECT_FALSE(m.OwnedByCurrentThread());
    // Not a timing claim: over thousands of give-ups some other thread gets in.
    EXPECT_GT(others_in_the_gap, 0);
}

TEST(NtMutexDeathTest, ReleaseByNonOwnerAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            nt::Mutex m;
            m.Release();
        },
        "does not hold it");
    EXPECT_DEATH(
        {
            nt::Mutex m;
            std::thread([&] { m.Acquire(); }).join();
            m.Release();
        },
        "does not hold it");
}

// ---------------------------------------------------------------- Event

TEST(NtEvent, CreateCountsPoolAndLastDereferenceFrees) {
    constexpr std::uint32_t tag = Tag('E', 'v', 'C', '1');
    nt::Event* e = nt::CreateEvent(tag);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(EventBlocks(tag), 1);
    EXPECT_EQ(nt::EventReferences(e), 1);
    nt::ReferenceEvent(e);
    EXPECT_EQ(nt::EventReferences(e), 2);
    nt::DereferenceEvent(e);
    EXPECT_EQ(EventBlocks(tag), 1);
    nt::DereferenceEvent(e);
    EXPECT_EQ(EventBlocks(tag), 0);
    EXPECT_EQ(nt::PoolOutstanding(nt::PoolKind::Paged, tag).blocks, 0);
}

TEST(NtEvent, CreateFailsWhenPoolRefuses) {
    constexpr std::uint32_t tag = Tag('E', 'v', 'F', '1');
    nt::PoolFailAfter(0, 1);
    EXPECT_EQ(nt::CreateEvent(tag), nullptr);
    nt::PoolFailNone();
    EXPECT_EQ(EventBlocks(tag), 0);
    nt::Event* e = nt::CreateEvent(tag);
    ASSERT_NE(e, nullptr);
    nt::DereferenceEvent(e);
}

TEST(NtEvent, NilEventDoesNothing) {
    nt::SetEvent(nullptr);
    nt::ResetEvent(nullptr);
    nt::ReferenceEvent(nullptr);
    nt::DereferenceEvent(nullptr);
    EXPECT_EQ(nt::EventReferences(nullptr), 0);
    const auto start = Clock::now();
    EXPECT_FALSE(nt::WaitEvent(nullptr, std::nullopt));
    EXPECT_FALSE(nt::WaitEvent(nullptr, 10'000ms));
    EXPECT_LT(Clock::now() - start, kPatience);
}

TEST(NtEvent, TimedWaitsOnOneThread) {
    struct Case {
        const char* name;
        bool set_before;
        std::chrono::milliseconds timeout;
        bool expect;
    };
    const Case cases[] = {
        {"0 ms on clear", false, 0ms, false},
        {"0 ms on set", true, 0ms, true},
        {"negative on set", true, -5ms, true},
        {"negative on clear", false, -5ms, false},
        {"60 ms on clear", false, 60ms, false},
        {"60 ms on set", true, 60ms, true},
    };
    nt::Event* e = nt::CreateEvent(Tag('E', 'v', 'T', '1'));
    ASSERT_NE(e, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nt::ResetEvent(e);
        if (c.set_before) nt::SetEvent(e);
        const auto start = Clock::now();
        EXPECT_EQ(nt::WaitEvent(e, c.timeout), c.expect);
        const auto took = Clock::now() - start;
        EXPECT_LT(took, kPatience);
        if (!c.expect && c.timeout > 0ms) {
            EXPECT_GE(took, c.timeout - 5ms) << "timed out early";
        }
        // Auto-reset: whatever happened, the event is clear now.
        EXPECT_FALSE(nt::WaitEvent(e, 0ms));
    }
    nt::DereferenceEvent(e);
}

TEST(NtEvent, SetStaysUntilAWaitOrResetClearsIt) {
    nt::Event* e = nt::CreateEvent(Tag('E', 'v', 'S', '1'));
    ASSERT_NE(e, nullptr);
    nt::SetEvent(e);
    nt::SetEvent(e);  // not counted: still one wake-up
    EXPECT_TRUE(nt::WaitEvent(e, std::nullopt));
    EXPECT_FALSE(nt::WaitEvent(e, 0ms));

    nt::SetEvent(e);
    nt::ResetEvent(e);
    EXPECT_FALSE(nt::WaitEvent(e, 0ms));
    nt::DereferenceEvent(e);
}

TEST(NtEvent, SetWakesAWaiterOnAnotherThread) {
    nt::Event* e = nt::CreateEvent(Tag('E', 'v', 'W', '1'));
    ASSERT_NE(e, nullptr);
    for (const std::optional<std::chrono::milliseconds> timeout :
         {std::optional<std::chrono::milliseconds>{}, std::optional<std::chrono::milliseconds>{60'000ms}}) {
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = nt::WaitEvent(e, timeout) ? 1 : 0; });
        EXPECT_TRUE(Eventually([&] { return nt::EventReferences(e) == 2; }));  // inside its wait
        nt::SetEvent(e);
        waiter.join();
        EXPECT_EQ(result, 1);
        EXPECT_FALSE(nt::WaitEvent(e, 0ms));
    }
    nt::DereferenceEvent(e);
}

TEST(NtEvent, OneSetReleasesExactlyOneOfTwoWaiters) {
    nt::Event* e = nt::CreateEvent(Tag('E', 'v', '2', '1'));
    ASSERT_NE(e, nullptr);
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (nt::WaitEvent(e, std::nullopt)) ++woken;
    };
    std::thread a(wait);
    std::thread b(wait);
    EXPECT_TRUE(Eventually([&] { return nt::EventReferences(e) == 3; }));

    nt::SetEvent(e);
    EXPECT_TRUE(Eventually([&] { return woken.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken, 1) << "one set released both waiters";
    EXPECT_EQ(nt::EventReferences(e), 2) << "the other waiter should still be inside";

    nt::SetEvent(e);
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(nt::WaitEvent(e, 0ms));
    nt::DereferenceEvent(e);
}

// Waiters in short timed waits that keep timing out, racing sets: each set
// is taken exactly once, by one of them, and none is lost to a waiter that
// timed out at the same moment.
TEST(NtEvent, TimedWaitersRacingSetsTakeEachSetOnce) {
    nt::Event* e = nt::CreateEvent(Tag('E', 'v', 'R', '1'));
    ASSERT_NE(e, nullptr);
    constexpr int kSets = 400;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w) {
        waiters.emplace_back([&, w] {
            const auto timeout = std::chrono::milliseconds(w % 2);  // 0 ms (a look) and 1 ms
            while (!stop.load())
                if (nt::WaitEvent(e, timeout)) ++taken;
        });
    }
    bool all = true;
    for (int i = 0; i < kSets && all; ++i) {
        nt::SetEvent(e);
        all = Eventually([&] { return taken.load() >= i + 1; });
        EXPECT_EQ(taken.load(), i + 1) << "set " << i;
    }
    stop = true;
    for (auto& w : waiters) w.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(taken, kSets);
    EXPECT_FALSE(nt::WaitEvent(e, 0ms));
    nt::DereferenceEvent(e);
}

// The creator destroys the event (set, then its dereference) while a thread
// waits: the waiter is released and its reference keeps the block alive until
// it has left the wait.
TEST(NtEvent, DestroyWhileWaitedReleasesTheWaiterBeforeTheBlockGoes) {
    constexpr std::uint32_t tag = Tag('E', 'v', 'D', '1');
    // Repeated to give sanitizers a chance at the moment of waking up.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        nt::Event* e = nt::CreateEvent(tag);
        ASSERT_NE(e, nullptr);
        std::atomic<bool> released{false};
        std::thread waiter([&] { released = nt::WaitEvent(e, std::nullopt); });
        if (!Eventually([&] { return nt::EventReferences(e) == 2; })) {
            ADD_FAILURE() << "the waiter took no reference";
            nt::SetEvent(e);
            waiter.join();
            nt::DereferenceEvent(e);
            return;
        }
        nt::SetEvent(e);
        nt::DereferenceEvent(e);
        waiter.join();
        EXPECT_TRUE(released);
        EXPECT_EQ(EventBlocks(tag), 0);
    }

    // The creator lets go first: the block stays while the waiter is inside.
    nt::Event* e = nt::CreateEvent(tag);
    ASSERT_NE(e, nullptr);
    std::atomic<bool> released{false};
    std::thread waiter([&] { released = nt::WaitEvent(e, std::nullopt); });
    if (!Eventually([&] { return nt::EventReferences(e) == 2; })) {
        ADD_FAILURE() << "the waiter took no reference";
        nt::SetEvent(e);
        waiter.join();
        nt::DereferenceEvent(e);
        return;
    }
    nt::DereferenceEvent(e);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(EventBlocks(tag), 1);
    EXPECT_FALSE(released);
    nt::SetEvent(e);  // alive through the waiter's reference, which cannot leave before this
    waiter.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(EventBlocks(tag), 0);
}

// ---------------------------------------------------------------- Broadcast

TEST(NtBroadcast, SignalBeforeTheWaitIsNotLost) {
    nt::Broadcast b;
    const std::uint64_t seen = b.Generation();
    EXPECT_FALSE(b.WaitChange(seen, 0ms));
    b.Signal();
    EXPECT_NE(b.Generation(), seen);
    const auto start = Clock::now();
    EXPECT_TRUE(b.WaitChange(seen, 0ms));
    EXPECT_TRUE(b.WaitChange(seen, 60'000ms));
    EXPECT_TRUE(b.WaitChange(seen, std::nullopt));
    EXPECT_LT(Clock::now() - start, kPatience);
}

TEST(NtBroadcast, TimesOutWhenNothingChanges) {
    nt::Broadcast b;
    const auto start = Clock::now();
    EXPECT_FALSE(b.WaitChange(b.Generation(), 60ms));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 55ms);
    EXPECT_LT(took, kPatience);
}

TEST(NtBroadcast, SignalWakesEverySleeper) {
    nt::Broadcast b;
    constexpr int kSleepers = 4;
    const std::uint64_t seen = b.Generation();
    std::atomic<int> woken{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([&] {
            if (b.WaitChange(seen, std::nullopt)) ++woken;
        });
    std::this_thread::sleep_for(30ms);  // most of them asleep by now; the result does not depend on it
    EXPECT_EQ(woken, 0);
    b.Signal();
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(woken, kSleepers);
}

// ---------------------------------------------------------------- Cancellation

// Runs body on a thread that carries token.
template <class Body>
std::thread WithToken(nt::CancelToken& token, Body body) {
    return std::thread([&token, body] {
        nt::SetCurrentCancelToken(&token);
        body();
        nt::SetCurrentCancelToken(nullptr);
    });
}

TEST(NtCancel, TokenIsPerThread) {
    EXPECT_EQ(nt::CurrentCancelToken(), nullptr);
    EXPECT_FALSE(nt::CurrentThreadCancelled());
    nt::CancelToken token;
    nt::SetCurrentCancelToken(&token);
    EXPECT_EQ(nt::CurrentCancelToken(), &token);
    nt::CancelToken* seen_elsewhere = &token;
    std::thread([&] { seen_elsewhere = nt::CurrentCancelToken(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_FALSE(nt::CurrentThreadCancelled());
    token.Cancel();
    EXPECT_TRUE(token.Cancelled());
    EXPECT_TRUE(nt::CurrentThreadCancelled());
    nt::SetCurrentCancelToken(nullptr);
    EXPECT_FALSE(nt::CurrentThreadCancelled());
}

TEST(NtCancel, CancelEndsAnEventWaitInProgressWithoutConsumingTheEvent) {
    for (const std::optional<std::chrono::milliseconds> timeout :
         {std::optional<std::chrono::milliseconds>{}, std::optional<std::chrono::milliseconds>{600'000ms}}) {
        nt::Event* e = nt::CreateEvent(Tag('C', 'n', 'E', '1'));
        ASSERT_NE(e, nullptr);
        nt::CancelToken token;
        std::atomic<int> result{-1};
        std::thread waiter = WithToken(token, [&] { result = nt::WaitEvent(e, timeout) ? 1 : 0; });
        EXPECT_TRUE(Eventually([&] { return nt::EventReferences(e) == 2; }));
        token.Cancel();
        // Should the cancel be lost, unstick the waiter so the test fails instead of hanging.
        const bool ended = Eventually([&] { return result.load() != -1; });
        if (!ended) nt::SetEvent(e);
        waiter.join();
        EXPECT_TRUE(ended) << "the cancel did not end the wait";
        EXPECT_EQ(result, 0);

        // A set that meets a cancelled waiter stays for the next one.
        nt::CancelToken token2;
        token2.Cancel();
        nt::SetEvent(e);
        WithToken(token2, [&] { result = nt::WaitEvent(e, std::nullopt) ? 1 : 0; }).join();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(nt::WaitEvent(e, 0ms));
        nt::DereferenceEvent(e);
    }
}

TEST(NtCancel, CancelEndsABroadcastWaitInProgress) {
    nt::Broadcast b;
    nt::CancelToken token;
    std::atomic<int> result{-1};
    const std::uint64_t seen = b.Generation();
    std::thread waiter = WithToken(token, [&] { result = b.WaitChange(seen, std::nullopt) ? 1 : 0; });
    std::this_thread::sleep_for(30ms);  // most likely asleep; false either way
    token.Cancel();
    const bool ended = Eventually([&] { return result.load() != -1; });
    if (!ended) b.Signal();
    waiter.join();
    EXPECT_TRUE(ended) << "the cancel did not end the wait";
    EXPECT_EQ(result, 0);
}

TEST(NtCancel, WaitsAfterTheCancelEndAtOnce) {
    nt::Event* e = nt::CreateEvent(Tag('C', 'n', 'A', '1'));
    ASSERT_NE(e, nullptr);
    nt::Broadcast b;
    b.Signal();
    nt::CancelToken token;
    token.Cancel();
    std::vector<int> results;
    const auto start = Clock::now();
    WithToken(token, [&] {
        results.push_back(nt::WaitEvent(e, std::nullopt));
        results.push_back(nt::WaitEvent(e, 600'000ms));
        results.push_back(b.WaitChange(b.Generation(), std::nullopt));
        results.push_back(b.WaitChange(0, std::nullopt));  // changed, but cancelled
        nt::SetEvent(e);
        results.push_back(nt::WaitEvent(e, 0ms));
    }).join();
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(nt::WaitEvent(e, 0ms)) << "a cancelled wait consumed the event";
    nt::DereferenceEvent(e);
}

TEST(NtCancel, ManyCancelsRacingWaits) {
    // A cancel at any moment of a wait must end it: no lost wake-up.
    nt::Event* e = nt::CreateEvent(Tag('C', 'n', 'R', '1'));
    ASSERT_NE(e, nullptr);
    nt::Broadcast b;
    for (int round = 0; round < 100; ++round) {
        nt::CancelToken token;
        std::atomic<int> ended{0};
        std::atomic<bool> left{false};
        std::thread waiter = WithToken(token, [&] {
            if (!nt::WaitEvent(e, std::nullopt)) ++ended;
            if (!b.WaitChange(b.Generation(), std::nullopt)) ++ended;
            left = true;
        });
        if (round % 2 == 0) std::this_thread::yield();
        token.Cancel();
        const bool prompt = Eventually([&] { return left.load(); });
        if (!prompt) {
            nt::SetEvent(e);
            b.Signal();
        }
        waiter.join();
        EXPECT_EQ(ended, 2);
        ASSERT_TRUE(prompt) << "a cancel was lost in round " << round;
    }
    nt::DereferenceEvent(e);
}

// ---------------------------------------------------------------- Clock

std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

constexpr std::uint64_t kSlackMs = 20'000;  // generous: the machine may stall

TEST(NtClock, SetJustBelowTheWrapThenWraps) {
    constexpr std::uint64_t kNearWrap = (1ULL << 32) - 64;
    nt::SetSystemTimeMs(kNearWrap);
    const std::uint64_t t0 = nt::SystemTimeMs();
    EXPECT_GE(t0, kNearWrap);
    EXPECT_LT(t0 - kNearWrap, kSlackMs);

    // Real time carries it over the wrap of the low 32 bits.
    ASSERT_TRUE(Eventually([] { return static_cast<std::uint32_t>(nt::SystemTimeMs()) < (1U << 31); }));
    const std::uint64_t t1 = nt::SystemTimeMs();
    EXPECT_GE(t1, 1ULL << 32);
    EXPECT_LT(static_cast<std::uint32_t>(t1), kSlackMs);
    // Signed difference across the wrap still reads as time gone by.
    EXPECT_GT(static_cast<std::int32_t>(static_cast<std::uint32_t>(t1) - static_cast<std::uint32_t>(t0)), 0);
}

TEST(NtClock, AdvanceMovesForwardAndBack) {
    struct Case {
        std::int64_t delta;
    };
    const Case cases[] = {{100}, {-1000}, {0}, {1LL << 33}, {-(1LL << 33)}};
    constexpr std::uint64_t kBase = 1'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        nt::SetSystemTimeMs(kBase);
        nt::AdvanceSystemTimeMs(c.delta);
        const std::uint64_t want = kBase + static_cast<std::uint64_t>(c.delta);
        const std::uint64_t got = nt::SystemTimeMs();
        EXPECT_LT(got - want, kSlackMs);  // modulo 2^64: got is want or a little later
    }
    // Set then advance across the wrap: 2^32 - 64 + 100 reads 36 in 32 bits.
    nt::SetSystemTimeMs((1ULL << 32) - 64);
    nt::AdvanceSystemTimeMs(100);
    const std::uint32_t low = static_cast<std::uint32_t>(nt::SystemTimeMs());
    EXPECT_GE(low, 36U);
    EXPECT_LT(low, 36U + kSlackMs);
}

TEST(NtClock, RunsWithTheMonotonicClock) {
    nt::SetSystemTimeMs(5'000);
    const std::uint64_t a = nt::SystemTimeMs();
    std::this_thread::sleep_for(30ms);
    const std::uint64_t b = nt::SystemTimeMs();
    EXPECT_GE(b - a, 25U);
    EXPECT_LT(b - a, kSlackMs);
}

// The start value is read from the environment once, at first use: each case
// runs in a fresh process (a threadsafe death test re-executes the binary).
TEST(NtClockDeathTest, StartFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        std::uint64_t want;  // 0: the monotonic clock itself
    };
    const Case cases[] = {
        {"4294967000", 4294967000ULL},
        {"123", 123},
        {"12x", 0},
        {"-5", 0},
        {"", 0},
        {"99999999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(setenv("QUENLO_CLOCK_START", c.value, 1), 0);
        EXPECT_EXIT(
            {
                const std::uint64_t want = c.want != 0 ? c.want : MonotonicMs();
                const std::uint64_t got = nt::SystemTimeMs();
                std::exit(got - want < kSlackMs ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
        unsetenv("QUENLO_CLOCK_START");
    }
}

}  // namespace
