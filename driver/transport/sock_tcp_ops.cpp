// TCP socket operations (connect, listen, accept, send, receive, select,
// shutdown, close, the FIN that closing leads to), and the module's start and
// stop with the hooks it installs.
#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"

using namespace SOCK_TCP;
using SOCKS::ERROR;

namespace {

std::uint32_t Now() { return VXD_SEM::MSECS(); }

// States in which the peer may still send data or finish the handshake. RECVFROM waits only in
// these; once the peer's FIN has moved the socket to CLOSE_WAIT or beyond, an empty buffer means
// the end of the stream.
bool Synchronizing(std::uint8_t s) {
    return s == TCPS_SYN_SENT || s == TCPS_SYN_RECEIVED || s == TCPS_ESTABLISHED || s == TCPS_FIN_WAIT_1 ||
           s == TCPS_FIN_WAIT_2;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

std::int32_t TTcpSocket::BIND(const std::uint8_t* address, std::int32_t length) {
    return TSocket::BIND(address, length);
}

std::int32_t TTcpSocket::GETSOCKNAME(std::uint8_t* address, std::int32_t& length) {
    return TSocket::GETSOCKNAME(address, length);
}

// Bytes SENDTO may queue now: the smaller of the congestion and peer windows, less what is already
// buffered, capped by free buffer space. With cwnd 4000, snd_wnd 6000, 1500 bytes buffered and
// 2000 free, the room is 2500 and the answer 2000. A window that shrank below the buffered amount
// gives 0, not a negative count.
std::int32_t TTcpSocket::SEND_WINDOW() const {
    std::int32_t room = MAX(0, MIN(cwnd, snd_wnd) - send_buf.count);
    return MIN(send_buf.FREE(), room);
}

// Reduces the stored cause to what a sender or receiver is told: a timeout stays a timeout, and
// every other cause, including none, reads as a reset.
std::int32_t TTcpSocket::ENDED_ERROR() const {
    return pending_error == WSAETIMEDOUT ? WSAETIMEDOUT : WSAECONNRESET;
}

std::int32_t TTcpSocket::CONNECT(const std::uint8_t* address, std::int32_t length) {
    if (state != TCPS_CLOSED) return ERROR(WSAEISCONN);
    std::memset(local + 2, 0, 2);
    std::int32_t r = TSocket::CONNECT(address, length);
    if (r != 0) return r;
    if (family == AF_INET6_FAMILY) {
        // An IPv6 address whose first byte is 0xFF is multicast, which TCP cannot connect to; the
        // IPv4 branch refuses broadcast and multicast likewise.
        if (remote_ip6()[0] == 0xFF) return ERROR(WSAEINVAL);
        if (AllZero(remote_ip6(), 16) || AllZero(remote + 2, 2)) return ERROR(WSAEADDRNOTAVAIL);
        INITTCP(0, 0, CALC_MSS_V6(remote_ip6()));
    } else {
        std::uint32_t peer = remote_ip();
        if (NET_IP::ISBROADCAST(peer) || IPDEF::ISMULTICAST(peer)) return ERROR(WSAEINVAL);
        if (peer == 0 || AllZero(remote + 2, 2)) return ERROR(WSAEADDRNOTAVAIL);
        INITTCP(0, 0, CALC_MSS(peer));
    }
    // The number depends on both ends, which are known only now.
    std::uint32_t first = INITISS(*this);
    iss = first;
    // The SYN takes up one sequence number. With iss 1000, the SYN goes out as 1000, snd_una stays
    // at 1000 because it is unacknowledged, and the first data byte will be 1001.
    snd_una = iss;
    snd_nxt = iss + 1;
    snd_wl1 = iss;
    // The state changes before the SYN leaves, so that a quick answer already finds the socket in
    // SYN_SENT.
    SETSTATE(TCPS_SYN_SENT);
    SEND_EMPTY_OPTION(iss, rcv_nxt, TCP_SYN, mss, RTO());
    // The handshake goes on in the background; a non-blocking caller learns the outcome through
    // SELECT with the connect bits.
    if (flags & SF_NONBLOCKING) return ERROR(WSAEWOULDBLOCK);
    write_event.START(static_cast<std::int32_t>(CONNECT_TIMEOUT) * 1000);
    // The order of the checks matters. A failed wait returns without touching the object, which
    // may be gone by then. Success is tested ahead of the timeout, so a connection completed just
    // as the time ran out still counts. The test for ESTABLISHED or later relies on the numeric
    // order of the state constants.
    for (;;) {
        if (state >= TCPS_ESTABLISHED) return 0;
        if (!WAIT_ON(write_event)) return ERROR(WSAEINTR);
        if (CLOSED_WHILE_WAITING(write_event)) return ERROR(WSAEINTR);
        if (state >= TCPS_ESTABLISHED) return 0;
        if (VXD_CALLER_GONE()) return ERROR(WSAEINTR);
        if (write_event.TIMEDOUT()) {
            pending_error = WSAETIMEDOUT;
            TIDY_UP(false);
            return ERROR(WSAETIMEDOUT);
        }
        // A return to CLOSED during the handshake is reported as a refusal, whatever brought it
        // about.
        if (state == TCPS_CLOSED) {
            pending_error = WSAECONNREFUSED;
            TIDY_UP(false);
            return ERROR(WSAECONNREFUSED);
        }
    }
}

std::int32_t TTcpSocket::LISTEN(std::int32_t backlog_) {
    // The backlog is limited rather than refused: 0 becomes 1 and 20 becomes 5.
    backlog_ = RANGE(backlog_, 1, 5);
    if (state != TCPS_CLOSED) {
        TRACESTREAM::LINE("Error : listen - socket already active");
        return ERROR(WSAEISCONN);
    }
    // Without a port the listener could only ever match segments to port 0.
    if (local_port() == 0) return ERROR(WSAEINVAL);
    backlog = backlog_;
    pending = 0;
    pending_link = nullptr;
    // This bit marks the socket as a listener: ACCEPT insists on it, and NREAD then counts waiting
    // connections instead of bytes.
    options |= SO_ACCEPTCONN_BIT;
    SETSTATE(TCPS_LISTEN);
    return 0;
}

TSocket* TTcpSocket::ACCEPT(std::uint8_t* address, std::int32_t* length) {
    if (state != TCPS_LISTEN || !(options & SO_ACCEPTCONN_BIT)) {
        ERROR(WSAEINVAL);
        return nullptr;
    }
    TTcpSocket* child = pending_link;
    if (!(flags & SF_NONBLOCKING)) {
        read_event.START(0);
        // The list head is read again on each pass, since a wakeup does not promise a connection.
        // There is no timeout test here, so the wait lasts until a child appears, the listener
        // leaves LISTEN or the caller goes away.
        while (!(child = pending_link) && state == TCPS_LISTEN) {
            if (!WAIT_ON(read_event) || CLOSED_WHILE_WAITING(read_event)) {
                ERROR(WSAEWOULDBLOCK);  // the listener was closed meanwhile
                return nullptr;
            }
            if (VXD_CALLER_GONE()) {
                ERROR(WSAEINTR);
                return nullptr;
            }
        }
    }
    if (!child) {
        ERROR(WSAEWOULDBLOCK);
        return nullptr;
    }
    // Takes the first child off a singly linked list, keeping pending equal to its length. With A
    // followed by B, A is returned, pending drops from 2 to 1 and B becomes the head. The child's
    // own link is cleared so that it no longer refers to the listener's list.
    pending -= 1;
    pending_link = child->pending_link;
    child->pending_link = nullptr;
    if (address && length && *length > 0) {
        std::int32_t n = MIN(*length, SOCKADDR_FIELD);
        std::memcpy(address, child->remote, static_cast<std::size_t>(n));
    }
    child->flags = flags;
    // The child inherits the listener's settings except the listening bit; with that bit its NREAD
    // would report connections instead of received bytes.
    child->options = options & ~SO_ACCEPTCONN_BIT;
    child->tcp_options = tcp_options;
    child->linger = linger;
    child->receive_buffer_size = receive_buffer_size;
    child->send_buffer_size = send_buffer_size;
    child->parent = nullptr;
    child->REARM(FD_READ_BIT | FD_WRITE_BIT | FD_CLOSE_BIT);
    REARM(FD_ACCEPT_BIT);
    return child;
}

// Queues data for the connected peer; the address arguments are ignored. A blocking call stays
// until all bytes are queued, while a non-blocking one takes what fits and returns that count.
// Success means the data was buffered, not that the peer has received it.
std::int32_t TTcpSocket::SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                                const std::uint8_t*, std::int32_t) {
    if (length <= 0) return ERROR(WSAEINVAL);
    if (state == TCPS_CLOSED) return ERROR(WSAENOTCONN);
    bool oob = (flags_ & MSG_OOB_FLAG) != 0;
    // Urgent and ordinary data must not share a flush, so whatever is queued goes out under the
    // old mode before the mode changes.
    if (oob != urgent) {
        FLUSH(true, urgent);
        urgent = oob;
    }
    if (flags & SF_SEND_SHUT) return ERROR(WSAESHUTDOWN);
    switch (state) {
    case TCPS_LISTEN: return ERROR(WSAENOTCONN);
    // Data is accepted before the handshake is complete, and in CLOSE_WAIT too, where only the
    // peer has finished sending.
    case TCPS_SYN_SENT: case TCPS_SYN_RECEIVED: case TCPS_ESTABLISHED: case TCPS_CLOSE_WAIT: break;
    default: return ERROR(WSAECONNRESET);
    }
    std::int32_t remaining = length;
    // Queues as much as the window permits, asking for the window afresh after each piece. Given
    // 5000 bytes, an empty buffer with ample space and both windows at 3000, it queues 3000,
    // snd_wnd falls to 0 and the loop ends with 2000 remaining. Pieces of at least step() bytes
    // are flushed at once; smaller ones just add to unsent.
    auto transmit = [&] {
        while (remaining > 0) {
            std::int32_t n = MIN(remaining, SEND_WINDOW());
            if (n <= 0) break;
            n = send_buf.PUT(buffer + (length - remaining), n);
            if (n <= 0) break;
            unsent = static_cast<std::uint16_t>(unsent + n);
            snd_wnd = static_cast<std::uint16_t>(snd_wnd - n);
            remaining -= n;
            if (n >= step()) FLUSH(false, urgent);
        }
    };
    if (!(flags & SF_NONBLOCKING)) {
        write_event.START(send_timeout);
        // Interrupted after part of the data was queued, the call answers that
        // part: the caller must not send it again.
        auto interrupted = [&] { return remaining < length ? length - remaining : ERROR(WSAEINTR); };
        do {
            // Waits only when nothing can be queued. A wakeup that leaves the window at 0 does no
            // harm: transmit queues nothing and the loop waits again.
            if (SEND_WINDOW() == 0) {
                if (!WAIT_ON(write_event)) return interrupted();  // the socket may be gone: locals only
                if (CLOSED_WHILE_WAITING(write_event) || VXD_CALLER_GONE()) return interrupted();
                if (write_event.TIMEDOUT()) return ERROR(WSAETIMEDOUT);
                if (state == TCPS_CLOSED) break;
            }
            transmit();
        } while (remaining > 0 && state != TCPS_CLOSED);
    } else {
        transmit();
    }
    // Without this option, a short tail may stay in the buffer after the call returns; with it,
    // the tail is pushed out now.
    if (tcp_options & TCP_NODELAY_BIT) FLUSH(true, urgent);
    // Nothing was queued, so the caller gets an error; a partial result is returned as a plain
    // count, such as 3000 of 5000.
    if (remaining == length) {
        REARM(FD_WRITE_BIT);
        return ERROR(state == TCPS_CLOSED ? ENDED_ERROR() : WSAEWOULDBLOCK);
    }
    return length - remaining;
}

// Copies buffered data out and reopens the receive window for it. A peek returns before the window
// changes, because the bytes still occupy the buffer.
std::int32_t TTcpSocket::RECEIVE(std::uint8_t* buffer, std::int32_t length, bool peek) {
    if (receive.count == 0) return 0;
    std::int32_t n = MIN(length, receive.count);
    if (peek) {
        receive.SETPEEKPTR(receive.count);
        return receive.PEEK(buffer, n);
    }
    n = receive.GET(buffer, n);
    if (n > 0) {
        // Bytes read become window again, up to max_wnd: a window of 1000 after a read of 3000 is
        // 4000.
        rcv_wnd = static_cast<std::uint16_t>(MIN(rcv_wnd + n, max_wnd));
        // A closed window is announced again only once it has grown to wnd_high, which keeps the
        // peer from sending tiny segments into a barely open one. The ACK is not sent here but
        // made due immediately; one already pending keeps its deadline.
        if (rcv_wnd >= wnd_high && wnd_closed) {
            wnd_closed = false;
            if (!ack_pending) {
                ack_deadline = Now();
                ack_pending = true;
            }
        }
    }
    return n;
}

std::int32_t TTcpSocket::RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_, std::uint8_t*,
                                  std::int32_t*) {
    if (length <= 0) return ERROR(WSAEINVAL);
    // A connection that ended in order still hands out what arrived before its end.
    const bool orderly = fin_received && pending_error == 0;
    if (state == TCPS_CLOSED && receive.count == 0) return orderly ? 0 : ERROR(WSAENOTCONN);
    if (flags & SF_RECV_SHUT) return ERROR(WSAESHUTDOWN);
    // START points this hook at TCP_PROCESS, giving TCP a chance to run before the buffer is
    // examined.
    if (NET_IP::IP_PROCESS) NET_IP::IP_PROCESS();
    const bool peek = (flags_ & MSG_PEEK_FLAG) != 0;
    if (!(flags & SF_NONBLOCKING)) {
        read_event.START(receive_timeout);
        while (receive.count == 0 && Synchronizing(state)) {
            if (!WAIT_ON(read_event)) return ERROR(WSAEINTR);
            if (CLOSED_WHILE_WAITING(read_event)) return ERROR(WSAEINTR);
            if (VXD_CALLER_GONE()) return ERROR(WSAEINTR);
            if (read_event.TIMEDOUT()) return ERROR(WSAETIMEDOUT);
        }
    }
    // Buffered data takes precedence over any error or end of stream. The FIN and error fields are
    // read again below because they may have changed during the wait. An empty buffer in
    // CLOSE_WAIT gives 0, the usual end-of-stream answer.
    std::int32_t n = RECEIVE(buffer, length, peek);
    std::int32_t result;
    if (n > 0)
        result = n;
    else if (Synchronizing(state))
        result = ERROR(WSAEWOULDBLOCK);
    else if (state == TCPS_CLOSED)
        result = (fin_received && pending_error == 0) ? 0 : ERROR(ENDED_ERROR());
    else
        result = 0;
    REARM(FD_READ_BIT);
    return result;
}

std::int32_t TTcpSocket::NREAD() { return (options & SO_ACCEPTCONN_BIT) ? pending : receive.count; }

// Answers true as soon as one requested condition holds. The end of a stream shows through the
// close bit, not the read bit, which needs buffered data. The connect bit also answers true for
// CLOSED, so a caller waiting on a connection is released when it fails.
bool TTcpSocket::SELECT(std::uint16_t mask) {
    if ((mask & FD_READ_BIT) && receive.count > 0) return true;
    if ((mask & FD_WRITE_BIT) && (state == TCPS_ESTABLISHED || state == TCPS_CLOSE_WAIT) && SEND_WINDOW() > 0)
        return true;
    if ((mask & FD_ACCEPT_BIT) && state == TCPS_LISTEN && pending > 0) return true;
    if ((mask & FD_CONNECT_BIT) && (state >= TCPS_ESTABLISHED || state == TCPS_CLOSED)) return true;
    if ((mask & FD_CLOSE_BIT) && (state >= TCPS_CLOSE_WAIT || state == TCPS_CLOSED)) return true;
    if ((mask & FD_CONNECT_FAILED_BIT) && state == TCPS_CLOSED && pending_error != 0) return true;
    return false;
}

// Only records the wish; the FIN is left to CHECK_CLOSE, which needs an empty send buffer.
// Stopping the receiving side alone sets no deadline, as nothing has to be sent for it.
std::int32_t TTcpSocket::SHUTDOWN(std::int32_t how) {
    if (state == TCPS_CLOSED) return ERROR(WSAENOTCONN);
    switch (how) {
    case 0: flags |= SF_RECV_SHUT; break;
    case 1: flags |= SF_SEND_SHUT; break;
    case 2: flags |= SF_RECV_SHUT | SF_SEND_SHUT; break;
    default: return ERROR(WSAEINVAL);
    }
    if (how != 0) deadline = VXD_SEM::FUTURE_SECS(CLOSE_TIMEOUT);
    return 0;
}

void TTcpSocket::CHECK_CLOSE() {
    switch (state) {
    case TCPS_CLOSED: case TCPS_LISTEN:
        state = TCPS_CLOSED;
        break;
    case TCPS_SYN_RECEIVED: case TCPS_ESTABLISHED: case TCPS_CLOSE_WAIT:
        // The FIN must follow all data, so nothing happens while bytes remain in the buffer; a
        // later call has to try again.
        if (send_buf.count != 0) break;
        SETSTATE(state == TCPS_CLOSE_WAIT ? TCPS_LAST_ACK : TCPS_FIN_WAIT_1);
        // A FIN also takes up one sequence number: with snd_nxt at 5000 it is sent as 5000 and
        // snd_nxt becomes 5001.
        snd_nxt += 1;
        SEND_EMPTY_TIMEOUT(snd_nxt - 1, rcv_nxt, TCP_FIN | TCP_ACK, rcv_wnd, RTO());
        resend_now = false;
        break;
    default:
        break;
    }
}

// After a wait: the application closed the socket meanwhile. The next
// waiter on the same event is woken in turn, as one signal wakes only one.
bool TTcpSocket::CLOSED_WHILE_WAITING(VXD_SEM::TIMER_OBJECT& event) {
    if (!app_closed) return false;
    event.SIGNAL();
    return true;
}

std::int32_t TTcpSocket::CLOSE() {
    // Calls of other threads blocked on this socket end now (a linger-off
    // close leaves the object to the background, where they would wait on).
    app_closed = true;
    // Both events are needed: RECVFROM and ACCEPT wait on one, SENDTO and CONNECT on the other.
    // app_closed is set beforehand so that woken threads see it.
    read_event.SIGNAL();
    write_event.SIGNAL();
    if (state == TCPS_CLOSED) {
        TIDY_UP(true);
        return 0;
    }
    flags |= SF_RECV_SHUT | SF_SEND_SHUT;
    FLUSH(true, false);
    // Lingering for zero seconds means an abortive close. The peer gets a RST only in the default
    // case: LISTEN and SYN_SENT have no established connection to reset, and in CLOSING and
    // LAST_ACK both sides have already sent their FIN.
    if (linger.onoff && linger.seconds == 0) {
        switch (state) {
        case TCPS_LISTEN: case TCPS_SYN_SENT:
            SETSTATE(TCPS_CLOSED);
            DO_EVENT(FD_CLOSE_BIT);
            break;
        case TCPS_CLOSING: case TCPS_LAST_ACK:
            pending_error = WSAECONNRESET;
            SETSTATE(TCPS_CLOSED);
            DO_EVENT(FD_CLOSE_BIT);
            break;
        default:
            pending_error = WSAECONNRESET;
            SETSTATE(TCPS_CLOSED);
            DO_EVENT(FD_CLOSE_BIT);
            SEND_EMPTY(snd_nxt, 0, TCP_RST, 0);
            break;
        }
        TIDY_UP(true);
        return 0;
    }
    // A timed linger lets a blocking caller wait for the orderly close, then tidies up whether or
    // not it finished in time. A non-blocking caller is told that the close is still under way.
    if (linger.onoff) {
        const std::int32_t t = linger.seconds;
        deadline = VXD_SEM::FUTURE_SECS(t);
        if (!(flags & SF_NONBLOCKING)) {
            close_timer.START(t * 1000);
            while (state != TCPS_CLOSED) {
                if (!WAIT_ON(close_timer)) return ERROR(WSAEINTR);
                if (state == TCPS_CLOSED) break;
                if (close_timer.TIMEDOUT() || VXD_CALLER_GONE()) {
                    TIDY_UP(true);
                    return 0;
                }
            }
        }
        if (state == TCPS_CLOSED || VXD_SEM::ELAPSED(deadline)) {
            TIDY_UP(true);
            return 0;
        }
        return ERROR(WSAEWOULDBLOCK);
    }
    // The ordinary close returns at once and does not tidy up here: the object must outlive the
    // call so that remaining data and the FIN can go out, with the deadline as limit.
    flags |= SF_SEND_SHUT | SF_USER_CLOSED;
    deadline = VXD_SEM::FUTURE_SECS(CLOSE_TIMEOUT);
    descriptor = 0;
    return 0;
}

// ---- Start and stop

namespace {

NET_IP::DeliverHook previous_deliver = nullptr;
NET_IP::DeliverHook previous_deliver_v6 = nullptr;

std::int32_t IpQFree() {
    NET_PKT::LOCK();
    std::int32_t n = NET_IP::IP_Q.nfree;
    NET_PKT::UNLOCK();
    return n;
}

// Byte 9 of the IPv4 header is the protocol, and 6 is TCP. Such a packet ends here even when two
// or fewer queue entries are free; it is then dropped, and TCP recovers through the peer's
// retransmission. Other protocols go to the hook that was installed before.
bool Deliver(PACKET*& packet) {
    std::uint8_t* ip = packet->ip();
    if (ip[9] == 6) {
        if (IpQFree() > 2) TCP_DELIVER(packet, ip + 20);
        return true;
    }
    return previous_deliver ? previous_deliver(packet) : true;
}

// The IPv6 counterpart tests the next-header field at byte 6 and skips the fixed 40-byte header. A
// packet with an extension header before TCP does not match and goes to the previous hook.
bool DeliverV6(PACKET*& packet) {
    std::uint8_t* ip = packet->ip();
    if (ip[6] == 6) {
        if (IpQFree() > 2) TCP_DELIVER_V6(packet, ip + 40);
        return true;
    }
    return previous_deliver_v6 ? previous_deliver_v6(packet) : true;
}

TSocket* MakeTcp(std::uint16_t family) {
    if (family == AF_INET6_FAMILY) {
        TTcp6Socket* s = SOCK_IP::NEW_SOCKET<TTcp6Socket>();
        if (s) s->INIT(AF_INET6_FAMILY, 6);
        return s;
    }
    TTcpSocket* s = SOCK_IP::NEW_SOCKET<TTcpSocket>();
    if (s) s->INIT(AF_INET_FAMILY, 6);
    return s;
}

std::uint16_t Window() { return TCP_WND; }

// Leaves both outputs untouched for a socket that is not TCP, so the caller must set them
// beforehand.
void Status(const TSocket& socket, std::uint32_t& queued, std::uint8_t& state) {
    if (const auto* t = dynamic_cast<const TTcpSocket*>(&socket)) {
        queued = static_cast<std::uint32_t>(t->send_buf.count);
        state = t->state;
    }
}

SOCKS::TcpTimeouts Timeouts() { return {CONNECT_TIMEOUT, CLOSE_TIMEOUT, ACCEPT_TIMEOUT}; }

bool Process() { return TCP_PROCESS(); }

}  // namespace

namespace SOCK_TCP {

void NEW_ISN_SECRET();

bool START() {
    TCP_MSS = 8172;
    TCP_WND = 16384;
    TCP_RTOMAX = 30;
    TCP_LOADED = 0;
    TCP_BUSY.store(0);
    NEW_ISN_SECRET();
    SELECT_EVENT.INIT();
    // If START runs again without STOP, the current hook is already Deliver; saving it as the
    // previous one would make Deliver call itself without end.
    previous_deliver = NET_IP::IP_DELIVER == Deliver ? nullptr : NET_IP::IP_DELIVER;
    previous_deliver_v6 = NET_IP::IP_DELIVER_V6 == DeliverV6 ? nullptr : NET_IP::IP_DELIVER_V6;
    NET_IP::IP_DELIVER = Deliver;
    NET_IP::IP_DELIVER_V6 = DeliverV6;
    NET_IP::IP_PROCESS = Process;
    SOCK_IP::TCP_WINDOW = Window;
    SOCK_IP::TCP_STATUS = Status;
    SOCKS::SET_TCP_TIMEOUTS(Timeouts);
    SOCKS::SET_MAKER(1, MakeTcp);
    return SELECT_EVENT.event != nullptr;
}

void STOP() {
    // The maker goes first, so no new TCP socket can be created through it while the other hooks
    // are removed. The event goes last, after the delivery and processing hooks no longer lead
    // here.
    SOCKS::SET_MAKER(1, nullptr);
    SOCKS::SET_TCP_TIMEOUTS(nullptr);
    SOCK_IP::TCP_STATUS = nullptr;
    SOCK_IP::TCP_WINDOW = nullptr;
    NET_IP::IP_PROCESS = NET_IP::DEFAULT_PROCESS;
    NET_IP::IP_DELIVER = previous_deliver ? previous_deliver : NET_IP::DEFAULT_DELIVER;
    NET_IP::IP_DELIVER_V6 = previous_deliver_v6;
    SELECT_EVENT.DONE();
}

}  // namespace SOCK_TCP
