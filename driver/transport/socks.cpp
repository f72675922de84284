/*
 * Offers the stack's sockets to applications as small numbers, with calls in the Winsock manner.
 * SOCKET_TABLE maps a descriptor to its TSocket; a typical call takes the socket lock, passes
 * VALID and forwards to the object's method, which OnSocket packs into one step. Failures return
 * -1 with the reason in the calling thread's ERRNO. Stream and datagram sockets come from makers
 * that their modules register through SET_MAKER, so that must happen before _SOCKET can offer
 * them. SELECT gives the lock up while it sleeps. A socket can outlive its descriptor in SOCKETS
 * while its protocol finishes the close.
 */
#include "driver/transport/socks.h"

#include <atomic>
#include <cstring>

#include "driver/services/hex.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"

namespace SOCKS {

// Slot 0 stays empty, so 0 can mean "no descriptor". Read and change the table under the socket
// lock.
TSocket* SOCKET_TABLE[MAX_DESCRIPTORS + 1] = {};

namespace {

using SOCK_IP::SockHold;
using SOCK_IP::SOCKETS;

// A null entry means the module is not running. Index 0 is unused, and raw sockets need no maker.
SocketMaker makers[3] = {};  // by type: 1 stream, 2 datagram
// In seconds; SOCKETTIMEOUT converts to milliseconds.
TcpTimeouts DefaultTcpTimeouts() { return {30, 30, 600}; }
TcpTimeoutHook tcp_timeouts = DefaultTcpTimeouts;

// The event bits that SELECT asks of a socket for membership in the read, write and except set.
constexpr std::uint16_t READ_MASK = 0x29;
constexpr std::uint16_t WRITE_MASK = 0x02;
constexpr std::uint16_t EXCEPT_MASK = 0x44;
// The largest value that survives the cast to 32 signed bits for FUTURE, a little under 25 days.
constexpr std::int64_t MAX_TIMEOUT_MS = 0x7FFFFFFF;

// Atomic because SELECT changes it while it does not hold the socket lock, and SELECT_SLEEPERS
// reads it without one.
std::atomic<std::int32_t> select_sleepers{0};

// The answer holds only while the lock is kept; ACCEPT therefore asks again after waiting. A
// closed descriptor's number is handed out again at once if it is the lowest.
std::int32_t LowestFree() {
    for (std::int32_t d = 1; d <= MAX_DESCRIPTORS; ++d)
        if (!SOCKET_TABLE[d]) return d;
    return 0;
}

// The type a protocol implies for type 0.
std::int32_t TypeOf(std::int32_t type, std::int32_t protocol) {
    // Type 0 with protocol 6 gives 1, with 17 gives 2, and with anything else, 0 included, gives
    // 3, a raw socket.
    if (type != 0) return type;
    if (protocol == 6) return 1;
    if (protocol == 17) return 2;
    return 3;
}

// One call on one descriptor: the lock, VALID, the operation.
template <typename F>
std::int32_t OnSocket(std::int32_t s, F operation) {
    // Held until the operation has returned, so the table lookup and the call see the same socket.
    // VALID has already set the error when -1 is returned.
    SockHold hold;
    if (!VALID(s)) return -1;
    return operation(*SOCKET_TABLE[s]);
}

// The owner recorded here is what VALID compares with the caller and what KILLSOCKETS selects by.
// The slot must be free.
void Enter(std::int32_t d, TSocket* socket) {
    SOCKET_TABLE[d] = socket;
    socket->descriptor = d;
    socket->owner = GET_PROCESS_ID();
}

}  // namespace

std::int32_t& ERRNO() {
    // One word per thread, so a failure in one thread does not overwrite the code another is about
    // to read.
    thread_local std::int32_t error_word = 0;
    return error_word;
}

// The -1 lets a caller record the error and leave in a single return statement.
std::int32_t ERROR(std::int32_t code) {
    ERRNO() = code;
    return -1;
}

std::uint32_t GET_PROCESS_ID() { return VXD_GET_PID(); }
std::uint32_t GET_THREAD_ID() { return VXD_GET_THREADID(); }

// Call with the socket lock held. The range is tested before the table is indexed, and ISSOCKET
// before the object's fields are used. A socket already closed by its user is refused even while
// it still occupies its slot.
bool VALID(std::int32_t s) {
    TSocket* socket = s >= 1 && s <= MAX_DESCRIPTORS ? SOCKET_TABLE[s] : nullptr;
    bool ok = socket && SOCK_IP::ISSOCKET(socket) && !(socket->flags & SF_USER_CLOSED);
    // Another process's socket is not this caller's to use, unless it administers the stack.
    if (ok && socket->owner != GET_PROCESS_ID() && !VXD_CALLER_IS_ADMIN()) ok = false;
    if (!ok) ERROR(WSAENOTSOCK);
    return ok;
}

// Forgets the entries without closing or freeing the sockets.
void RESET_TABLE() {
    for (TSocket*& e : SOCKET_TABLE) e = nullptr;
}

// Other types are ignored. A null maker withdraws the type.
void SET_MAKER(std::int32_t type, SocketMaker maker) {
    if (type == 1 || type == 2) makers[type] = maker;
}

// Null brings the default back, so the hook can be called without a test.
void SET_TCP_TIMEOUTS(TcpTimeoutHook hook) { tcp_timeouts = hook ? hook : DefaultTcpTimeouts; }

// Returns a socket outside the table and not yet attached; the caller attaches it or gives it to
// DESTROY. Null comes back without an error being set here, so callers choose the code.
TSocket* CREATE_SOCKET(std::int32_t family, std::int32_t type, std::int32_t protocol) {
    type = TypeOf(type, protocol);
    if (family != AF_INET_FAMILY && family != AF_INET6_FAMILY) return nullptr;
    const auto f = static_cast<std::uint16_t>(family);
    if (type == 3) {
        if (family == AF_INET6_FAMILY) {
            TRaw6Socket* s = SOCK_IP::NEW_SOCKET<TRaw6Socket>();
            if (s) s->INIT(f, static_cast<std::uint16_t>(protocol));
            return s;
        }
        TSocket* s = SOCK_IP::NEW_SOCKET<TSocket>();
        if (s) s->INIT(f, static_cast<std::uint16_t>(protocol));
        return s;
    }
    if ((type == 1 || type == 2) && makers[type]) return makers[type](f);
    return nullptr;
}

// ---- Calls

std::int32_t _SOCKET(std::int32_t family, std::int32_t type, std::int32_t protocol) {
    // Held from the search for a descriptor through to Enter, which keeps two callers from taking
    // the same one.
    SockHold hold;
    if (family == 0) family = AF_INET_FAMILY;
    if (family != AF_INET_FAMILY && family != AF_INET6_FAMILY) return ERROR(WSAEAFNOSUPPORT);
    if (type < 0 || type > 3) return ERROR(WSAESOCKTNOSUPPORT);
    // Type and protocol must agree, and type 0 takes the one the protocol implies: (0, 17) becomes
    // a datagram socket, while (1, 17) is refused. (0, 0) passes and later resolves to raw.
    switch (protocol) {
    case 0: break;
    case 6:
        if (type == 0) type = 1;
        if (type != 1) return ERROR(WSAEPROTONOSUPPORT);
        break;
    case 17:
        if (type == 0) type = 2;
        if (type != 2) return ERROR(WSAEPROTONOSUPPORT);
        break;
    case 255:
        if (type == 0) type = 3;
        if (type != 3) return ERROR(WSAEPROTONOSUPPORT);
        break;
    default:
        // The IP header carries one byte of protocol.
        if (type != 3 || protocol < 0 || protocol > 255) return ERROR(WSAEPROTONOSUPPORT);
    }
    // A type whose module is not part of the stack has no socket to offer.
    std::int32_t resolved = TypeOf(type, protocol);
    if ((resolved == 1 || resolved == 2) && !makers[resolved]) return ERROR(WSAESOCKTNOSUPPORT);
    // Looked up first, so a full table is reported before a socket has been built.
    std::int32_t d = LowestFree();
    if (d == 0) return ERROR(WSAENOBUFS);
    TSocket* s = CREATE_SOCKET(family, type, protocol);
    if (!s) return ERROR(WSAENOBUFS);
    // This VALID is the socket's own check, not the descriptor check above. The socket is not
    // attached yet, so DESTROY is all the undoing it needs.
    if (!s->VALID() || !SOCKETS.ROOM(VXD_CALLER_IS_ADMIN())) {
        SOCK_IP::DESTROY(s);
        return ERROR(WSAENOBUFS);
    }
    s->ATTACH(false);
    Enter(d, s);
    return d;
}

std::int32_t ACCEPT(std::int32_t s, std::uint8_t* address, std::int32_t* length) {
    SockHold hold;
    if (!VALID(s)) return -1;
    // With the table already full, the listener is not asked, and no connection is taken from it
    // just to be aborted.
    if (LowestFree() == 0) return ERROR(WSAENOBUFS);
    TSocket* listener = SOCKET_TABLE[s];
    TSocket* child = listener->ACCEPT(address, length);
    if (!child) return -1;
    // The listener may have waited: a socket made meanwhile may hold the
    // descriptor found before, so the lowest free one is taken anew.
    std::int32_t d = LowestFree();
    if (d == 0) {
        // The child has no descriptor through which anybody could close it, so it is aborted here.
        child->linger = {1, 0};
        child->CLOSE();
        return ERROR(WSAENOBUFS);
    }
    Enter(d, child);
    // The caller's length is overwritten with the size of the child's address form, whatever the
    // method left in it.
    if (length) *length = child->SOCKADDR_SIZE();
    // A child comes back only from a listener that lived throughout. The
    // accepted socket carries the listener's asynchronous select, told from
    // now on, when it has a descriptor to be named by.
    if (listener->event_mask != 0 && child->event_mask == 0) {
        child->window = listener->window;
        child->message = listener->message;
        child->event_mask = listener->event_mask;
        child->REARM(listener->event_mask);
    }
    return d;
}

std::int32_t BIND(std::int32_t s, const std::uint8_t* address, std::int32_t length) {
    return OnSocket(s, [&](TSocket& k) { return k.BIND(address, length); });
}

std::int32_t CLOSESOCKET(std::int32_t s) {
    SockHold hold;
    if (!VALID(s)) return -1;
    // A socket its user closes notifies nothing more, also while TCP finishes
    // it or when the close must be repeated. The object is not touched after
    // CLOSE: a close that waited may find it freed by another caller.
    SOCKET_TABLE[s]->event_mask = 0;
    std::int32_t r = SOCKET_TABLE[s]->CLOSE();
    // A close that fails keeps its slot, so the caller can repeat it with the same descriptor.
    if (r == 0) SOCKET_TABLE[s] = nullptr;
    return r;
}

std::int32_t CONNECT(std::int32_t s, const std::uint8_t* address, std::int32_t length) {
    return OnSocket(s, [&](TSocket& k) { return k.CONNECT(address, length); });
}

std::int32_t IOCTLSOCKET(std::int32_t s, std::uint32_t command, std::uint32_t* argument) {
    return OnSocket(s, [&](TSocket& k) {
        // The method takes a reference, so a null argument is replaced by a local zero, and
        // whatever is written there is lost.
        std::uint32_t none = 0;
        return k.IOCTL(command, argument ? *argument : none);
    });
}

std::int32_t GETPEERNAME(std::int32_t s, std::uint8_t* address, std::int32_t* length) {
    return OnSocket(s, [&](TSocket& k) {
        // A null length is passed on as 0, a buffer without room; the name calls and GETSOCKOPT
        // share this rule.
        std::int32_t none = 0;
        return k.GETPEERNAME(address, length ? *length : none);
    });
}

std::int32_t GETSOCKNAME(std::int32_t s, std::uint8_t* address, std::int32_t* length) {
    return OnSocket(s, [&](TSocket& k) {
        std::int32_t none = 0;
        return k.GETSOCKNAME(address, length ? *length : none);
    });
}

std::int32_t GETSOCKOPT(std::int32_t s, std::int32_t level, std::int32_t option, std::uint8_t* value,
                        std::int32_t* length) {
    return OnSocket(s, [&](TSocket& k) {
        std::int32_t none = 0;
        return k.GETSOCKOPT(level, option, value, length ? *length : none);
    });
}

std::int32_t LISTEN(std::int32_t s, std::int32_t backlog) {
    return OnSocket(s, [&](TSocket& k) {
        // A stream listener must be bound: segments to port 0 reach nobody.
        if (k.protocol == 6 && TSocket::FAMILY_OF(k.local) == 0) return ERROR(WSAEINVAL);
        return k.LISTEN(backlog);
    });
}

std::int32_t RECV(std::int32_t s, std::uint8_t* buffer, std::int32_t length, std::int32_t flags) {
    // Refused before the lock is taken, and with the receive and send calls below alike, so no
    // negative length passes from them to a socket.
    if (length < 0) return ERROR(WSAEINVAL);
    return OnSocket(s, [&](TSocket& k) { return k.RECV(buffer, length, flags); });
}

std::int32_t RECVFROM(std::int32_t s, std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                      std::uint8_t* from, std::int32_t* fromlen) {
    if (length < 0) return ERROR(WSAEINVAL);
    return OnSocket(s, [&](TSocket& k) { return k.RECVFROM(buffer, length, flags, from, fromlen); });
}

std::int32_t SEND(std::int32_t s, const std::uint8_t* buffer, std::int32_t length, std::int32_t flags) {
    if (length < 0) return ERROR(WSAEINVAL);
    return OnSocket(s, [&](TSocket& k) { return k.SEND(buffer, length, flags); });
}

std::int32_t SENDTO(std::int32_t s, const std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                    const std::uint8_t* to, std::int32_t tolen) {
    if (length < 0) return ERROR(WSAEINVAL);
    return OnSocket(s, [&](TSocket& k) { return k.SENDTO(buffer, length, flags, to, tolen); });
}

std::int32_t SETSOCKOPT(std::int32_t s, std::int32_t level, std::int32_t option, const std::uint8_t* value,
                        std::int32_t length) {
    return OnSocket(s, [&](TSocket& k) { return k.SETSOCKOPT(level, option, value, length); });
}

std::int32_t SHUTDOWN(std::int32_t s, std::int32_t how) {
    return OnSocket(s, [&](TSocket& k) { return k.SHUTDOWN(how); });
}

std::int32_t ASYNCSELECT(std::int32_t s, std::uint32_t window, std::uint32_t message, std::uint32_t events) {
    // Message numbers are 16 bits wide here: 0x10401 is stored as 0x0401.
    return OnSocket(s, [&](TSocket& k) { return k.ASYNCSELECT(window, message & 0xFFFF, events); });
}

std::int32_t SELECT(std::int32_t, FD_SET_RECORD* read_set, FD_SET_RECORD* write_set, FD_SET_RECORD* except_set,
                    const TIMEVAL_RECORD* timeout) {
    // Cleared so that a result of 0 can be explained afterwards: WSAETIMEDOUT after a wait that
    // ran out, 0 after a mere poll.
    ERRNO() = 0;
    FD_SET_RECORD* sets[3] = {read_set, write_set, except_set};
    const std::uint16_t masks[3] = {READ_MASK, WRITE_MASK, EXCEPT_MASK};
    for (FD_SET_RECORD* set : sets)
        if (set && set->count > static_cast<std::uint32_t>(FDSET_CAPACITY)) return ERROR(WSAEINVAL);
    std::int64_t ms = 0;
    if (timeout) {
        if (timeout->seconds < 0 || timeout->microseconds < 0) return ERROR(WSAEINVAL);
        // Computed in 64 bits, then capped. 1 s and 500000 microseconds give 1500 ms. Fractions of
        // a millisecond are cut off, so 999 microseconds become 0 and the call is a poll.
        ms = std::int64_t{timeout->seconds} * 1000 + timeout->microseconds / 1000;
        if (ms > MAX_TIMEOUT_MS) ms = MAX_TIMEOUT_MS;
    }
    // Without a time-out and without a descriptor to wait for, the call
    // could never end.
    if (!timeout && !(read_set && read_set->count) && !(write_set && write_set->count) &&
        !(except_set && except_set->count))
        return ERROR(WSAEINVAL);

    SockHold hold;
    // A zero time-out skips the wait and goes straight to the collection below. Without a time-out
    // ms is 0 as well, but the loop runs and its deadline is not consulted.
    if (!(timeout && ms == 0)) {
        const std::uint32_t deadline = VXD_SEM::FUTURE(static_cast<std::int32_t>(ms));
        for (;;) {
            // Read before the sockets are asked, so a wake-up in between is not lost.
            const std::uint64_t seen = VXD_SEM::SELECT_GENERATION();
            bool found = false;
            for (int i = 0; i < 3; ++i) {
                if (!sets[i]) continue;
                for (std::int32_t j = static_cast<std::int32_t>(sets[i]->count) - 1; j >= 0; --j) {
                    std::int32_t d = static_cast<std::int32_t>(sets[i]->fds[j]);
                    // Checked anew in every round, because the lock was free during the sleep and
                    // another thread may have closed the descriptor.
                    if (!VALID(d)) return -1;
                    if (SOCKET_TABLE[d]->SELECT(masks[i])) found = true;
                }
            }
            if (found) break;
            // The lock may be held several levels deep. All of them are given up, because the
            // engine pass needs the lock to bring any progress, and RETAKE restores the same
            // depth.
            int depth = SOCK_IP::SOCK_SEM.RELEASE_ALL();
            select_sleepers.fetch_add(1);
            VXD_SEM::SELECT_SNOOZE(seen);
            select_sleepers.fetch_sub(1);
            SOCK_IP::SOCK_SEM.RETAKE(depth);
            // Nobody is left to answer: the calling process went away.
            if (VXD_CALLER_GONE()) return ERROR(WSAEINTR);
            // Leaves the loop instead of returning: the sets must still be stripped of the sockets
            // that are not ready.
            if (timeout && VXD_SEM::ELAPSED(deadline)) {
                ERRNO() = WSAETIMEDOUT;
                break;
            }
        }
    }
    // Asks the sockets once more and shortens the sets in place. A descriptor ready in two sets
    // counts twice.
    std::int32_t n = 0;
    for (int i = 0; i < 3; ++i) {
        FD_SET_RECORD* set = sets[i];
        if (!set) continue;
        for (std::int32_t j = static_cast<std::int32_t>(set->count) - 1; j >= 0; --j) {
            std::int32_t d = static_cast<std::int32_t>(set->fds[j]);
            if (!VALID(d)) return -1;
            if (SOCKET_TABLE[d]->SELECT(masks[i])) {
                ++n;
                continue;
            }
            // Going downwards keeps the removal simple, as the entries moved have been dealt with.
            // With {3, 5, 7} and 5 not ready, j = 1 leaves {3, 7}, and j = 0 comes next.
            for (std::uint32_t k = static_cast<std::uint32_t>(j); k + 1 < set->count; ++k) set->fds[k] = set->fds[k + 1];
            --set->count;
        }
    }
    return n;
}

// ---- Extras

std::int32_t SELECT_SLEEPERS() { return select_sleepers.load(); }

std::int32_t GETERRNO() { return ERRNO(); }

std::int32_t SETNONBLOCKING(std::int32_t s, std::uint8_t flag) {
    return OnSocket(s, [&](TSocket& k) {
        std::int32_t previous = (k.flags & SF_NONBLOCKING) ? 1 : 0;
        // Bit 0 alone decides, so 2 clears the mode just as 0 does. The result is the mode before
        // the call.
        if (flag & 1)
            k.flags |= SF_NONBLOCKING;
        else
            k.flags &= ~SF_NONBLOCKING;
        return previous;
    });
}

std::int32_t ISNONBLOCKING(std::int32_t s) {
    return OnSocket(s, [](TSocket& k) { return (k.flags & SF_NONBLOCKING) ? 1 : 0; });
}

std::int32_t SOCKETSELECT(std::int32_t s, std::uint8_t mask) {
    return OnSocket(s, [&](TSocket& k) { return k.SELECT(mask) ? 1 : 0; });
}

std::int32_t SOCKETTIMEOUT(std::int32_t s, std::int32_t kind) {
    return OnSocket(s, [&](TSocket& k) -> std::int32_t {
        // Kinds 1 and 2 are the socket's own values, returned as stored. Kinds 3 to 5 come from
        // the hook in seconds and do not depend on the socket: 30 becomes 30000. An unknown kind
        // gives 0.
        TcpTimeouts t = tcp_timeouts();
        switch (kind) {
        case 1: return k.receive_timeout;
        case 2: return k.send_timeout;
        case 3: return std::int32_t{t.connect} * 1000;
        case 4: return std::int32_t{t.close} * 1000;
        case 5: return static_cast<std::int32_t>(t.accept * 1000u);
        default: return 0;
        }
    });
}

// Swaps an IPv4 socket for an IPv6 one under the same descriptor. The replacement is built and
// checked before the old socket is closed, so running out of room leaves the old one as it was.
std::int32_t CONVERTSOCKET(std::int32_t s, std::int32_t family) {
    SockHold hold;
    if (!VALID(s)) return -1;
    TSocket* old = SOCKET_TABLE[s];
    // Other combinations, such as a socket that is already IPv6, succeed without doing anything.
    if (old->family != AF_INET_FAMILY || family != AF_INET6_FAMILY) return 0;
    // An IPv4 address already set on either side has no place in the new socket, so the conversion
    // is refused; a port alone is no obstacle.
    if (old->local_ip() != 0 || old->remote_ip() != 0) return ERROR(WSAEALREADY);
    TSocket* fresh = CREATE_SOCKET(AF_INET6_FAMILY, 0, old->protocol);
    if (!fresh) return ERROR(WSAENOBUFS);
    if (!fresh->VALID()) {
        SOCK_IP::DESTROY(fresh);
        return ERROR(WSAENOBUFS);
    }
    // Must come before CLOSESOCKET, which clears the old event mask and may free the old object.
    fresh->COPYSETTINGS(*old);
    // Bound (or aimed) at a port only: the port stays and the address reads as unspecified.
    for (std::uint8_t* a : {fresh->local, fresh->remote}) {
        if (TSocket::FAMILY_OF(a) == AF_INET_FAMILY) {
            // The family is stored low byte first. Bytes 2 and 3, the port, are skipped on
            // purpose; clearing starts at 4.
            a[0] = static_cast<std::uint8_t>(AF_INET6_FAMILY);
            a[1] = 0;
            std::memset(a + 4, 0, SOCKADDR_FIELD - 4);
        }
    }
    // A close that did not finish (a non-blocking linger, a close from
    // another thread) leaves the old socket under its descriptor, where its
    // owner can still reach it; the new one was never entered.
    if (CLOSESOCKET(s) != 0 || SOCKET_TABLE[s]) {
        // Saved first, so that the code reported is that of the close, whatever DESTROY does to
        // ERRNO.
        std::int32_t error = ERRNO();
        SOCK_IP::DESTROY(fresh);
        return ERROR(error);
    }
    fresh->ATTACH(false);
    SOCKET_TABLE[s] = fresh;
    return 0;
}

std::int32_t SOCKETFAMILY(std::int32_t s) {
    return OnSocket(s, [](TSocket& k) { return static_cast<std::int32_t>(k.family); });
}

// Process 0 stands for all of them and also ends the sockets that have no descriptor, which the
// table walk cannot find.
void KILLSOCKETS(std::uint32_t process) {
    SockHold hold;
    for (std::int32_t d = 1; d <= MAX_DESCRIPTORS; ++d) {
        TSocket* s = SOCKET_TABLE[d];
        if (!s || (process != 0 && s->owner != process)) continue;
        if (SOCK_IP::ISSOCKET(s)) {
            s->linger = {1, 0};  // an abortive close
            s->event_mask = 0;   // a killed socket notifies nothing
            s->CLOSE();
        }
        // Cleared whatever CLOSE returned, unlike in CLOSESOCKET: nobody is left to repeat the
        // close.
        SOCKET_TABLE[d] = nullptr;
        TRACESTREAM::LINE("socket ", d, " killed.");
    }
    if (process != 0) return;
    for (std::int32_t i = SOCKETS.count - 1; i >= 0; --i) {
        // One CLOSE can take several sockets off the list, a listener's children for example, so
        // the index is compared with the current count again.
        if (i >= SOCKETS.count) continue;
        TSocket* s = SOCKETS.entries[i];
        if (!s) continue;
        s->linger = {1, 0};
        s->event_mask = 0;
        s->CLOSE();
    }
}

// ---- fd_set routines

void (FD_ZERO)(FD_SET_RECORD& set) { set.count = 0; }

// The parentheses around the name keep a function-like macro of the same name from expanding. A
// descriptor already present and a full set are both ignored without a sign.
void (FD_SET)(std::uint32_t s, FD_SET_RECORD& set) {
    if ((FD_ISSET)(s, set) || set.count >= static_cast<std::uint32_t>(FDSET_CAPACITY)) return;
    set.fds[set.count++] = s;
}

void (FD_CLR)(std::uint32_t s, FD_SET_RECORD& set) {
    // The count comes from the caller and may exceed the array, so it is limited before it is used
    // as a bound.
    std::uint32_t n = set.count < static_cast<std::uint32_t>(FDSET_CAPACITY) ? set.count : FDSET_CAPACITY;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (set.fds[i] != s) continue;
        // The entries behind close the gap and keep their order. Only the first match goes, which
        // is enough for sets filled by FD_SET, as it adds no duplicates.
        for (std::uint32_t k = i; k + 1 < n; ++k) set.fds[k] = set.fds[k + 1];
        set.count = n - 1;
        return;
    }
}

bool (FD_ISSET)(std::uint32_t s, const FD_SET_RECORD& set) {
    std::uint32_t n = set.count < static_cast<std::uint32_t>(FDSET_CAPACITY) ? set.count : FDSET_CAPACITY;
    for (std::uint32_t i = 0; i < n; ++i)
        if (set.fds[i] == s) return true;
    return false;
}

void DUMP(const FD_SET_RECORD& set, const char* text) {
    std::uint32_t n = set.count < static_cast<std::uint32_t>(FDSET_CAPACITY) ? set.count : FDSET_CAPACITY;
    TRACESTREAM::WRITE(text);
    for (std::uint32_t i = 0; i < n; ++i) {
        TRACESTREAM::WRITE(" ");
        TRACESTREAM::WRITE(HEX::HEX8(set.fds[i]));
    }
    TRACESTREAM::WRITELN();
}

}  // namespace SOCKS
