// The dialer's lock object: what stands for the driver's kernel mutex where
// the dialer's build of the packet modules takes its packet lock. Like a
// Win32 mutex it may be entered again by the thread that holds it.
#pragma once

#include <mutex>

namespace win32_sem {

class LOCK_OBJECT {
public:
    LOCK_OBJECT() = default;  // not owned, unnamed
    LOCK_OBJECT(const LOCK_OBJECT&) = delete;
    LOCK_OBJECT& operator=(const LOCK_OBJECT&) = delete;

    void ENTER() { mutex_.lock(); }
    void LEAVE() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace win32_sem
