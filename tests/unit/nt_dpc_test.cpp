// The DPC queue and system threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/dpc.h"
#include "platform/nt/sync.h"
#include "platform/nt/thread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = 20s;

// Records which DPCs ran, in order, and where.
struct Log {
    std::mutex m;
    std::string order;
    std::vector<std::uint32_t> threads;
    std::vector<void*> args;

    void Add(char name, void* arg1, void* arg2) {
        std::lock_guard<std::mutex> lk(m);
        order += name;
        threads.push_back(nt::CurrentThreadId());
        args.push_back(arg1);
        args.push_back(arg2);
    }
    std::string Order() {
        std::lock_guard<std::mutex> lk(m);
        return order;
    }
};

struct Named {
    Log* log;
    char name;
};

void Record(nt::Dpc*, void* context, void* arg1, void* arg2) {
    auto* n = static_cast<Named*>(context);
    n->log->Add(n->name, arg1, arg2);
}

// Holds the DPC thread inside a routine until released, so that tests can
// line up the queue behind it.
class Blocker {
public:
    Blocker() : started_(nt::CreateEvent(0x6B6C4254)), release_(nt::CreateEvent(0x6B6C4254)) {
        dpc_.Initialize(&Blocker::Run, this);
    }
    ~Blocker() {
        // Never leave the DPC thread stuck, even when a test bailed out early.
        Let();
        nt::FlushDpcs();
        nt::DereferenceEvent(started_);
        nt::DereferenceEvent(release_);
    }
    Blocker(const Blocker&) = delete;
    Blocker& operator=(const Blocker&) = delete;

    // Returns once the DPC thread is inside the blocking routine.
    bool Hold() {
        if (!started_ || !release_ || !dpc_.Insert()) return false;
        return nt::WaitEvent(started_, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    }
    void Let() { nt::SetEvent(release_); }

private:
    static void Run(nt::Dpc*, void* context, void*, void*) {
        auto* self = static_cast<Blocker*>(context);
        nt::SetEvent(self->started_);
        nt::WaitEvent(self->release_, std::nullopt);
    }
    nt::Event* started_;
    nt::Event* release_;
    nt::Dpc dpc_;
};

TEST(NtDpc, RunsOnAnotherThreadWithItsArguments) {
    Log log;
    Named a{&log, 'a'};
    nt::Dpc dpc;
    dpc.Initialize(&Record, &a);
    int x = 0, y = 0;
    ASSERT_TRUE(dpc.Insert(&x, &y));
    nt::FlushDpcs();
    ASSERT_EQ(log.Order(), "a");
    EXPECT_NE(log.threads[0], nt::CurrentThreadId());
    EXPECT_EQ(log.args[0], &x);
    EXPECT_EQ(log.args[1], &y);

    // Once run it may be inserted again; the arguments are the new ones.
    ASSERT_TRUE(dpc.Insert());
    nt::FlushDpcs();
    ASSERT_EQ(log.Order(), "aa");
    EXPECT_EQ(log.threads[1], log.threads[0]) << "one DPC thread for the system";
    EXPECT_EQ(log.args[2], nullptr);
    EXPECT_EQ(log.args[3], nullptr);
}

// DPCs inserted while the thread lingers after a drain, and after it has
// gone to sleep, all run, once each and in insertion order.
TEST(NtDpc, InsertsDuringTheLingerAndAfterTheSleepAllRunInOrder) {
    Log log;
    Named named[3] = {{&log, 'a'}, {&log, 'b'}, {&log, 'c'}};
    nt::Dpc dpcs[3];
    for (int i = 0; i < 3; ++i) dpcs[i].Initialize(&Record, &named[i]);
    std::string expected;
    for (int round = 0; round < 300; ++round) {
        // Back to back: the later ones arrive while the thread runs.
        for (nt::Dpc& d : dpcs) ASSERT_TRUE(d.Insert());
        expected += "abc";
        // Run before the next round inserts them again, which then lands in
        // the linger after the drain, or, every third round, past it, when
        // the insert has to wake a sleeping thread.
        const auto end = Clock::now() + kPatience;
        while (log.Order().size() < expected.size() && Clock::now() < end) std::this_thread::yield();
        ASSERT_EQ(log.Order(), expected) << "round " << round;
        if (round % 3 == 0) std::this_thread::sleep_for(2ms);
    }
}

TEST(NtDpc, InsertOfAQueuedDpcDoesNothing) {
    Log log;
    Named a{&log, 'a'};
    nt::Dpc dpc;
    dpc.Initialize(&Record, &a);
    int first = 1, second = 2;
    Blocker blocker;
    ASSERT_TRUE(blocker.Hold());
    EXPECT_TRUE(dpc.Insert(&first));
    EXPECT_FALSE(dpc.Insert(&second));
    blocker.Let();
    nt::FlushDpcs();
    EXPECT_EQ(log.Order(), "a");
    EXPECT_EQ(log.args[0], &first) << "the second insert changed the queued DPC";
}

TEST(NtDpc, RemoveBeforeItRunsPreventsIt) {
    struct Case {
        const char* name;
        const char* remove;  // names of the DPCs removed after queueing a, b, c
        const char* insert_after;
        const char* want;
    };
    const Case cases[] = {
        {"only one", "b", "", "ac"},  {"head", "a", "", "bc"}, {"tail then insert", "c", "d", "abd"},
        {"all", "abc", "d", "d"},     {"none", "", "", "abc"}, {"all, nothing after", "cab", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        Named names[4] = {{&log, 'a'}, {&log, 'b'}, {&log, 'c'}, {&log, 'd'}};
        nt::Dpc dpcs[4];
        for (int i = 0; i < 4; ++i) dpcs[i].Initialize(&Record, &names[i]);
        Blocker blocker;
        ASSERT_TRUE(blocker.Hold());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(dpcs[i].Insert());
        for (const char* r = c.remove; *r; ++r) {
            EXPECT_TRUE(dpcs[*r - 'a'].Remove());
            EXPECT_FALSE(dpcs[*r - 'a'].Remove());
        }
        for (const char* r = c.insert_after; *r; ++r) ASSERT_TRUE(dpcs[*r - 'a'].Insert());
        blocker.Let();
        nt::FlushDpcs();
        EXPECT_EQ(log.Order(), c.want);
    }
}

TEST(NtDpc, RemoveOrInsertOfAnUnusableDpc) {
    nt::Dpc never_queued;
    never_queued.Initialize(&Record, nullptr);
    EXPECT_FALSE(never_queued.Remove());
    nt::Dpc no_routine;
    EXPECT_FALSE(no_routine.Insert());
    EXPECT_FALSE(no_routine.Remove());
}

// The routine runs without the queue's lock: it may insert DPCs, itself too.
struct Chain {
    nt::Dpc self;
    nt::Dpc other;
    std::atomic<int> runs{0};
    std::atomic<int> other_runs{0};
    std::atomic<bool> reinserted_ok{true};
};

void ChainRoutine(nt::Dpc* dpc, void* context, void*, void*) {
    auto* c = static_cast<Chain*>(context);
    if (++c->runs < 5 && !dpc->Insert()) c->reinserted_ok = false;
    c->other.Insert();
    nt::FlushDpcs();  // on the DPC thread: returns rather than waiting for itself
}

void OtherRoutine(nt::Dpc*, void* context, void*, void*) { ++static_cast<Chain*>(context)->other_runs; }

TEST(NtDpc, RoutineMayQueueDpcsAndFlushWaitsForAllOfThem) {
    Chain c;
    c.self.Initialize(&ChainRoutine, &c);
    c.other.Initialize(&OtherRoutine, &c);
    ASSERT_TRUE(c.self.Insert());
    nt::FlushDpcs();
    EXPECT_EQ(c.runs, 5);
    EXPECT_TRUE(c.reinserted_ok);
    EXPECT_GE(c.other_runs, 1);
    EXPECT_LE(c.other_runs, 5);
}

TEST(NtDpc, FlushWaitsForARunningRoutine) {
    struct Slow {
        std::atomic<bool> done{false};
        static void Run(nt::Dpc*, void* context, void*, void*) {
            std::this_thread::sleep_for(50ms);
            static_cast<Slow*>(context)->done = true;
        }
    } slow;
    nt::Dpc dpc;
    dpc.Initialize(&Slow::Run, &slow);
    ASSERT_TRUE(dpc.Insert());
    const auto start = Clock::now();
    nt::FlushDpcs();
    EXPECT_TRUE(slow.done);
    EXPECT_LT(Clock::now() - start, kPatience);
    nt::FlushDpcs();  // idle: returns at once
}

// ---------------------------------------------------------------- interrupt work

// DPCs queued inside a thread's interrupt work run on that thread when the
// outermost scope ends, in the order of the queue, behind what was queued
// from elsewhere before them.
TEST(NtDpc, QueuedInInterruptWorkRunOnThatThreadWhenItEnds) {
    Log log;
    Named names[4] = {{&log, 'a'}, {&log, 'b'}, {&log, 'c'}, {&log, 'd'}};
    nt::Dpc dpcs[4];
    for (int i = 0; i < 4; ++i) dpcs[i].Initialize(&Record, &names[i]);
    nt::FlushDpcs();
    {
        nt::InterruptScope outer;
        ASSERT_TRUE(dpcs[0].Insert());
        {
            nt::InterruptScope inner;
            ASSERT_TRUE(dpcs[1].Insert());
            ASSERT_FALSE(dpcs[1].Insert()) << "queued already";
        }
        // Still inside the outer scope: nothing may have run, on any thread.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(log.Order(), "");
        ASSERT_TRUE(dpcs[2].Insert());
    }
    ASSERT_EQ(log.Order(), "abc") << "ran when the scope ended, in order";
    for (std::uint32_t id : log.threads) EXPECT_EQ(id, nt::CurrentThreadId());

    // A scope that queued nothing runs nothing, and DPCs queued outside any
    // scope still go to the DPC thread.
    { nt::InterruptScope idle; }
    ASSERT_TRUE(dpcs[3].Insert());
    nt::FlushDpcs();
    ASSERT_EQ(log.Order(), "abcd");
    EXPECT_NE(log.threads[3], nt::CurrentThreadId());
}

// While the DPC thread runs a routine, DPCs queued in interrupt work are left
// to it: they run after the one in progress, in order, and the scope's end
// does not wait for them.
TEST(NtDpc, InterruptWorkLeavesItsDpcsToTheDpcThreadWhileThatRuns) {
    Log log;
    Named names[2] = {{&log, 'a'}, {&log, 'b'}};
    nt::Dpc dpcs[2];
    for (int i = 0; i < 2; ++i) dpcs[i].Initialize(&Record, &names[i]);
    Blocker blocker;
    ASSERT_TRUE(blocker.Hold());
    ASSERT_TRUE(dpcs[0].Insert());  // from elsewhere, behind the blocker
    {
        nt::InterruptScope scope;
        ASSERT_TRUE(dpcs[1].Insert());
    }
    EXPECT_EQ(log.Order(), "");
    blocker.Let();
    nt::FlushDpcs();
    ASSERT_EQ(log.Order(), "ab");
    EXPECT_NE(log.threads[1], nt::CurrentThreadId());
}

// Threads in interrupt work and threads outside it queue at the same time:
// every DPC runs once per insert that succeeded, none runs twice at once, and
// each thread's own DPCs run in the order it queued them.
TEST(NtDpc, DpcsFromInterruptWorkAndFromElsewhereAllRunInOrder) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    struct PerThread {
        nt::Dpc first, second;
        std::atomic<int> inserted{0};
        std::atomic<int> runs_first{0};
        std::atomic<int> runs_second{0};
        std::atomic<bool> out_of_order{false};
    };
    static std::atomic<int> inside{0};
    static std::atomic<bool> overlapped{false};
    inside = 0;
    overlapped = false;
    auto first = [](nt::Dpc*, void* c, void*, void*) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++static_cast<PerThread*>(c)->runs_first;
        inside.fetch_sub(1);
    };
    auto second = [](nt::Dpc*, void* c, void*, void*) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        auto* p = static_cast<PerThread*>(c);
        // first was queued before second in every round and runs before it.
        if (p->runs_second.load() + 1 > p->runs_first.load()) p->out_of_order = true;
        ++p->runs_second;
        inside.fetch_sub(1);
    };
    PerThread per[kThreads];
    for (PerThread& p : per) {
        p.first.Initialize(first, &p);
        p.second.Initialize(second, &p);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PerThread& p = per[t];
            for (int i = 0; i < kRounds; ++i) {
                // Wait until both of the previous round ran, so that every
                // insert succeeds and the counts can be compared.
                const auto end = Clock::now() + kPatience;
                while ((p.runs_first.load() < i || p.runs_second.load() < i) && Clock::now() < end)
                    std::this_thread::yield();
                if (t % 2 == 0) {
                    nt::InterruptScope scope;
                    p.first.Insert();
                    p.second.Insert();
                } else {
                    p.first.Insert();
                    p.second.Insert();
                }
                p.inserted.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    nt::FlushDpcs();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(per[t].runs_first.load(), kRounds);
        EXPECT_EQ(per[t].runs_second.load(), kRounds);
        EXPECT_FALSE(per[t].out_of_order);
    }
    EXPECT_FALSE(overlapped) << "two DPC routines ran at once";
}

// A routine run at the end of interrupt work may queue more and flush: the
// thread runs those too and does not wait for itself.
TEST(NtDpc, RoutineRunAfterInterruptWorkMayQueueAndFlush) {
    Chain c;
    c.self.Initialize(&ChainRoutine, &c);
    c.other.Initialize(&OtherRoutine, &c);
    {
        nt::InterruptScope scope;
        ASSERT_TRUE(c.self.Insert());
    }
    nt::FlushDpcs();
    EXPECT_EQ(c.runs, 5);
    EXPECT_TRUE(c.reinserted_ok);
    EXPECT_GE(c.other_runs, 1);
}

// ---------------------------------------------------------------- lingering

TEST(NtLinger, OnlyDenseWorkWithoutATimeOutLingers) {
    nt::Linger linger;
    EXPECT_FALSE(linger.Dense()) << "a thread starts out sparse";
    EXPECT_FALSE(linger.Spin([] { return false; }));
    // A wake-up right after the wait began: dense (tried a few times, since a
    // preempted test thread may take longer than the window).
    bool dense = false;
    for (int i = 0; i < 200 && !dense; ++i) {
        linger.Waiting();
        linger.Woke(true);
        dense = linger.Dense();
    }
    if (nt::Linger::Window().count() > 0) {
        EXPECT_TRUE(dense);
    }
    int looks = 0;
    linger.Waiting();
    EXPECT_TRUE(linger.Spin([&] { return ++looks == 1; }));
    linger.Waiting();
    EXPECT_FALSE(linger.Spin([] { return false; })) << "ends with the window";
    // A wait that ended by time-out: sparse, however soon it came.
    linger.Waiting();
    linger.Woke(false);
    EXPECT_FALSE(linger.Dense());
    // A wake-up later than the window: sparse.
    linger.Waiting();
    std::this_thread::sleep_for(20ms);
    linger.Woke(true);
    EXPECT_FALSE(linger.Dense());
    looks = 0;
    EXPECT_FALSE(linger.Spin([&] { return ++looks > 1; }));
    EXPECT_EQ(looks, 1) << "a sparse thread looks once and sleeps";
}

// ---------------------------------------------------------------- threads

TEST(NtThread, CreateJoinAndIdentity) {
    struct Ctx {
        std::uint32_t id = 0;
        pid_t tid = 0;
        int runs = 0;
    };
    Ctx ctx[3];
    nt::SystemThread* threads[3];
    for (Ctx& c : ctx) {
        threads[&c - ctx] = nt::CreateSystemThread(
            [](void* p) {
                auto* me = static_cast<Ctx*>(p);
                me->id = nt::CurrentThreadId();
                me->tid = gettid();
                ++me->runs;
            },
            &c);
        ASSERT_NE(threads[&c - ctx], nullptr);
    }
    for (nt::SystemThread* t : threads) nt::JoinSystemThread(t);  // joined: ctx is safe to read
    EXPECT_EQ(nt::CurrentThreadId(), static_cast<std::uint32_t>(gettid()));
    for (const Ctx& c : ctx) {
        EXPECT_EQ(c.runs, 1);
        EXPECT_EQ(c.id, static_cast<std::uint32_t>(c.tid));
        EXPECT_NE(c.id, nt::CurrentThreadId());
    }
    EXPECT_NE(ctx[0].id, ctx[1].id);
    EXPECT_NE(ctx[1].id, ctx[2].id);

    EXPECT_EQ(nt::CreateSystemThread(nullptr, nullptr), nullptr);
    nt::JoinSystemThread(nullptr);
}

TEST(NtThread, DelayExecutionSleepsAtLeastTheInterval) {
    for (std::uint32_t ms : {0U, 1U, 40U}) {
        SCOPED_TRACE(ms);
        const auto start = Clock::now();
        nt::DelayExecution(ms);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(ms));
        EXPECT_LT(took, kPatience);
    }
}

}  // namespace
