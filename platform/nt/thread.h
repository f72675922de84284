// System threads and identities of the current thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace nt {

using ThreadRoutine = void (*)(void* context);

struct SystemThread;
// Starts a system thread; nullptr when it cannot be created.
SystemThread* CreateSystemThread(ThreadRoutine routine, void* context);
// Waits for the thread to end and frees the handle.
void JoinSystemThread(SystemThread* thread);
// Sleep for a relative interval, in milliseconds.
void DelayExecution(std::uint32_t ms);

// A stable 32-bit identity of the current thread.
std::uint32_t CurrentThreadId();

// Lingering before a sleep: a thread that looks for work a little longer
// saves its sleep and the cross-CPU wake-up of the next piece of work, but
// only when that work comes soon; otherwise it burns a CPU for nothing. So a
// thread lingers only while its work comes densely: its last wake-up came
// within the window of the moment it began to wait, and that wait did not
// end by time-out.
class Linger {
public:
    using Clock = std::chrono::steady_clock;

    // The thread begins to wait for work (before it lingers).
    void Waiting() { wait_start_ = Clock::now(); }
    // The wait ended: by work, or (false) by time-out.
    void Woke(bool by_work) { dense_ = by_work && Clock::now() - wait_start_ <= Window(); }
    bool Dense() const { return dense_; }
    // Looks for work until ready() holds or the window has passed since
    // Waiting(); returns ready(). Does nothing unless the work is dense.
    template <class Ready>
    bool Spin(Ready ready) const {
        if (!dense_) return ready();
        const auto end = wait_start_ + Window();
        while (!ready()) {
            if (Clock::now() >= end) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // The window: QUENLO_LINGER_US (microseconds, 0 turns lingering off) or
    // the default measured on the receive and transmit paths.
    static std::chrono::nanoseconds Window();

private:
    Clock::time_point wait_start_{};
    bool dense_ = false;
};

}  // namespace nt
