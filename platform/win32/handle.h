// Win32 handles of this platform layer: 32-bit values naming objects of the
// process (events, mutexes, serial ports), the waits on them, and
// CloseHandle. Other parts of the layer add their own object kinds by
// deriving from HandleObject.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

namespace win32 {

using HANDLE = uint32_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = 0xFFFFFFFFu;
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr uint32_t QS_ALLINPUT = 0x04FF;

// An object behind one or more handles. Waitable kinds answer Signalled and
// Acquire under the layer's wait lock; Close runs once, when the last handle
// to the object is closed.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    virtual bool Waitable() const { return false; }
    virtual bool Signalled(std::thread::id) const { return false; }
    virtual void Acquire(std::thread::id) {}
    virtual void Close() {}
};

// A new handle to the object (0 when the table is full).
HANDLE AddHandle(std::shared_ptr<HandleObject> object);
// The object behind a handle, or null.
std::shared_ptr<HandleObject> LookUpHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookUp(HANDLE h) { return std::dynamic_pointer_cast<T>(LookUpHandle(h)); }

bool CloseHandle(HANDLE h);
// A second handle to the object behind h (0 when h is not open).
HANDLE DuplicateHandleOf(HANDLE h);

// Events and mutexes (unnamed; no security attributes in this layer).
HANDLE CreateEvent(bool manual_reset, bool initial_state);
bool SetEvent(HANDLE h);
bool ResetEvent(HANDLE h);
HANDLE CreateMutex(bool initial_owner);
bool ReleaseMutex(HANDLE h);

uint32_t WaitForSingleObject(HANDLE h, uint32_t ms);
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t ms);
// This layer keeps no thread message queue (window messages are the Qt
// event loop's), so the message mask only documents the caller's intent.
uint32_t MsgWaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t ms,
                                   uint32_t wake_mask);

// Wakes every waiter to look at the objects again: waitable objects call it
// when their state changes outside SetEvent.
void NotifyWaiters();

}  // namespace win32
