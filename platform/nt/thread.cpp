// System threads are std::threads behind a handle of our own.
#include "platform/nt/thread.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

namespace nt {

namespace {
// Within a TCP stream or a ping flood the next frame comes within tens of
// microseconds; measured on this machine (bench/ with QUENLO_LINGER_US).
constexpr std::chrono::nanoseconds kDefaultLinger = std::chrono::microseconds(50);
}  // namespace

struct SystemThread {
    std::thread thread;
};

SystemThread* CreateSystemThread(ThreadRoutine routine, void* context) {
    if (routine == nullptr) return nullptr;
    auto* handle = new (std::nothrow) SystemThread;
    if (handle == nullptr) return nullptr;
    try {
        handle->thread = std::thread(routine, context);
    } catch (const std::system_error&) {
        delete handle;
        return nullptr;
    }
    return handle;
}

void JoinSystemThread(SystemThread* handle) {
    if (handle == nullptr) return;
    if (handle->thread.joinable()) {
        // A thread that ends itself cannot wait for itself.
        if (handle->thread.get_id() == std::this_thread::get_id())
            handle->thread.detach();
        else
            handle->thread.join();
    }
    delete handle;
}

void DelayExecution(std::uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::chrono::nanoseconds Linger::Window() {
    static const std::chrono::nanoseconds window = [] {
        std::chrono::nanoseconds w = kDefaultLinger;
        const char* text = std::getenv("QUENLO_LINGER_US");
        if (text == nullptr || *text == '\0') return w;
        char* end = nullptr;
        const long us = std::strtol(text, &end, 10);
        if (*end != '\0' || us < 0 || us > 10000) {
            std::fprintf(stderr, "QUENLO_LINGER_US=\"%s\" is not 0 to 10000 microseconds; ignored\n", text);
            return w;
        }
        return std::chrono::nanoseconds(std::chrono::microseconds(us));
    }();
    return window;
}

std::uint32_t CurrentThreadId() {
    // Not cached: a forked child's thread has an identity of its own.
    return static_cast<std::uint32_t>(gettid());
}

}  // namespace nt
