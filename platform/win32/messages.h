// Window handles and posted window messages, within a process and across
// processes.
//
// A handle is a 32-bit value this layer hands out, 1..65535 (the stack keeps
// the low 16 bits of a window handle), unique on the machine: the link
// ROOT/Windows/HANDLE names the owning process. A message to a window of
// this process goes into this process's queue; one to another process's
// window goes as a 16-byte datagram to that process's message socket
// ROOT/Windows/pPID, which a receiver thread of the owner reads into its
// queue. A message to a handle no live window holds is dropped.
//
// The queue is the plain one of GetMessage/PeekMessage, unless the program
// installs a sink (a Qt program hands each message to its event queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace win32 {

using HWND = std::uint32_t;
using UINT = std::uint32_t;
using WPARAM = std::uint32_t;
using LPARAM = std::uint32_t;

inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A new window handle of this process (0 when none can be made: every
// handle is taken, or the message socket cannot be made).
HWND CreateWindowHandle();
void DestroyWindowHandle(HWND window);
bool IsWindow(HWND window);  // a live window of this process

// Posts without waiting. False when the window is unknown here or its
// process cannot be reached.
bool PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Posts WM_QUIT to the calling process's queue.
void PostQuitMessage(int code);

// The next message of the queue for `window` (0: any), waiting for it;
// false for WM_QUIT.
bool GetMessage(MSG* msg, HWND window = 0);
// The next message, if one is queued; removed when `remove` is set.
bool PeekMessage(MSG* msg, HWND window = 0, bool remove = true);
// Waits until a message is queued or the time is up; true when one is.
bool WaitMessage(std::chrono::milliseconds limit);

// Where this process's messages go instead of the plain queue; an empty
// function restores the queue. The sink runs on the poster's or the
// receiver's thread and must only hand the message on.
void SetMessageSink(std::function<void(const MSG&)> sink);

// The 16-byte wire form of a message between processes (little-endian).
inline constexpr std::size_t kMessageBytes = 16;
void EncodeMessage(const MSG& msg, std::uint8_t out[kMessageBytes]);
bool DecodeMessage(const std::uint8_t* bytes, std::size_t length, MSG* msg);

// Messages the receiver dropped: malformed, or for no live window.
std::uint64_t DroppedMessages();

}  // namespace win32
