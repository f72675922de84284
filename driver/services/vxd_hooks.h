// What the layers below the shell must call upward: the protocol thread's
// wake-up, and the adapters' work that the thread runs each cycle. The shell
// fills in the wake-up when it makes the thread's DPC; the NDIS adapter
// interface sets its two while it is started. Until then each does nothing.
#pragma once

#include <atomic>

namespace VXD_HOOKS {

using Hook = void (*)();

// Queues the DPC that wakes the protocol thread.
inline std::atomic<Hook> TCP_CALLBACK{nullptr};
// The NDIS timer's signal, every cycle (also while the modules stop).
inline std::atomic<Hook> NDIS_TIMER_SIGNAL{nullptr};
// The adapters' work that must not run under the pass's locks (filter
// changes recorded by multicast calls made under them): every cycle, after
// the timer's signal and before the pass.
inline std::atomic<Hook> NDIS_DEFERRED_WORK{nullptr};

inline void RUN(const std::atomic<Hook>& hook) {
    if (Hook h = hook.load()) h();
}

}  // namespace VXD_HOOKS

// Wakes the protocol thread (from receive-complete paths and the engine's own
// requests for another pass).
inline void VXD_TCPCALLBACK() { VXD_HOOKS::RUN(VXD_HOOKS::TCP_CALLBACK); }
