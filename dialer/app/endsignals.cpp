/*
 * Turns a signal into a callback through a pipe: the handler writes one byte, and a notifier on
 * the read end runs the callback from the event loop. The pipe and the notifier are globals, so
 * Catch begins with Release to drop an earlier setup.
 */
#include "dialer/app/endsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace endsignals {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
QSocketNotifier* g_notifier = nullptr;

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // Only the write is safe here; the window thread reads the pipe.
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool Catch(QObject* context, std::function<void()> on_signal) {
    Release();
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(g_notifier, &QSocketNotifier::activated, context, [on_signal = std::move(on_signal)] {
        char bytes[16];
        while (read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        on_signal();
    });
    // The context is the notifier's parent and may destroy it first; clearing the pointer then
    // keeps Release from deleting it twice.
    QObject::connect(g_notifier, &QObject::destroyed, [] { g_notifier = nullptr; });
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) sigaction(s, &sa, nullptr);
    return true;
}

void Release() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // The default actions come back before the pipe closes, so a late signal cannot make the
    // handler write to a closed descriptor.
    for (int s : kSignals) sigaction(s, &sa, nullptr);
    delete g_notifier;
    g_notifier = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace endsignals
