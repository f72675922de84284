/*
 * Runs host, service and protocol look-ups in the background and reports each outcome as a window
 * message, and passes the stack's queued notifications on to windows. A look-up copies its inputs,
 * registers a handle and works on a detached thread, which packs the answer into the caller's
 * buffer before posting; the buffer must therefore stay valid after the call returns. Cancelling
 * and completing meet in the shared table of running look-ups. Separately, a flag kept by the
 * daemon decides when a pump program has to be started.
 */
#include "winsock/async.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/messages.h"
#include "platform/win32/process.h"
#include "winsock/device.h"
#include "winsock/netdb.h"
#include "winsock/startup.h"
#include "winsock/winsock.h"

namespace wsock32 {
namespace {

constexpr int kFirstWaitMs = 500;
constexpr int kMostPerPass = 16;  // the stack's queue holds 16

std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// Asynchronous look-ups still running, by handle.
struct Lookup {
    std::mutex m;
    bool cancelled = false;
    bool done = false;
};
// Guards the table alone. The worker takes it while holding a look-up's m, so nothing may wait for
// an m while holding this lock, or the two could deadlock.
std::mutex lookups_lock;
std::map<HANDLE, std::shared_ptr<Lookup>> lookups;
std::atomic<HANDLE> next_handle{1};

// Runs `work` (which fills the buffer and answers the error and the length)
// on a thread of its own, then posts the result unless it was cancelled.
HANDLE Start(HWND window, u_int message, std::function<int(int* length)> work) {
    if (!RequireStarted()) return 0;
    HANDLE h = next_handle++;
    // 0 is what Start answers on failure, so it is skipped when the counter wraps.
    if (h == 0) h = next_handle++;
    auto lookup = std::make_shared<Lookup>();
    {
        std::lock_guard<std::mutex> g(lookups_lock);
        // The entry is in place before the thread exists; otherwise a quick look-up could erase it
        // first and leave a finished entry behind.
        lookups[h] = lookup;
    }
    // Everything is captured by value, because Start returns while the thread is still running.
    std::thread([=] {
        int length = 0;
        // The work runs without a lock, so a cancel does not have to wait for it.
        const int error = work(&length);
        // Held until the message is posted: a cancel that gets m first suppresses the message, and
        // one that comes later finds done set and fails. A successful cancel thus means that no
        // message follows.
        std::lock_guard<std::mutex> g(lookup->m);
        {
            std::lock_guard<std::mutex> g2(lookups_lock);
            lookups.erase(h);
        }
        lookup->done = true;
        if (lookup->cancelled) return;
        // The last parameter has the error in its high 16 bits and the length in its low 16:
        // WSAENOBUFS (10055, 0x2747) with length 100 gives 0x27470064.
        win32::PostMessage(window, message, h,
                           static_cast<std::uint32_t>(error) << 16 | (static_cast<std::uint32_t>(length) & 0xFFFF));
    }).detach();
    return h;
}

// The packed record, or WSAENOBUFS with the size it needs.
int Packed(int used, int buflen, int* length, std::function<int(char*, int)> pack) {
    if (used >= 0) {
        *length = used;
        return 0;
    }
    // A negative used means the record did not fit. It is packed again into a scratch buffer just
    // to learn its size, and that copy is dropped.
    std::unique_ptr<char[]> big(new char[65536]);
    *length = pack(big.get(), 65536);
    (void)buflen;
    return WSAENOBUFS;
}

}  // namespace

int AsyncProcess() {
    int delivered = 0;
    for (int i = 0; i < kMostPerPass; ++i) {
        std::uint32_t a = 0, b = 0, c = 0, d = 0;
        // Only the first request of a pass waits, up to half a second; the later ones collect what
        // is already queued. A result other than 1 ends the pass.
        const Result r = SockIo(1034, Ptr(&a), Ptr(&b), Ptr(&c), Ptr(&d), i == 0 ? kFirstWaitMs : 0);
        if (r.result != 1) break;
        // The four words are passed on in order as window, message and its two parameters. One
        // that cannot be posted is not counted, and the pass goes on.
        if (win32::PostMessage(a, b, c, d)) ++delivered;
    }
    return delivered;
}

int getprocesscount() { return SockIo(1015).result; }

int SetAsyncActive(int flag) {
    // The request stores the flag and answers its previous value, which is returned unchanged even
    // when the flag is set again below.
    const int previous = SockIo(1024, static_cast<std::uint32_t>(flag)).result;
    // Switching off while more than one process holds the device would leave the others without a
    // pump, so the flag goes back to 1 and a new pump program is started.
    if (flag == 0 && getprocesscount() > 1) {
        SockIo(1024, 1);
        win32::StartProgram({PumpProgram()});
    }
    return previous;
}

void EnsurePump() {
    // Setting the flag and learning its old value is one request, so a caller that finds it
    // already set starts nothing. A failed request, with -1, starts nothing either.
    if (SockIo(1024, 1).result == 0) win32::StartProgram({PumpProgram()});
}

HANDLE WSAAsyncGetHostByName(HWND window, u_int message, const char* name, char* buf, int buflen) {
    // The name is copied because the caller may release it before the thread reads it; null
    // becomes an empty name.
    const std::string n = name ? name : "";
    return Start(window, message, [=](int* length) {
        resolver::Host host;
        const int e = resolver::ByName(n, AF_INET, &host);
        if (e) return e;
        // The inner function may capture by reference, since Packed calls it before this look-up
        // returns.
        return Packed(netdb::PackHost(host, buf, buflen), buflen, length,
                      [&](char* b, int l) { return netdb::PackHost(host, b, l); });
    });
}

HANDLE WSAAsyncGetHostByAddr(HWND window, u_int message, const char* addr, int len, int type, char* buf,
                             int buflen) {
    std::vector<std::uint8_t> a;
    // Only 1 to 16 bytes are copied, enough for an IPv4 or an IPv6 address; any other length, or
    // null, hands an empty address to the look-up.
    if (addr && len > 0 && len <= 16) a.assign(addr, addr + len);
    return Start(window, message, [=](int* length) {
        resolver::Host host;
        const int e = resolver::ByAddress(a, type, &host);
        if (e) return e;
        return Packed(netdb::PackHost(host, buf, buflen), buflen, length,
                      [&](char* b, int l) { return netdb::PackHost(host, b, l); });
    });
}

HANDLE WSAAsyncGetServByName(HWND window, u_int message, const char* name, const char* proto, char* buf,
                             int buflen) {
    const std::string n = name ? name : "", p = proto ? proto : "";
    // A null proto, meaning any protocol, would be lost in the copied string, so it is remembered
    // separately and turned back into null for the search.
    const bool any = proto == nullptr;
    return Start(window, message, [=](int* length) {
        std::vector<std::string> row;
        const int e = netdb::FindService(n.c_str(), 0, any ? nullptr : p.c_str(), &row);
        if (e) return e;
        return Packed(netdb::PackService(row, buf, buflen), buflen, length,
                      [&](char* b, int l) { return netdb::PackService(row, b, l); });
    });
}

HANDLE WSAAsyncGetServByPort(HWND window, u_int message, int port, const char* proto, char* buf, int buflen) {
    const std::string p = proto ? proto : "";
    const bool any = proto == nullptr;
    return Start(window, message, [=](int* length) {
        std::vector<std::string> row;
        // The port arrives in network byte order, as Winsock passes it, and is searched for in
        // host order: htons(80) becomes 80 again.
        const int e = netdb::FindService(nullptr, ntohs(static_cast<std::uint16_t>(port)), any ? nullptr : p.c_str(), &row);
        if (e) return e;
        return Packed(netdb::PackService(row, buf, buflen), buflen, length,
                      [&](char* b, int l) { return netdb::PackService(row, b, l); });
    });
}

HANDLE WSAAsyncGetProtoByName(HWND window, u_int message, const char* name, char* buf, int buflen) {
    const std::string n = name ? name : "";
    return Start(window, message, [=](int* length) {
        std::vector<std::string> row;
        const int e = netdb::FindProtocol(n.c_str(), 0, &row);
        if (e) return e;
        return Packed(netdb::PackProtocol(row, buf, buflen), buflen, length,
                      [&](char* b, int l) { return netdb::PackProtocol(row, b, l); });
    });
}

HANDLE WSAAsyncGetProtoByNumber(HWND window, u_int message, int number, char* buf, int buflen) {
    return Start(window, message, [=](int* length) {
        std::vector<std::string> row;
        const int e = netdb::FindProtocol(nullptr, number, &row);
        if (e) return e;
        return Packed(netdb::PackProtocol(row, buf, buflen), buflen, length,
                      [&](char* b, int l) { return netdb::PackProtocol(row, b, l); });
    });
}

int WSACancelAsyncRequest(HANDLE request) {
    if (!RequireStarted()) return SOCKET_ERROR;
    std::shared_ptr<Lookup> lookup;
    {
        std::lock_guard<std::mutex> g(lookups_lock);
        auto it = lookups.find(request);
        // Taking a share keeps the look-up alive after the table's lock is released, even if the
        // thread erases the entry at that moment.
        if (it != lookups.end()) lookup = it->second;
    }
    if (!lookup) {
        WSASetLastError(WSAEINVAL);  // unknown, or already complete
        return SOCKET_ERROR;
    }
    std::lock_guard<std::mutex> g(lookup->m);
    // Tested again under m, as the thread may have finished since the table was searched. A second
    // cancel of a look-up still running also fails here.
    if (lookup->cancelled || lookup->done) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    lookup->cancelled = true;
    return 0;
}

}  // namespace wsock32
