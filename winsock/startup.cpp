#include "winsock/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/process.h"
#include "winsock/device.h"
#include "winsock/extensions.h"
#include "winsock/winsock.h"

namespace wsock32 {
namespace {

constexpr WORD kVersion = MAKEWORD(1, 1);
constexpr int kDialerKind = 2;
constexpr int kAppsGone = 4;

std::mutex start_lock;
int start_count = 0;
pid_t started_by = 0;  // a forked child inherits the count but was never counted across processes

std::string Setting(const char* key, const char* fallback) {
    ShortString value;
    if (get_globalsetting_s(&value, key) != 0 || value.empty()) return fallback;
    return value.str();
}

// Each dialer interface that no dialer has claimed (state 0) and whose dial
// option logs in by itself gets a dialer started for it: on load (1), on load
// with logout at the end (2) or on network activity (3). With option 0 the
// user starts the dialer.
void StartDialersOnDemand() {
    const int n = NumInterfaces();
    for (int i = 1; i <= n && i <= 16; ++i) {
        int kind = 0;
        if (GetInterfaceInfo(i, &kind, nullptr, 0) < 0 || kind != kDialerKind || GetInterfaceState(i) != 0) continue;
        std::uint8_t option = 0xFF;
        GetDialerSettings(i, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, &option, nullptr);
        if (option >= 1 && option <= 3) win32::StartProgram({DialerProgram(), std::to_string(i)});
    }
}

// The last application has gone: every dialer interface with a dialer
// attached learns it through state 4.
void ApplicationsGone() {
    const int n = NumInterfaces();
    for (int i = 1; i <= n && i <= 16; ++i) {
        int kind = 0;
        if (GetInterfaceInfo(i, &kind, nullptr, 0) < 0 || kind != kDialerKind) continue;
        const int state = GetInterfaceState(i);
        if (state == 1 || state == 3 || state == 5 || state == 6) SetInterfaceState(i, kAppsGone);
    }
}

void Leave() {
    if (started_by != getpid()) return;
    started_by = 0;
    if (SockIo(1021).result <= 0) ApplicationsGone();
}

void AtExit() {
    std::lock_guard<std::mutex> g(start_lock);
    if (start_count > 0) {
        start_count = 0;
        Leave();
    }
}

}  // namespace

bool RequireStarted() {
    std::lock_guard<std::mutex> g(start_lock);
    if (start_count > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

int WSAStartup(WORD version_requested, WSADATA* data) {
    const unsigned major = version_requested & 0xFF, minor = version_requested >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (!data) return WSAEFAULT;
    std::lock_guard<std::mutex> g(start_lock);
    if (start_count == 0 || started_by != getpid()) {
        // The stack must answer before an application counts.
        const Result r = SockIo(1015);
        if (r.result < 0) return r.error ? r.error : WSASYSNOTREADY;
        SockIo(1020);
        started_by = getpid();
        static bool hooked = (std::atexit(AtExit), true);
        (void)hooked;
        StartDialersOnDemand();
    }
    ++start_count;
    std::memset(data, 0, sizeof *data);
    data->wVersion = kVersion;
    data->wHighVersion = kVersion;
    std::strcpy(data->szDescription, "Quenlo Winsock 1.1");
    std::strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 256;
    data->iMaxUdpDg = 8192;
    return 0;
}

int WSACleanup() {
    std::lock_guard<std::mutex> g(start_lock);
    if (start_count == 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    if (--start_count == 0) Leave();
    return 0;
}

std::string PumpProgram() { return Setting("pump-program", "evpump"); }
std::string DialerProgram() { return Setting("dialer-program", "linkup"); }

}  // namespace wsock32
