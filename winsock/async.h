// Asynchronous processing: the notification entries of the stack delivered
// as the window messages applications asked for, and the count and flag the
// notification pump works with.
#pragma once

#include <cstdint>

namespace wsock32 {

// Takes the stack's notification entries (waiting up to 500 ms for the
// first) and posts each {window, message, wParam, lParam} to its window;
// the number delivered.
int AsyncProcess();
// The number of processes that have the stack open.
int getprocesscount();
// Exchanges the asynchronous-active flag; the previous value. When it is
// cleared while other processes still use the stack, it is set again and a
// new pump is started, so a process that came after the pump's last count
// is not left without one.
int SetAsyncActive(int flag);
// Sets the flag and starts the pump when it was clear (the first
// asynchronous select of any process).
void EnsurePump();

}  // namespace wsock32
