// The DPC queue: one queue for the whole system, drained one routine at a
// time in order, each routine run without the queue lock held. The DPC
// thread, started at the first insertion, drains it unless a thread leaving
// its interrupt work drains it itself.
#include "platform/nt/dpc.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/nt/thread.h"

namespace nt {

namespace {
thread_local bool t_on_dpc_thread = false;
thread_local bool t_draining = false;      // running DPCs after its interrupt work
thread_local int t_interrupt_depth = 0;    // InterruptScopes entered
thread_local bool t_queued_inside = false;  // inserted a DPC inside them
thread_local const char t_self = 0;         // its address names the thread in held_by_
// Set once the queue's static object has been destroyed at exit; constant-
// initialised and never destroyed itself, so late callers can still read it.
std::atomic<bool> g_queue_gone{false};
}  // namespace

struct DpcQueue {
    std::mutex m;
    std::condition_variable work;  // a DPC was queued, or stop
    std::condition_variable idle;  // the queue drained and no routine runs
    Dpc* head = nullptr;
    Dpc* tail = nullptr;
    // A thread is draining (the DPC thread in a routine, or another thread
    // after its interrupt work): nobody else takes DPCs off the queue, which
    // keeps them in order.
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

    // m held. A DPC queued in interrupt work that goes on stops the queue
    // until that work ends: it runs then, and what is behind it after it.
    bool Ready() const { return head != nullptr && !running && head->held_by_ == nullptr; }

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
        dpc->held_by_ = nullptr;
        if (head == nullptr && !stop) pending.store(false, std::memory_order_relaxed);
    }

    // m held by lk, running set by the caller, head not nil: takes the first
    // DPC off the queue and runs it without the lock.
    void RunFirst(std::unique_lock<std::mutex>& lk) {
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
        lk.unlock();
        routine(dpc, context, arg1, arg2);
        lk.lock();
    }

    void Run() {
        t_on_dpc_thread = true;
        Linger linger;
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            if (!stop && !Ready()) {
                // Queued from elsewhere in a burst: look a little before sleeping.
                lk.unlock();
                linger.Waiting();
                linger.Spin([&] { return pending.load(std::memory_order_acquire); });
                lk.lock();
                if (!stop && !Ready()) {
                    sleeping = true;
                    work.wait(lk, [&] { return stop || Ready(); });
                    sleeping = false;
                }
                linger.Woke(true);
            }
            if (stop) break;
            running = true;
            RunFirst(lk);
            running = false;
            if (head == nullptr) idle.notify_all();
        }
        // Stopping at exit: what is still queued will not run.
        while (head != nullptr) Unlink(head);
        idle.notify_all();
    }

    // After a thread's interrupt work: runs what is queued, unless another
    // thread is draining already (which then runs it, in order).
    void DrainHere() {
        std::unique_lock<std::mutex> lk(m);
        for (Dpc* p = head; p != nullptr; p = p->next_)
            if (p->held_by_ == &t_self) p->held_by_ = nullptr;
        if (running || stop || head == nullptr) {
            // The thread draining now, or the DPC thread, takes them.
            if (!running && sleeping) work.notify_one();
            return;
        }
        running = true;
        t_draining = true;
        // Up to a DPC another thread's interrupt work still holds: that thread runs it.
        while (head != nullptr && head->held_by_ == nullptr && !stop) RunFirst(lk);
        t_draining = false;
        running = false;
        idle.notify_all();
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
    const bool inside = t_interrupt_depth > 0;
    held_by_ = inside ? &t_self : nullptr;
    if (inside) t_queued_inside = true;
    // Inside interrupt work this thread runs it itself; a thread draining now
    // runs it before it stops.
    const bool wake = q.sleeping && !q.running && !inside;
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

InterruptScope::InterruptScope() { ++t_interrupt_depth; }

InterruptScope::~InterruptScope() {
    if (--t_interrupt_depth > 0 || !t_queued_inside) return;
    t_queued_inside = false;
    if (g_queue_gone.load(std::memory_order_acquire)) return;
    DpcQueue::Get().DrainHere();
}

void FlushDpcs() {
    // A routine flushing the queue would wait for itself.
    if (t_on_dpc_thread || t_draining || g_queue_gone.load(std::memory_order_acquire)) return;
    DpcQueue& q = DpcQueue::Get();
    std::unique_lock<std::mutex> lk(q.m);
    q.idle.wait(lk, [&] { return (q.head == nullptr && !q.running) || q.stop; });
}

}  // namespace nt
