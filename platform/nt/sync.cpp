// Kernel synchronisation objects over futex words: an uncontended acquire,
// release, set or wait is one atomic operation, and a woken waiter finds no
// inner lock to block on again.
//
// Cancellation: a waiting thread registers the futex word it sleeps on in its
// token (under the token's mutex) before it checks its condition; Cancel()
// sets the flag, moves that word and wakes every sleeper on it while holding
// the token's mutex, so a waiter either sees the flag when it checks or finds
// the word moved and does not sleep. The waiter holds a reference to what the
// word lives in for as long as it is registered.
#include "platform/nt/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/nt/pool.h"

namespace nt {

namespace {

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "nt sync: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

thread_local CancelToken* t_cancel_token = nullptr;

bool Cancelled(const CancelToken* token) { return token != nullptr && token->Cancelled(); }

std::uint32_t* Word(std::atomic<std::uint32_t>* w) { return reinterpret_cast<std::uint32_t*>(w); }

// Sleeps while *w == seen, at most `left` (nullptr: without limit). Wakes
// early on a change, a wake-up or a signal; the caller re-checks.
void FutexWait(std::atomic<std::uint32_t>* w, std::uint32_t seen, const timespec* left) {
    syscall(SYS_futex, Word(w), FUTEX_WAIT_PRIVATE, seen, left, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>* w, int count) {
    syscall(SYS_futex, Word(w), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

using Clock = std::chrono::steady_clock;

// The end of a wait: none (without limit), or a point on the monotonic clock.
struct Deadline {
    explicit Deadline(std::optional<std::chrono::milliseconds> timeout) {
        // Beyond this a deadline would overflow steady_clock; nobody waits a century.
        constexpr auto kForever = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
        if (!timeout || *timeout >= kForever) return;
        limited = true;
        now_only = timeout->count() <= 0;
        if (!now_only) end = Clock::now() + *timeout;
    }
    // False once the end has passed; otherwise *ts (or nil) is what is left.
    bool Left(timespec* ts, const timespec** out) const {
        if (!limited) {
            *out = nullptr;
            return true;
        }
        if (now_only) return false;
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts->tv_sec = static_cast<time_t>(ns / 1000000000);
        ts->tv_nsec = static_cast<long>(ns % 1000000000);
        *out = ts;
        return true;
    }
    bool limited = false;
    bool now_only = false;
    Clock::time_point end{};
};

// Waits on the futex word `seq` until done() holds, the deadline passes or the
// thread is cancelled; returns done() (false when cancelled). `sleepers`
// counts the threads that may be asleep, so that a setter that sees none
// makes no system call.
template <class Done>
bool WaitOn(std::atomic<std::uint32_t>& seq, std::atomic<int>& sleepers, CancelToken* token,
            std::optional<std::chrono::milliseconds> timeout, Done done);

}  // namespace

// Entered before the waiter's first check, left after its last.
struct WaitRegistration {
    WaitRegistration(CancelToken* token, std::atomic<std::uint32_t>* word) : token_(token) {
        if (token_ == nullptr) return;
        std::lock_guard<std::mutex> lk(token_->m_);
        token_->wait_word_ = word;
    }
    ~WaitRegistration() {
        if (token_ == nullptr) return;
        std::lock_guard<std::mutex> lk(token_->m_);
        token_->wait_word_ = nullptr;
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    CancelToken* token_;
};

namespace {

template <class Done>
bool WaitOn(std::atomic<std::uint32_t>& seq, std::atomic<int>& sleepers, CancelToken* token,
            std::optional<std::chrono::milliseconds> timeout, Done done) {
    const Deadline deadline(timeout);
    WaitRegistration reg(token, &seq);
    for (;;) {
        // seq is read before the condition: a change after the check moves
        // it, and the futex then does not sleep.
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        const std::uint32_t seen = seq.load(std::memory_order_seq_cst);
        if (Cancelled(token) || done()) {
            sleepers.fetch_sub(1, std::memory_order_relaxed);
            return !Cancelled(token);
        }
        timespec ts;
        const timespec* left = nullptr;
        if (!deadline.Left(&ts, &left)) {
            sleepers.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        FutexWait(&seq, seen, left);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Moves the word and wakes its sleepers, when there may be any.
void Bump(std::atomic<std::uint32_t>& seq, std::atomic<int>& sleepers) {
    seq.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) FutexWake(&seq, INT_MAX);
}

}  // namespace

// ---- Mutex ----

void Mutex::Lock() {
    std::uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // A holder usually leaves within a short stretch of work: look a few
    // times before sleeping.
    for (int i = 0; i < 64; ++i) {
        c = 0;
        if (state_.load(std::memory_order_relaxed) == 0 &&
            state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Marked contended: the holder's release then wakes one sleeper.
    while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state_, 2, nullptr);
}

void Mutex::Unlock() {
    // The next owner may destroy the mutex as soon as it has it; a wake-up on
    // a word that is gone finds nobody, and sleepers tolerate a spurious one.
    if (state_.exchange(0, std::memory_order_release) == 2) FutexWake(&state_, 1);
}

void Mutex::Acquire() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    Lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void Mutex::Release() {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id())
        Fatal("mutex released by a thread that does not hold it");
    if (--depth_ == 0) {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        Unlock();
    }
}

bool Mutex::OwnedByCurrentThread() const {
    // Only this thread stores its own id, so the answer about itself is exact.
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int Mutex::Depth() const { return OwnedByCurrentThread() ? depth_ : 0; }

int Mutex::ReleaseAll() {
    if (!OwnedByCurrentThread()) return 0;
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    Unlock();
    return depth;
}

void Mutex::Restore(int depth) {
    if (depth <= 0) return;
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        depth_ += depth;
        return;
    }
    Lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = depth;
}

// ---- Event ----

class Event {
public:
    std::atomic<std::uint32_t> signaled{0};
    std::atomic<std::uint32_t> seq{0};  // futex word: moves with every set
    std::atomic<int> sleepers{0};
    std::atomic<int> refs{1};
};

Event* CreateEvent(std::uint32_t tag) {
    void* block = PoolAllocate(PoolKind::NonPaged, sizeof(Event), tag);
    if (block == nullptr) return nullptr;
    return new (block) Event;
}

void ReferenceEvent(Event* e) {
    if (e == nullptr) return;
    e->refs.fetch_add(1, std::memory_order_relaxed);
}

void DereferenceEvent(Event* e) {
    if (e == nullptr) return;
    const int before = e->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (before > 1) return;
    if (before < 1) Fatal("event dereferenced more often than referenced");
    e->~Event();
    PoolFree(e, sizeof(Event));
}

int EventReferences(Event* e) {
    if (e == nullptr) return 0;
    return e->refs.load(std::memory_order_acquire);
}

void SetEvent(Event* e) {
    if (e == nullptr) return;
    // A waiter may see the event set, return and let its owner destroy the
    // event before the wake-up below: our reference keeps it alive.
    ReferenceEvent(e);
    e->signaled.store(1, std::memory_order_seq_cst);
    // Every sleeper re-checks and the first to clear the flag has the event;
    // waking them all means a cancelled or timed-out waiter cannot swallow the
    // only wake-up. With nobody asleep (a waiter still looking) no call at all.
    Bump(e->seq, e->sleepers);
    DereferenceEvent(e);
}

void ResetEvent(Event* e) {
    if (e == nullptr) return;
    e->signaled.store(0, std::memory_order_release);
}

bool WaitEvent(Event* e, std::optional<std::chrono::milliseconds> timeout) {
    if (e == nullptr) return false;
    CancelToken* token = t_cancel_token;
    if (Cancelled(token)) return false;
    // Set already: taken without registering anything.
    std::uint32_t one = 1;
    if (e->signaled.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) return true;

    ReferenceEvent(e);  // the creator may destroy the event while we wake up
    bool set = false;
    WaitOn(e->seq, e->sleepers, token, timeout, [&] {
        std::uint32_t expected = 1;
        // A cancelled waiter leaves the event set for somebody else.
        if (Cancelled(token)) return false;
        set = e->signaled.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
        return set;
    });
    DereferenceEvent(e);
    return set;
}

// ---- Broadcast ----

void Broadcast::Signal() {
    gen_.fetch_add(1, std::memory_order_acq_rel);
    Bump(seq_, sleepers_);
}

bool Broadcast::WaitChange(std::uint64_t seen, std::optional<std::chrono::milliseconds> timeout) {
    CancelToken* token = t_cancel_token;
    if (Cancelled(token)) return false;
    return WaitOn(seq_, sleepers_, token, timeout, [&] { return gen_.load(std::memory_order_acquire) != seen; });
}

// ---- Cancellation ----

void CancelToken::Cancel() {
    std::lock_guard<std::mutex> lk(m_);
    cancelled_.store(true, std::memory_order_seq_cst);
    if (wait_word_ != nullptr) {
        wait_word_->fetch_add(1, std::memory_order_seq_cst);
        FutexWake(wait_word_, INT_MAX);
    }
}

CancelToken* CurrentCancelToken() { return t_cancel_token; }

void SetCurrentCancelToken(CancelToken* token) { t_cancel_token = token; }

bool CurrentThreadCancelled() { return Cancelled(t_cancel_token); }

}  // namespace nt
