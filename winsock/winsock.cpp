/*
 * Offers the Winsock socket calls by turning them into numbered requests to the stack through
 * SockIo. Call refuses a request before WSAStartup and passes the others to Request, which records
 * the error for the thread. When the thread has a blocking hook, accept, connect, send, recv,
 * recvfrom and select wait in short slices instead, so that the hook runs and can cancel with
 * WSAEINTR; a blocking::Call that is not ok ends them with WSAEINPROGRESS. The byte-order and
 * address text functions need neither the stack nor a start-up.
 */
#include "winsock/winsock.h"

#include "winsock/async.h"
#include "winsock/blocking.h"
#include "winsock/startup.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace wsock32 {

namespace {

// Request overwrites this on success too, so code that makes a further request must first save an
// error it still needs, as connect does.
thread_local int last_error = 0;

// The values are the request codes the stack is called with, so they must not be renumbered. The
// function Request below hides the enum's name, and only the enumerators are used.
enum Request : std::uint32_t {
    kAccept = 1,
    kBind = 2,
    kCloseSocket = 3,
    kConnect = 4,
    kIoctlSocket = 5,
    kGetPeerName = 6,
    kGetSockName = 7,
    kGetSockOpt = 8,
    kListen = 9,
    kRecv = 10,
    kRecvFrom = 11,
    kSelect = 12,
    kSend = 13,
    kSendTo = 14,
    kSetSockOpt = 15,
    kShutdown = 16,
    kSocket = 17,
    kAsyncSelect = 18,
};

std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
// Keeps the low 32 bits without extending the sign: -1 becomes 0x00000000FFFFFFFF.
std::uint64_t Int(std::int64_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); }

// One request; the record's error word becomes the thread's last error.
int Request(std::uint32_t request, std::uint64_t p0 = 0, std::uint64_t p1 = 0, std::uint64_t p2 = 0,
         std::uint64_t p3 = 0, std::uint64_t p4 = 0, std::uint64_t p5 = 0) {
    Result r = SockIo(request, p0, p1, p2, p3, p4, p5);
    last_error = r.error;
    return r.result;
}

// A Winsock call of the application: refused before WSAStartup.
int Call(std::uint32_t request, std::uint64_t p0 = 0, std::uint64_t p1 = 0, std::uint64_t p2 = 0,
         std::uint64_t p3 = 0, std::uint64_t p4 = 0, std::uint64_t p5 = 0) {
    if (!RequireStarted()) return SOCKET_ERROR;
    return Request(request, p0, p1, p2, p3, p4, p5);
}

// Any result but 0, a failure included, counts as not blocking; the caller then goes straight to
// the stack and gets its error there.
bool IsBlockingSocket(SOCKET s) { return Request(102, s) == 0; }

// Waits until the socket is ready for `events` (FD_ bits, request 103), in
// slices with the thread's blocking hook between them. False with the error
// set when the call was cancelled or the socket is gone.
bool HookedWait(blocking::Call& call, SOCKET s, std::uint8_t events) {
    for (;;) {
        // Filled again each round, because select leaves only ready sockets in it. Reading and
        // accepting use the read set, other events the write set.
        fd_set set{1, {s}};
        timeval tv{0, blocking::kSliceMs * 1000};
        const bool read = events & (FD_READ | FD_ACCEPT);
        const int r = Request(kSelect, 0, read ? Ptr(&set) : 0, read ? 0 : Ptr(&set), 0, Ptr(&tv));
        if (r < 0) return false;
        if (r > 0) return true;
        if (!call.Yield()) {
            last_error = WSAEINTR;
            return false;
        }
    }
}

// A blocking call on a blocking socket of a thread with a hook: the wait
// runs in slices so that the hook runs and can cancel; otherwise the stack
// blocks the call itself.
template <typename Op>
int Hooked(SOCKET s, std::uint8_t events, Op op) {
    // Checked here because the operations passed in use Request, which does not check the start-up
    // itself.
    if (!RequireStarted()) return SOCKET_ERROR;
    if (!blocking::Hooked() || !IsBlockingSocket(s)) return op();
    blocking::Call call;
    if (!call.ok()) {
        last_error = WSAEINPROGRESS;
        return SOCKET_ERROR;
    }
    if (!HookedWait(call, s, events)) return SOCKET_ERROR;
    return op();
}

SOCKET AsSocket(int result) { return result < 0 ? INVALID_SOCKET : static_cast<SOCKET>(result); }

// One part of dotted text: decimal, 0x hex or 0 octal; false when malformed.
bool Part(const char*& p, std::uint64_t& value) {
    unsigned base = 10;
    if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    } else if (*p == '0') {
        // The leading 0 stays in place and is read as a digit, so "0" alone is 0, "010" is 8 and
        // "08" is refused in the loop.
        base = 8;
    }
    // Refuses an empty part, as in "1..2". A letter passes here even in a decimal part, but the
    // loop stops at it and inet_addr refuses it as neither a dot nor the end.
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    value = 0;
    for (; *p; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = static_cast<unsigned>(*p - 'A' + 10);
        else
            break;
        if (d >= base) return false;
        value = value * base + d;
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        if (value > 0xFFFFFFFFull) return false;
    }
    return true;
}

}  // namespace

// Swaps without asking for the byte order, which fits a little-endian host: 80 is 0x0050 and
// becomes 0x5000. Swapping twice restores the value, so ntohs is the same operation.
std::uint16_t htons(std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); }
std::uint16_t ntohs(std::uint16_t v) { return htons(v); }
std::uint32_t htonl(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
std::uint32_t ntohl(std::uint32_t v) { return htonl(v); }

std::uint32_t inet_addr(const char* text) {
    if (!text) return INADDR_NONE;
    std::uint64_t parts[4] = {};
    int n = 0;
    const char* p = text;
    for (;;) {
        // n is tested first, so a fifth part is refused before it could be written past the array.
        // A trailing dot fails in Part, which finds no digit.
        if (n == 4 || !Part(p, parts[n])) return INADDR_NONE;
        ++n;
        if (*p == 0) break;
        if (*p != '.') return INADDR_NONE;
        ++p;
    }
    std::uint32_t host = 0;
    // Every part but the last is one byte; the last fills what is left.
    for (int i = 0; i < n - 1; ++i) {
        if (parts[i] > 0xFF) return INADDR_NONE;
        host |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
    }
    // Two parts leave 24 bits for the last, three leave 16 and four leave 8. "10.1.2" has n = 3
    // and a limit of 65535, and becomes 10.1.0.2.
    std::uint64_t limit = n == 1 ? 0xFFFFFFFFull : (1ull << (8 * (5 - n))) - 1;
    if (parts[n - 1] > limit) return INADDR_NONE;
    host |= static_cast<std::uint32_t>(parts[n - 1]);
    return htonl(host);
}

char* inet_ntoa(in_addr address) {
    thread_local char text[16];
    std::uint8_t b[4];
    std::memcpy(b, &address.s_addr, 4);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

SOCKET socket(int af, int type, int protocol) { return AsSocket(Call(kSocket, Int(af), Int(type), Int(protocol))); }

int bind(SOCKET s, const sockaddr* name, int namelen) { return Call(kBind, s, Ptr(name), Int(namelen)); }

int connect(SOCKET s, const sockaddr* name, int namelen) {
    if (!RequireStarted()) return SOCKET_ERROR;
    if (!blocking::Hooked() || !IsBlockingSocket(s)) return Request(kConnect, s, Ptr(name), Int(namelen));
    blocking::Call call;
    if (!call.ok()) {
        last_error = WSAEINPROGRESS;
        return SOCKET_ERROR;
    }
    // Started without blocking, then waited for in slices.
    Request(101, s, 1);
    int r = Request(kConnect, s, Ptr(name), Int(namelen));
    // Only a connection still under way is waited for. r keeps the failure from connect unless
    // select reports the socket, so a cancel or a failed select returns an error.
    if (r != 0 && last_error == WSAEWOULDBLOCK) {
        for (;;) {
            // Success shows in the write set and failure in the exception set, so both are watched
            // and SO_ERROR then tells the outcome.
            fd_set w{1, {s}}, e{1, {s}};
            timeval tv{0, blocking::kSliceMs * 1000};
            const int n = Request(kSelect, 0, 0, Ptr(&w), Ptr(&e), Ptr(&tv));
            if (n < 0) break;
            if (n > 0) {
                int error = 0, len = sizeof error;
                Request(kGetSockOpt, s, Int(SOL_SOCKET), Int(SO_ERROR), Ptr(&error), Ptr(&len));
                r = error ? SOCKET_ERROR : 0;
                last_error = error;
                break;
            }
            if (!call.Yield()) {
                last_error = WSAEINTR;
                break;
            }
        }
    }
    // Going back to blocking mode is a request too and would overwrite the error of the connect.
    // The socket was blocking on entry, so 0 restores its mode.
    const int saved = last_error;
    Request(101, s, 0);
    last_error = saved;
    return r;
}

int listen(SOCKET s, int backlog) { return Call(kListen, s, Int(backlog)); }

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    return AsSocket(Hooked(s, FD_ACCEPT, [&] { return Request(kAccept, s, Ptr(addr), Ptr(addrlen)); }));
}

int send(SOCKET s, const char* buf, int len, int flags) {
    return Hooked(s, FD_WRITE, [&] { return Request(kSend, s, Ptr(buf), Int(len), Int(flags)); });
}

// Goes to the stack in one request, without the sliced wait that send has.
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    return Call(kSendTo, s, Ptr(buf), Int(len), Int(flags), Ptr(to), Int(tolen));
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return Hooked(s, FD_READ, [&] { return Request(kRecv, s, Ptr(buf), Int(len), Int(flags)); });
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return Hooked(s, FD_READ,
                  [&] { return Request(kRecvFrom, s, Ptr(buf), Int(len), Int(flags), Ptr(from), Ptr(fromlen)); });
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    if (!RequireStarted()) return SOCKET_ERROR;
    if (!blocking::Hooked()) return Request(kSelect, Int(nfds), Ptr(readfds), Ptr(writefds), Ptr(exceptfds), Ptr(timeout));
    // With a hook: slices of the time-out, each on fresh copies of the sets.
    blocking::Call call;
    if (!call.ok()) {
        last_error = WSAEINPROGRESS;
        return SOCKET_ERROR;
    }
    const fd_set empty{};
    const fd_set r0 = readfds ? *readfds : empty, w0 = writefds ? *writefds : empty, e0 = exceptfds ? *exceptfds : empty;
    // -1 stands for no time-out, which a null pointer asks for; the loop then ends only with a
    // ready socket, an error or a cancel.
    std::int64_t left_us = timeout ? std::int64_t{timeout->tv_sec} * 1000000 + timeout->tv_usec : -1;
    for (;;) {
        const std::int64_t slice = left_us < 0 || left_us > blocking::kSliceMs * 1000 ? blocking::kSliceMs * 1000 : left_us;
        timeval tv{static_cast<std::int32_t>(slice / 1000000), static_cast<std::int32_t>(slice % 1000000)};
        // An empty slice clears the caller's sets, so they are refilled from the copies before
        // each request.
        if (readfds) *readfds = r0;
        if (writefds) *writefds = w0;
        if (exceptfds) *exceptfds = e0;
        const int n = Request(kSelect, Int(nfds), Ptr(readfds), Ptr(writefds), Ptr(exceptfds), Ptr(&tv));
        // Ready sockets and errors both return at once; Request has stored the error already.
        if (n != 0) return n;
        // Only a finite time-out counts down. A time-out of zero gives a slice of 0: one look at
        // the sockets, then a return before Yield.
        if (left_us >= 0 && (left_us -= slice) <= 0) return 0;
        if (!call.Yield()) {
            last_error = WSAEINTR;
            return SOCKET_ERROR;
        }
    }
}

int closesocket(SOCKET s) { return Call(kCloseSocket, s); }

int shutdown(SOCKET s, int how) { return Call(kShutdown, s, Int(how)); }

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return Call(kGetSockName, s, Ptr(name), Ptr(namelen)); }

int getpeername(SOCKET s, sockaddr* name, int* namelen) { return Call(kGetPeerName, s, Ptr(name), Ptr(namelen)); }

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    return Call(kGetSockOpt, s, Int(level), Int(optname), Ptr(optval), Ptr(optlen));
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    return Call(kSetSockOpt, s, Int(level), Int(optname), Ptr(optval), Int(optlen));
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) { return Call(kIoctlSocket, s, Int(cmd), Ptr(argp)); }

int WSAAsyncSelect(SOCKET s, HWND window, u_int message, long events) {
    const int r = Call(kAsyncSelect, s, window, message, Int(events));
    // An events value of 0 asks for no messages, so it needs no pump, and neither does a failed
    // request.
    if (r == 0 && events != 0) EnsurePump();  // someone must turn the stack's entries into messages
    return r;
}

int __WSAFDIsSet(SOCKET s, fd_set* set) { return set && FdIsSet(s, set) ? 1 : 0; }

// Reading the error does not clear it. Neither function needs a start-up, since RequireStarted
// itself reports through WSASetLastError.
int WSAGetLastError() { return last_error; }
void WSASetLastError(int error) { last_error = error; }

}  // namespace wsock32
