// The notification pump. It holds the machine's mutex "quenlo_evpump" while
// it delivers the stack's notifications, and ends when it is the last
// process using the stack. A second pump finds the mutex and ends at once.
#include "platform/win32/namedmutex.h"
#include "winsock/async.h"

int main() {
    const win32::HANDLE mutex = win32::CreateMutex("quenlo_evpump");
    if (win32::GetLastError() == win32::ERROR_ALREADY_EXISTS) {
        win32::CloseHandle(mutex);
        return 0;
    }
    do {
        wsock32::AsyncProcess();
    } while (wsock32::getprocesscount() > 1);  // 1: the pump alone; below 1: the stack is gone
    win32::CloseHandle(mutex);
    wsock32::SetAsyncActive(0);
    return 0;
}
