// TCP timers: the round-trip estimate and the retransmission time-out, the
// congestion window, retransmission, each socket's turn in the engine pass,
// the pass itself, attach and detach, and the module's start and stop.
#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/services/byteorder.h"
#include "driver/services/hex.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd_hooks.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"

using namespace SOCK_TCP;

namespace {

using BYTEORDER::Put16;
using BYTEORDER::Put32;

std::uint32_t Now() { return VXD_SEM::MSECS(); }


// The ceiling of the time-out in ms; a ceiling set below the floor is the floor.
std::int32_t RtoMaxMs() {
    std::int64_t ms = static_cast<std::int64_t>(TCP_RTOMAX) * 1000;
    if (ms > 0x3FFFFFFF) ms = 0x3FFFFFFF;
    return ms < 50 ? 50 : static_cast<std::int32_t>(ms);
}

bool FinState(std::uint8_t s) { return s == TCPS_FIN_WAIT_1 || s == TCPS_CLOSING || s == TCPS_LAST_ACK; }

}  // namespace

std::uint32_t TTcpSocket::RTO() const {
    if (srtt == 0) return RETRANSMISSION_TIMEOUT * 1000;
    std::int64_t v = static_cast<std::int64_t>(srtt / 4) + variance / 2;
    if (v > 0x3FFFFFFF) v = 0x3FFFFFFF;
    return static_cast<std::uint32_t>(RANGE(static_cast<std::int32_t>(v), 50, RtoMaxMs()));
}

void TTcpSocket::ACKNOWLEDGETO(std::uint32_t ack) {
    std::uint32_t una = snd_una;
    bool sampled = false;
    const std::uint16_t m = step();
    while (LT(una, ack)) {
        std::uint32_t next = una + m;
        if (GT(next, ack)) next = ack;
        cwnd = static_cast<std::uint16_t>(MAX(MIN(2 * cwnd, snd_wnd), m));
        sampled = true;
        if (retransmitting) resend_now = true;
        std::int32_t drop = static_cast<std::int32_t>(next - una);
        // The SYN's sequence number holds no byte of the buffer.
        if (!syn_acked) {
            drop -= 1;
            syn_acked = true;
        }
        std::int32_t sent = send_buf.count - unsent;
        if (drop > sent) drop = sent;
        if (drop > 0) send_buf.SKIP(drop);
        una = next;
    }
    if (!sampled) return;
    timeouts = 0;  // the peer is there
    std::int64_t rtt = static_cast<std::int32_t>(Now() - last_send);
    if (rtt <= 1) rtt = 2;
    if (srtt == 0) {
        srtt = static_cast<std::uint32_t>(rtt * 8);
        variance = static_cast<std::uint32_t>(rtt * 4);
        return;
    }
    std::int64_t err = rtt - srtt / 8;
    std::int64_t s = static_cast<std::int64_t>(srtt) + err;
    srtt = static_cast<std::uint32_t>(s <= 0 ? 1 : (s > 0x7FFFFFFF ? 0x7FFFFFFF : s));
    std::int64_t v = static_cast<std::int64_t>(variance) + (err < 0 ? -err : err) - variance / 4;
    variance = static_cast<std::uint32_t>(v <= 0 ? 1 : (v > 0x7FFFFFFF ? 0x7FFFFFFF : v));
}

void TTcpSocket::RETRANSMIT() {
    if (state == TCPS_CLOSED) return;
    bool timed = send_buf.count > 0 || state == TCPS_SYN_SENT || state == TCPS_SYN_RECEIVED || FinState(state);
    if (timed && VXD_SEM::ELAPSED(rexmt_deadline)) {
        if (GIVE_UP()) {
            TIMED_OUT();
            return;
        }
        if (timeouts++ == 0) first_timeout = Now();
        if (srtt == 0) srtt = RETRANSMISSION_TIMEOUT * 1000 * 4;
        srtt = static_cast<std::uint32_t>(RANGE(static_cast<std::int32_t>(srtt / 4), 50, RtoMaxMs())) * 8;
        retransmitting = true;
        cwnd = step();
        resend_now = true;
    }
    if (resend_now) {
        switch (state) {
        case TCPS_SYN_SENT:
            SEND_EMPTY_OPTION(iss, rcv_nxt, TCP_SYN, mss, RTO());
            break;
        case TCPS_SYN_RECEIVED:
            SEND_EMPTY_OPTION(iss, rcv_nxt, TCP_SYN | TCP_ACK, mss, RTO());
            ack_pending = false;
            break;
        case TCPS_FIN_WAIT_1: case TCPS_CLOSING: case TCPS_LAST_ACK:
            // The FIN goes again until it is acknowledged.
            SEND_EMPTY_TIMEOUT(snd_nxt - 1, rcv_nxt, TCP_FIN | TCP_ACK, rcv_wnd, RTO());
            ack_pending = false;
            break;
        default:
            RESEND_OUTPUT(snd_una + cwnd);
            if (cwnd >= snd_wnd) retransmitting = false;
            break;
        }
        resend_now = false;
    }
    if (ack_pending && VXD_SEM::ELAPSED(ack_deadline)) {
        SEND_EMPTY(snd_nxt, rcv_nxt, TCP_ACK, rcv_wnd);
        ack_pending = false;
    }
}

// At a time-out: the peer has answered none of the retransmissions for long
// enough (for a half-open child, its SYN-ACK's retries are used up).
bool TTcpSocket::GIVE_UP() const {
    if (timeouts == 0) return false;
    if (state == TCPS_SYN_RECEIVED && parent) return timeouts >= SYNACK_RETRIES;
    return timeouts >= MAX_RETRANSMISSIONS &&
           static_cast<std::int32_t>(Now() - first_timeout) >= static_cast<std::int32_t>(GIVE_UP_SECS * 1000);
}

// The connection is aborted: its blocked calls end with WSAETIMEDOUT. The
// closed socket stays for its application, or for the pass to free.
void TTcpSocket::TIMED_OUT() {
    const std::uint8_t was = state;
    // A peer that never synchronised is not told: it may not exist at all.
    if (was != TCPS_SYN_SENT && was != TCPS_SYN_RECEIVED) SEND_EMPTY(snd_nxt, 0, TCP_RST, 0);
    SETSTATE(TCPS_CLOSED);
    pending_error = WSAETIMEDOUT;
    DO_EVENT(was == TCPS_SYN_SENT || was == TCPS_SYN_RECEIVED ? FD_CONNECT_BIT : FD_CLOSE_BIT);
    TIDY_UP(false);
}

void TTcpSocket::RESEND_OUTPUT(std::uint32_t limit) {
    if (unsent > 0) {
        snd_nxt += unsent;
        unsent = 0;
    }
    std::uint32_t first = snd_una + (syn_acked ? 0 : 1);
    std::int32_t total = static_cast<std::int32_t>(snd_nxt - first);
    if (total > send_buf.count) total = send_buf.count;
    if (total <= 0) return;
    send_buf.SETPEEKPTR(total);
    const std::uint16_t m = step();
    for (std::int32_t off = 0; off < total;) {
        std::int32_t n = MIN(total - off, m);
        std::uint32_t seq = first + static_cast<std::uint32_t>(off);
        if (!LT(seq, limit)) break;  // the rest lies beyond the limit too
        PACKET* p = DATA_SEGMENT(n, TCP_ACK, seq);
        if (!p) return;
        SEND_PKT(p, n, RTO());
        ack_pending = false;
        RELEASE(p);
        off += n;
    }
}

bool TTcpSocket::PROCESS() {
    for (std::int32_t n = held.count; n > 0; --n) {
        PACKET* p = held.GET();
        if (!p) break;
        if (VXD_SEM::ELAPSED(p->deadline))
            RELEASE(p);
        else
            held.PUT(p);
    }
    if (state == TCPS_CLOSE_WAIT || state == TCPS_CLOSING || state == TCPS_LAST_ACK || state == TCPS_TIME_WAIT)
        DO_EVENT(FD_CLOSE_BIT);
    if (flags & SF_SEND_SHUT) CHECK_CLOSE();
    if (state == TCPS_SYN_RECEIVED && VXD_SEM::ELAPSED(deadline)) {
        SETSTATE(TCPS_CLOSED);
        pending_error = WSAETIMEDOUT;
        DO_EVENT(FD_CONNECT_BIT);
        TIDY_UP(false);
        return false;
    }
    if ((flags & SF_USER_CLOSED) || parent) {
        // Only a child on its listener's pending list can still be accepted;
        // any other one is the stack's to free.
        const bool keep = parent && ON_PENDING_LIST();
        if (state == TCPS_CLOSED) {
            pending_error = 0;
            if (!keep) {
                TIDY_UP(true);
                return true;
            }
            TIDY_UP(false);
        } else if (VXD_SEM::ELAPSED(deadline)) {
            SEND_EMPTY(snd_nxt, 0, TCP_RST, 0);
            SETSTATE(TCPS_CLOSED);
            pending_error = WSAETIMEDOUT;
            if (!keep) {
                TIDY_UP(true);
                return true;
            }
            TIDY_UP(false);
        } else if (snd_nxt == snd_una) {
            FLUSH(true, urgent);
        }
        return false;
    }
    if (snd_nxt == snd_una && state != TCPS_SYN_SENT && state != TCPS_CLOSED && state != TCPS_LISTEN)
        FLUSH(true, urgent);
    return false;
}

// ---- The engine pass

namespace SOCK_TCP {

VXD_SEM::TIMER_OBJECT SELECT_EVENT;

std::uint16_t CHECKLOCK(std::atomic<std::uint16_t>& flag) { return flag.exchange(1); }

// A pass was skipped because another ran: frames that came after the running
// pass took its interfaces' frames would wait for the next tick, so the
// running pass (or the skipper, when it ended meanwhile) wakes the protocol
// thread for one more.
namespace {
std::atomic<bool> pass_wanted{false};
}  // namespace

bool TCP_PROCESS() {
    if (!TCP_LOADED) return false;
    if (CHECKLOCK(TCP_BUSY) != 0) {
        pass_wanted.store(true);
        if (TCP_BUSY.load() == 0 && pass_wanted.exchange(false)) VXD_TCPCALLBACK();
        return false;
    }
    SOCK_IP::SOCK_LOCK();
    if (!TCP_LOADED) {  // detached while this pass waited for the lock
        SOCK_IP::SOCK_UNLOCK();
        TCP_BUSY.store(0);
        return false;
    }
    for (int i = 0; i < 256; ++i)
        if (!NET_IP::DEFAULT_PROCESS()) break;
    // Each socket listed at the start gets one turn; one freed meanwhile (a
    // listener's children go with it) is no longer listed and is skipped.
    TSocket* walk[TSocketList::MAX];
    std::uint32_t generations[TSocketList::MAX];
    std::int32_t count = SOCK_IP::SOCKETS.count;
    if (count > TSocketList::MAX) count = TSocketList::MAX;
    for (std::int32_t i = 0; i < count; ++i) {
        walk[i] = SOCK_IP::SOCKETS.entries[i];
        generations[i] = walk[i] ? walk[i]->generation : 0;
    }
    for (std::int32_t i = count - 1; i >= 0; --i) {
        TSocket* s = walk[i];
        if (!s) {
            SOCK_IP::NULL_ENTRY(i, count);
            continue;
        }
        if (SOCK_IP::SOCKETS.INDEX_OF(s) < 0) continue;
        if (!SOCK_IP::ISSOCKET(s)) {
            TRACESTREAM::LINE("Invalid socket: ",
                              HEX::HEX8(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s))),
                              " ID=", std::string_view(reinterpret_cast<const char*>(s->ident), 4));
            continue;
        }
        if (s->generation != generations[i]) continue;
        if (TTcpSocket* t = AS_TCP(s)) {
            if (t->PROCESS()) continue;
            t->RETRANSMIT();
            t->write_event.CHECKTIMER();
            t->close_timer.CHECKTIMER();
            t->SEL_EVENT();
            t->read_event.CHECKTIMER();
        } else {
            s->SEL_EVENT();
            s->read_event.CHECKTIMER();
            NET_PKT::LOCK();
            bool waiting = NET_IP::IP_Q.queue.count > 0;
            NET_PKT::UNLOCK();
            if (waiting) s->write_event.SIGNAL();
            s->write_event.CHECKTIMER();
        }
    }
    SOCK_IP::SOCK_UNLOCK();
    TCP_BUSY.store(0);
    if (pass_wanted.exchange(false)) VXD_TCPCALLBACK();
    VXD_SEM::SELECT_WAKEUP();
    return true;
}

bool TCP_ATTACH(const ShortString& text) {
    TCP_LOADED = NET_IP::IP_ATTACH(text) ? 1 : 0;
    return TCP_LOADED != 0;
}

void TCP_DETACH() {
    {
        // Held segments are the IP layer's buffers: back they go before its pools close.
        SOCK_IP::SockHold hold;
        for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i)
            if (TTcpSocket* t = AS_TCP(SOCK_IP::SOCKETS.entries[i]))
                while (PACKET* p = t->held.GET()) RELEASE(p);
        TCP_LOADED = 0;
    }
    NET_IP::IP_DETACH();
}

}  // namespace SOCK_TCP
