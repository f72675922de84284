// The DPC queue: one thread for the whole system, started at the first
// insertion, runs queued routines in order, each without the queue lock held.
#include "platform/nt/dpc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace nt {

namespace {
thread_local bool t_on_dpc_thread = false;
// Set once the queue's static object has been destroyed at exit; constant-
// initialised and never destroyed itself, so late callers can still read it.
std::atomic<bool> g_queue_gone{false};

// Receive bursts queue their DPC again within microseconds: after the queue
// drains the thread looks for the next insertion this long before it sleeps,
// so that a burst does not cost a sleep and a wake-up per DPC. Short enough
// that an idle system spends nothing worth counting on it.
constexpr auto kLinger = std::chrono::microseconds(30);
}  // namespace

struct DpcQueue {
    std::mutex m;
    std::condition_variable work;  // a DPC was queued, or stop
    std::condition_variable idle;  // the queue drained and no routine runs
    Dpc* head = nullptr;
    Dpc* tail = nullptr;
    bool running = false;
    bool stop = false;
    bool sleeping = false;  // the thread waits on `work`: an insertion must notify
    // Something is queued or stop was asked: read without the lock while lingering.
    std::atomic<bool> pending{false};
    std::thread thread;

    ~DpcQueue() {
        {
            std::lock_guard<std::mutex> lk(m);
            stop = true;
            pending.store(true, std::memory_order_release);
        }
        work.notify_all();
        if (thread.joinable()) {
            // exit() called from inside a routine: the thread cannot join itself.
            if (t_on_dpc_thread)
                thread.detach();
            else
                thread.join();
        }
        g_queue_gone.store(true, std::memory_order_release);
    }

    void Unlink(Dpc* dpc) {  // m held; dpc is queued
        Dpc* prev = nullptr;
        for (Dpc* p = head; p != nullptr; prev = p, p = p->next_) {
            if (p != dpc) continue;
            (prev ? prev->next_ : head) = p->next_;
            if (tail == p) tail = prev;
            break;
        }
        dpc->next_ = nullptr;
        dpc->queued_ = false;
        if (head == nullptr && !stop) pending.store(false, std::memory_order_relaxed);
    }

    void Run() {
        t_on_dpc_thread = true;
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            if (!stop && head == nullptr) Linger(lk);
            if (!stop && head == nullptr) {
                sleeping = true;
                work.wait(lk, [&] { return stop || head != nullptr; });
                sleeping = false;
            }
            if (stop) break;
            Dpc* dpc = head;
            head = dpc->next_;
            if (head == nullptr) {
                tail = nullptr;
                pending.store(false, std::memory_order_relaxed);
            }
            dpc->next_ = nullptr;
            dpc->queued_ = false;  // from here it may be inserted again, also by its own routine
            const Dpc::Routine routine = dpc->routine_;
            void* const context = dpc->context_;
            void* const arg1 = dpc->arg1_;
            void* const arg2 = dpc->arg2_;
            running = true;
            lk.unlock();
            routine(dpc, context, arg1, arg2);
            lk.lock();
            running = false;
            if (head == nullptr) idle.notify_all();
        }
        // Stopping at exit: what is still queued will not run.
        while (head != nullptr) Unlink(head);
        running = false;
        idle.notify_all();
    }

    // m held by lk; returns with it held. Bounded in time: it never delays
    // a stop or a routine, only the sleep.
    void Linger(std::unique_lock<std::mutex>& lk) {
        lk.unlock();
        const auto end = std::chrono::steady_clock::now() + kLinger;
        while (!pending.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        lk.lock();
    }

    static DpcQueue& Get() {
        static DpcQueue queue;
        return queue;
    }
};

void Dpc::Initialize(Routine routine, void* context) {
    if (g_queue_gone.load(std::memory_order_acquire)) {
        routine_ = routine;
        context_ = context;
        return;
    }
    DpcQueue& q = DpcQueue::Get();
    std::lock_guard<std::mutex> lk(q.m);
    if (queued_) q.Unlink(this);
    routine_ = routine;
    context_ = context;
    arg1_ = nullptr;
    arg2_ = nullptr;
}

bool Dpc::Insert(void* arg1, void* arg2) {
    if (g_queue_gone.load(std::memory_order_acquire)) return false;
    DpcQueue& q = DpcQueue::Get();
    std::unique_lock<std::mutex> lk(q.m);
    if (queued_ || routine_ == nullptr || q.stop) return false;
    if (!q.thread.joinable()) {
        try {
            q.thread = std::thread([&q] { q.Run(); });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "nt dpc: cannot start the DPC thread: %s\n", e.what());
            std::fflush(stderr);
            std::abort();
        }
    }
    arg1_ = arg1;
    arg2_ = arg2;
    queued_ = true;
    next_ = nullptr;
    (q.tail ? q.tail->next_ : q.head) = this;
    q.tail = this;
    q.pending.store(true, std::memory_order_release);
    const bool wake = q.sleeping;
    lk.unlock();
    // Outside the lock, so that the woken thread does not block on it at
    // once; the queue lives as long as the process, and a thread that is not
    // asleep sees the queued DPC when it next looks.
    if (wake) q.work.notify_one();
    return true;
}

bool Dpc::Remove() {
    if (g_queue_gone.load(std::memory_order_acquire)) return false;
    DpcQueue& q = DpcQueue::Get();
    std::lock_guard<std::mutex> lk(q.m);
    if (!queued_) return false;
    q.Unlink(this);
    if (q.head == nullptr && !q.running) q.idle.notify_all();
    return true;
}

void FlushDpcs() {
    // A routine flushing the queue would wait for itself.
    if (t_on_dpc_thread || g_queue_gone.load(std::memory_order_acquire)) return;
    DpcQueue& q = DpcQueue::Get();
    std::unique_lock<std::mutex> lk(q.m);
    q.idle.wait(lk, [&] { return (q.head == nullptr && !q.running) || q.stop; });
}

}  // namespace nt
