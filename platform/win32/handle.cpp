/*
 * Hands out 32-bit handles for shared objects and lets threads sleep until those objects are
 * signalled. One table maps handles to objects and counts the handles of each object, so that
 * closing the last one runs Close. The functions here finish their table lookup and drop that lock
 * before they take the wait lock. A state change wakes all waiters, and each tests its own objects
 * again and acquires them under the same wait lock.
 */
#include "platform/win32/handle.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/error.h"

namespace win32 {

namespace {

// For each object, counts holds the number of entries in objects that point to it, and mu guards
// both maps. The raw pointer is usable as a key because those entries keep the object alive for as
// long as it has a count.
struct Table {
    std::mutex mu;
    std::map<HANDLE, std::shared_ptr<HandleObject>> objects;
    std::map<const HandleObject*, uint32_t> counts;  // handles per object
    HANDLE next = 0x100;
};

Table& table() {
    static Table t;
    return t;
}

// One lock and one condition for the state of every waitable object: waits
// on several objects then need no lock order among them.
std::mutex& wait_mu() {
    static std::mutex m;
    return m;
}
std::condition_variable& wait_cv() {
    static std::condition_variable cv;
    return cv;
}

// state_ is read and changed under wait_mu once the event has a handle. With manual_ false,
// Acquire clears the state, so one Set lets one waiter through; with manual_ true it stays set
// until ResetEvent.
class Event : public HandleObject {
public:
    Event(bool manual, bool state) : manual_(manual), state_(state) {}
    bool Waitable() const override { return true; }
    bool Signalled(std::thread::id) const override { return state_; }
    void Acquire(std::thread::id) override {
        if (!manual_) state_ = false;
    }
    void Set(bool s) { state_ = s; }

private:
    bool manual_;
    bool state_;
};

// A recursive lock: depth_ counts the acquisitions of owner_, so a thread that waited twice must
// release twice before others see it signalled. owner_ means something only while depth_ is above
// 0.
class Mutex : public HandleObject {
public:
    bool Waitable() const override { return true; }
    bool Signalled(std::thread::id me) const override { return depth_ == 0 || owner_ == me; }
    void Acquire(std::thread::id me) override {
        owner_ = me;
        ++depth_;
    }
    bool Release(std::thread::id me) {
        if (depth_ == 0 || owner_ != me) return false;
        if (--depth_ == 0) owner_ = {};
        return true;
    }

private:
    std::thread::id owner_;
    uint32_t depth_ = 0;
};

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return 0;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    // Handles step by 4 from 0x100 and wrap well below INVALID_HANDLE_VALUE; 0 is not in the
    // range, so it can mean failure. After a wrap, numbers still open are skipped, and the bound
    // ends the search after 1,048,576 candidates.
    for (int tries = 0; tries < 1 << 20; ++tries) {
        HANDLE h = t.next;
        t.next += 4;
        if (t.next >= 0x7FFFFF00u) t.next = 0x100;
        if (t.objects.count(h)) continue;
        // The count must be raised first, since the next line moves object away and leaves it
        // null.
        ++t.counts[object.get()];
        t.objects.emplace(h, std::move(object));
        return h;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

std::shared_ptr<HandleObject> LookUpHandle(HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.objects.find(h);
    return it == t.objects.end() ? nullptr : it->second;
}

bool CloseHandle(HANDLE h) {
    // Keeps the object alive after its table entry is erased, so that Close can run once the lock
    // is released. It stays null while other handles remain: a count going from 2 to 1 closes
    // nothing.
    std::shared_ptr<HandleObject> last;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.objects.find(h);
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        auto c = t.counts.find(it->second.get());
        if (--c->second == 0) {
            t.counts.erase(c);
            last = it->second;
        }
        t.objects.erase(it);
    }
    // Outside the table lock: closing a port takes the port layer's lock,
    // which itself looks up event handles.
    if (last) last->Close();
    return true;
}

HANDLE DuplicateHandleOf(HANDLE h) {
    auto o = LookUpHandle(h);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return AddHandle(std::move(o));
}

HANDLE CreateEvent(bool manual_reset, bool initial_state) {
    return AddHandle(std::make_shared<Event>(manual_reset, initial_state));
}

static bool SetEventState(HANDLE h, bool state) {
    // A handle that is not open and a handle to another kind of object both give null here, hence
    // the same error for both.
    auto e = LookUp<Event>(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    {
        // Changing the state under the wait lock means a waiter cannot test the old state and then
        // fall asleep after the notification. Clearing an event can satisfy nobody, so only
        // setting it notifies.
        std::lock_guard<std::mutex> g(wait_mu());
        e->Set(state);
    }
    if (state) wait_cv().notify_all();
    return true;
}

bool SetEvent(HANDLE h) { return SetEventState(h, true); }
bool ResetEvent(HANDLE h) { return SetEventState(h, false); }

HANDLE CreateMutex(bool initial_owner) {
    auto m = std::make_shared<Mutex>();
    // No wait lock is needed yet: without a handle, no other thread can reach the object.
    if (initial_owner) m->Acquire(std::this_thread::get_id());
    return AddHandle(m);
}

bool ReleaseMutex(HANDLE h) {
    auto m = LookUp<Mutex>(h);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> g(wait_mu());
        ok = m->Release(std::this_thread::get_id());
    }
    if (!ok) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    wait_cv().notify_all();
    return true;
}

// Taking and releasing the lock looks idle but closes a gap: a waiter that has already tested its
// objects is asleep by then and receives the notification. Do not call this from Signalled or
// Acquire, which run with that lock held.
void NotifyWaiters() {
    { std::lock_guard<std::mutex> g(wait_mu()); }
    wait_cv().notify_all();
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t ms) {
    if (count == 0 || count > 64 || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive through the wait, even if another thread closes the
    // handles meanwhile.
    std::vector<std::shared_ptr<HandleObject>> objs;
    for (uint32_t i = 0; i < count; ++i) {
        auto o = LookUpHandle(handles[i]);
        if (!o || !o->Waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs.push_back(std::move(o));
    }
    const auto me = std::this_thread::get_id();
    // The deadline is fixed once, so wake-ups for unrelated objects do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(wait_mu());
    for (;;) {
        if (wait_all) {
            bool all = true;
            // Nothing is acquired until all objects are signalled in the same pass, so a waiter
            // never sits on some of them while waiting for the rest.
            for (auto& o : objs) all = all && o->Signalled(me);
            if (all) {
                for (auto& o : objs) o->Acquire(me);
                return WAIT_OBJECT_0;
            }
        } else {
            // The lowest signalled index wins and only that object is acquired: with objects 1 and
            // 3 signalled, the result is WAIT_OBJECT_0 + 1 and object 3 stays as it was.
            for (uint32_t i = 0; i < count; ++i) {
                if (objs[i]->Signalled(me)) {
                    objs[i]->Acquire(me);
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        // Comes after the test, so a wait of 0 ms still polls the objects once.
        if (ms == 0) return WAIT_TIMEOUT;
        if (ms == INFINITE) {
            wait_cv().wait(g);
        } else if (wait_cv().wait_until(g, end) == std::cv_status::timeout &&
                   std::chrono::steady_clock::now() >= end) {
            // One last look: a signal may have come with the time-out.
            ms = 0;
        }
    }
}

uint32_t WaitForSingleObject(HANDLE h, uint32_t ms) { return WaitForMultipleObjects(1, &h, false, ms); }

uint32_t MsgWaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t ms,
                                   uint32_t) {
    return WaitForMultipleObjects(count, handles, wait_all, ms);
}

}  // namespace win32
