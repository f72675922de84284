/*
 * One hook and two flags are kept per thread, so threads do not affect each other's calls. A Call
 * that finds the thread idle claims it, Yield runs the hook between waits until the hook returns
 * zero or the call is cancelled, and the destructor frees the thread again.
 */
#include "winsock/blocking.h"

#include "winsock/winsock.h"

namespace wsock32 {
namespace {

thread_local FARPROC hook = nullptr;
thread_local bool in_call = false;
thread_local bool cancelled = false;

}  // namespace

namespace blocking {

bool Hooked() { return hook != nullptr; }

Call::Call() : ok_(!in_call) {
    if (!ok_) {
        WSASetLastError(WSAEINPROGRESS);
        return;
    }
    in_call = true;
    cancelled = false;
}

Call::~Call() {
    // A refused Call must leave the flags alone: they belong to the outer call still running on
    // this thread.
    if (!ok_) return;
    in_call = false;
    cancelled = false;
}

bool Call::Yield() {
    if (cancelled) return false;
    if (hook) {
        // The hook may run a message loop; its own Winsock calls meet WSAEINPROGRESS.
        for (int i = 0; i < 1000 && !cancelled && hook(); ++i) {
        }
    }
    return !cancelled;
}

}  // namespace blocking

FARPROC WSASetBlockingHook(FARPROC new_hook) {
    if (in_call) {
        WSASetLastError(WSAEINPROGRESS);
        return nullptr;
    }
    FARPROC old = hook;
    hook = new_hook;
    return old;
}

int WSAUnhookBlockingHook() {
    hook = nullptr;
    return 0;
}

int WSACancelBlockingCall() {
    if (!in_call) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    cancelled = true;
    return 0;
}

bool WSAIsBlocking() { return in_call; }

}  // namespace wsock32
