// Kernel synchronisation objects over std::mutex and std::condition_variable.
//
// Cancellation: a waiting thread registers the mutex and condition variable it
// sleeps on in its token before it takes that mutex; Cancel() sets the flag and
// notifies the condition variable while holding the token's mutex and then the
// wait mutex, so a waiter either sees the flag when it checks or is asleep and
// gets the notification. The lock order is token mutex, then wait mutex; a
// waiter never takes the token mutex while it holds its wait mutex.
#include "platform/nt/sync.h"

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

// Waits on cv (lk held) until done() or the time-out; nullopt waits without
// limit, 0 or less only checks. Returns done().
template <class Done>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
             std::optional<std::chrono::milliseconds> timeout, Done done) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    // Beyond this a deadline would overflow steady_clock; nobody waits a century.
    constexpr milliseconds kForever = std::chrono::duration_cast<milliseconds>(std::chrono::hours(24 * 365 * 100));
    if (!timeout || *timeout >= kForever) {
        cv.wait(lk, done);
        return true;
    }
    if (timeout->count() <= 0) return done();
    return cv.wait_until(lk, steady_clock::now() + *timeout, done);
}

}  // namespace

// Entered before the waiter takes `m`, left after it released it.
struct WaitRegistration {
    WaitRegistration(CancelToken* token, std::mutex* m, std::condition_variable* cv) : token_(token) {
        if (token_ == nullptr) return;
        std::lock_guard<std::mutex> lk(token_->m_);
        token_->wait_mutex_ = m;
        token_->wait_cv_ = cv;
    }
    ~WaitRegistration() {
        if (token_ == nullptr) return;
        std::lock_guard<std::mutex> lk(token_->m_);
        token_->wait_mutex_ = nullptr;
        token_->wait_cv_ = nullptr;
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    CancelToken* token_;
};

// ---- Mutex ----

void Mutex::Acquire() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(m_);
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    cv_.wait(lk, [&] { return owner_.load(std::memory_order_relaxed) == std::thread::id{}; });
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void Mutex::Release() {
    std::lock_guard<std::mutex> lk(m_);
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id())
        Fatal("mutex released by a thread that does not hold it");
    if (--depth_ == 0) {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        // Under m_: the next owner may destroy the mutex as soon as it has it.
        cv_.notify_one();
    }
}

bool Mutex::OwnedByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int Mutex::Depth() const {
    // Only the owner writes depth_ while it owns the mutex.
    return OwnedByCurrentThread() ? depth_ : 0;
}

int Mutex::ReleaseAll() {
    std::lock_guard<std::mutex> lk(m_);
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    cv_.notify_one();
    return depth;
}

void Mutex::Restore(int depth) {
    if (depth <= 0) return;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(m_);
    if (owner_.load(std::memory_order_relaxed) == me) {
        depth_ += depth;
        return;
    }
    cv_.wait(lk, [&] { return owner_.load(std::memory_order_relaxed) == std::thread::id{}; });
    owner_.store(me, std::memory_order_relaxed);
    depth_ = depth;
}

// ---- Event ----

class Event {
public:
    std::mutex m;
    std::condition_variable cv;
    bool signaled = false;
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
    // event before the notification below: our reference keeps it alive.
    ReferenceEvent(e);
    {
        std::lock_guard<std::mutex> lk(e->m);
        e->signaled = true;
    }
    // Every waiter re-checks and the first to get the mutex clears the event;
    // waking them all means a cancelled or timed-out waiter cannot swallow the
    // only notification. Outside the mutex, so that a waiter woken on another
    // CPU does not at once block on it and need a second wake-up.
    e->cv.notify_all();
    DereferenceEvent(e);
}

void ResetEvent(Event* e) {
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lk(e->m);
    e->signaled = false;
}

bool WaitEvent(Event* e, std::optional<std::chrono::milliseconds> timeout) {
    if (e == nullptr) return false;
    CancelToken* token = t_cancel_token;
    if (Cancelled(token)) return false;

    ReferenceEvent(e);  // the creator may destroy the event while we wake up
    bool set = false;
    {
        WaitRegistration reg(token, &e->m, &e->cv);
        std::unique_lock<std::mutex> lk(e->m);
        WaitFor(e->cv, lk, timeout, [&] { return e->signaled || Cancelled(token); });
        if (e->signaled && !Cancelled(token)) {
            e->signaled = false;
            set = true;
        }
    }
    DereferenceEvent(e);
    return set;
}

// ---- Broadcast ----

void Broadcast::Signal() {
    std::lock_guard<std::mutex> lk(m_);
    gen_.fetch_add(1, std::memory_order_acq_rel);
    cv_.notify_all();
}

bool Broadcast::WaitChange(std::uint64_t seen, std::optional<std::chrono::milliseconds> timeout) {
    CancelToken* token = t_cancel_token;
    if (Cancelled(token)) return false;
    WaitRegistration reg(token, &m_, &cv_);
    std::unique_lock<std::mutex> lk(m_);
    auto changed = [&] { return gen_.load(std::memory_order_acquire) != seen; };
    WaitFor(cv_, lk, timeout, [&] { return changed() || Cancelled(token); });
    return changed() && !Cancelled(token);
}

// ---- Cancellation ----

void CancelToken::Cancel() {
    std::lock_guard<std::mutex> lk(m_);
    cancelled_.store(true, std::memory_order_release);
    if (wait_mutex_ != nullptr) {
        std::lock_guard<std::mutex> wl(*wait_mutex_);
        wait_cv_->notify_all();
    }
}

CancelToken* CurrentCancelToken() { return t_cancel_token; }

void SetCurrentCancelToken(CancelToken* token) { t_cancel_token = token; }

bool CurrentThreadCancelled() { return Cancelled(t_cancel_token); }

}  // namespace nt
