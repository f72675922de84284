// Kernel synchronisation objects: recursive mutexes with an owner and a depth,
// auto-reset events kept alive while a waiter may touch them, and a broadcast
// generation for sleepers that must all re-check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace nt {

class Mutex {
public:
    void Acquire();
    void Release();  // one level
    bool OwnedByCurrentThread() const;
    int Depth() const;  // meaningful to the owner only
    // Release every level held by the current thread and return how many
    // there were (0 when it holds none); Restore takes the lock back to that depth.
    int ReleaseAll();
    void Restore(int depth);

private:
    void Lock();
    void Unlock();
    // 0 free, 1 held, 2 held and a thread may sleep on it (a futex word).
    std::atomic<std::uint32_t> state_{0};
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // the owner's alone
};

class Event;

// A reference-counted auto-reset event. CreateEvent allocates it from the
// non-paged pool under `tag`; it is freed when the last reference goes, so a
// thread still inside a wait keeps it alive after its creator destroyed it.
Event* CreateEvent(std::uint32_t tag);  // nullptr when the pool refuses
void ReferenceEvent(Event* e);
void DereferenceEvent(Event* e);
// The references held now (the creator's, those of threads inside a wait, any
// taken with ReferenceEvent); 0 for nil. For diagnostics and tests.
int EventReferences(Event* e);

void SetEvent(Event* e);
void ResetEvent(Event* e);
// Waits until the event is set (and clears it: auto-reset) or the time-out
// passes; nullopt waits without limit. Returns true when the event ended the
// wait. A cancelled caller thread (see caller.h) returns false at once.
bool WaitEvent(Event* e, std::optional<std::chrono::milliseconds> timeout);

// Broadcast: every sleeper wakes on each Signal. A sleeper reads Generation()
// before it checks its condition and sleeps only while the generation is
// unchanged, so a signal between the check and the sleep is never lost.
class Broadcast {
public:
    std::uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }
    void Signal();
    // Returns false when the wait ended by time-out or cancellation.
    bool WaitChange(std::uint64_t seen, std::optional<std::chrono::milliseconds> timeout);

private:
    std::atomic<std::uint64_t> gen_{0};
    std::atomic<std::uint32_t> seq_{0};  // futex word, moves with gen_
    std::atomic<int> sleepers_{0};
};

// Cancellation of waits: a serving thread whose caller went away, or whose
// daemon is stopping, is cancelled; every event or broadcast wait it is in
// (or enters later) ends at once.
class CancelToken {
public:
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    void Cancel();

private:
    friend struct WaitRegistration;
    std::mutex m_;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint32_t>* wait_word_ = nullptr;  // the futex word slept on
};
// The token of the current thread, or nullptr (threads of the system itself).
CancelToken* CurrentCancelToken();
void SetCurrentCancelToken(CancelToken* token);
bool CurrentThreadCancelled();

}  // namespace nt
