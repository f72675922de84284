// The blocking-hook state of the calling thread, for the library's own
// blocking calls.
#pragma once

#include <cstdint>

namespace wsock32::blocking {

inline constexpr int kSliceMs = 50;

// The thread has an application hook: blocking calls then wait in slices.
bool Hooked();
// Marks the thread as inside a blocking call for its lifetime; `ok` is false
// (and the error WSAEINPROGRESS) when one is already running on the thread.
class Call {
public:
    Call();
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool ok() const { return ok_; }
    // Runs the hook between two waits; false once the call was cancelled.
    bool Yield();

private:
    bool ok_;
};

}  // namespace wsock32::blocking
