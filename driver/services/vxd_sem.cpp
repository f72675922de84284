#include "driver/services/vxd_sem.h"

#include "platform/nt/sync.h"

namespace VXD_SEM {

std::uint32_t MSECS() { return VXD_MSECS(); }
std::uint32_t FUTURE(std::int32_t ms) { return MSECS() + static_cast<std::uint32_t>(ms); }
std::uint32_t FUTURE_SECS(std::int32_t seconds) {
    return FUTURE(static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * 1000u));
}
bool ELAPSED(std::uint32_t deadline) {
    return static_cast<std::int32_t>(MSECS() - deadline) >= 0;
}

namespace {
// Every select sleeper wakes on each wake-up; a sleeper reads the generation
// before it checks its sockets and snoozes only while it is unchanged.
nt::Broadcast SelectEvent;
}  // namespace

std::uint64_t SELECT_GENERATION() { return SelectEvent.Generation(); }
void SELECT_SNOOZE(std::uint64_t seen) { SelectEvent.WaitChange(seen, std::nullopt); }
void SELECT_WAKEUP() { SelectEvent.Signal(); }

void LOCK_OBJECT::INIT() { handle = VXD_CREATELOCK(); }
void LOCK_OBJECT::DONE() {
    VXD_DESTROYLOCK(handle);
    handle = nullptr;
}
void LOCK_OBJECT::ENTER() { VXD_ENTERLOCK(handle); }
void LOCK_OBJECT::LEAVE() { VXD_LEAVELOCK(handle); }
int LOCK_OBJECT::RELEASE_ALL() { return VXD_RELEASELOCK_ALL(handle); }
void LOCK_OBJECT::RETAKE(int depth) { VXD_RESTORELOCK(handle, depth); }

void TIMER_OBJECT::INIT() {
    event = VXD_CREATEEVENT();
    RESET();
}
void TIMER_OBJECT::DONE() {
    SIGNAL();
    VXD_DESTROYEVENT(event);
    event = nullptr;
}
void TIMER_OBJECT::WAIT() { VXD_WAITEVENT(event); }
void TIMER_OBJECT::WAIT_RELEASING(LOCK_OBJECT& lock) {
    // Taken while the lock still guards the timer: a DONE in the gap cannot free it under us.
    EventHandle e = event;
    VXD_REFERENCEEVENT(e);
    int depth = lock.RELEASE_ALL();
    VXD_WAITEVENT(e);
    VXD_DEREFERENCEEVENT(e);
    lock.RETAKE(depth);
}
void TIMER_OBJECT::SIGNAL() { VXD_SETEVENT(event); }
void TIMER_OBJECT::RESET() {
    deadline.store(0, std::memory_order_relaxed);
    VXD_RESETEVENT(event);
}
void TIMER_OBJECT::START(std::int32_t ms) {
    VXD_RESETEVENT(event);
    std::uint32_t d = 0;
    if (ms != 0) {
        d = FUTURE(ms);
        // 0 means unarmed; a deadline that lands on it moves by one millisecond.
        if (d == 0) d = 1;
    }
    deadline.store(d, std::memory_order_relaxed);
}
bool TIMER_OBJECT::TIMEDOUT() {
    std::uint32_t d = deadline.load(std::memory_order_relaxed);
    if (d != 0 && ELAPSED(d)) {
        deadline.store(0, std::memory_order_relaxed);
        return true;
    }
    return false;
}
void TIMER_OBJECT::CHECKTIMER() {
    std::uint32_t d = deadline.load(std::memory_order_relaxed);
    if (d != 0 && ELAPSED(d)) SIGNAL();
}

}  // namespace VXD_SEM
