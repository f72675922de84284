// TCP input: the checks of an arriving segment, the socket search, resets for
// segments nobody takes, held out-of-order segments, children of listeners and
// the state machine.
#include <cstring>
#include <span>

#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/services/byteorder.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/strings.h"
#include "driver/services/tracestream.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_tcp_header.h"
#include "driver/transport/socks.h"

using namespace SOCK_TCP;

namespace {

using BYTEORDER::Get16;
using BYTEORDER::Get32;
using BYTEORDER::Put16;
using BYTEORDER::Put32;

std::uint32_t Now() { return VXD_SEM::MSECS(); }

// The segment at `header` of a delivered datagram, `length` bytes in all.
TcpHeader SegmentAt(const std::uint8_t* header, std::int32_t length) {
    return TcpHeader(std::span<const std::uint8_t>(header, static_cast<std::size_t>(length)));
}

std::int32_t IpQFree() {
    NET_PKT::LOCK();
    std::int32_t n = NET_IP::IP_Q.nfree;
    NET_PKT::UNLOCK();
    return n;
}

// The pool the packet came from has more free buffers than its reserve.
bool HoldRoom(const PACKET* packet) {
    const PACKET_POOL* pool = packet->owner;
    if (!pool) return false;
    NET_PKT::LOCK();
    const bool room = pool->nfree > HOLD_RESERVE(*pool);
    NET_PKT::UNLOCK();
    return room;
}

bool Port(const std::uint8_t* address, const std::uint8_t* port_net) { return std::memcmp(address + 2, port_net, 2) == 0; }

// Offers a found socket the segment, then its held segments while any of them moves on.
void Hand(TTcpSocket* t, PACKET*& packet) {
    packet->deadline = VXD_SEM::FUTURE_SECS(RCVQ_TIMEOUT);
    PACKET* p = packet;
    packet = nullptr;
    if (!t->PROCESS_PACKET(p)) return;
    // Each sweep that moves on consumes a segment, so this ends within the cap.
    // Segments still ahead were acknowledged when they came: no second
    // duplicate acknowledgement, which the sender would count as another loss.
    t->replaying_held = true;
    for (std::int32_t sweeps = 0; sweeps <= MAX_HELD + 1; ++sweeps) {
        bool any = false;
        for (std::int32_t n = t->held.count; n > 0; --n) {
            PACKET* h = t->held.GET();
            if (!h) break;
            if (t->PROCESS_PACKET(h)) any = true;
        }
        if (!any) break;
    }
    t->replaying_held = false;
}

// A segment nobody takes is turned into its own reset in place: its fields
// are read first, then the reset is written over its header.
void ResetInPlace(std::uint8_t* h, std::int32_t length) {
    const TcpHeader received = SegmentAt(h, length);
    const std::uint16_t sport = received.source_port_stored(), dport = received.destination_port_stored();
    std::uint32_t seq = 0, ack = received.ack();
    std::uint8_t flags = TCP_RST;
    if (received.has(TCP_ACK)) {
        seq = received.ack();
    } else {
        ack = received.seq() + received.data_length();
        if (received.has(TCP_SYN)) ack += 1;
        if (received.has(TCP_FIN)) ack += 1;
        flags = TCP_RST | TCP_ACK;
    }
    TcpHeader::WRITE(h, dport, sport, seq, ack, 0x50, flags, 0);
}

// The common checks: a length that holds the header the data offset names.
bool SaneHeader(const std::uint8_t* h, std::int32_t length) {
    return length >= 0 && TcpHeader::SOUND(std::span<const std::uint8_t>(h, static_cast<std::size_t>(length)));
}

// The socket of `family` a segment to `dport` belongs to: the connection of
// its addresses and ports, else a listener on the port bound to no address or
// to the destination (a listener bound to one address takes only what reaches
// that address). Addresses are the family's bytes as on the wire.
TTcpSocket* Owner(std::uint16_t family, const std::uint8_t* source, const std::uint8_t* destination,
                  const std::uint8_t* sport, const std::uint8_t* dport) {
    const bool v6 = family == AF_INET6_FAMILY;
    const std::size_t size = v6 ? 16 : 4;
    const std::size_t at = v6 ? 8 : 4;  // the address within a socket address
    static const std::uint8_t any[16] = {};
    for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
        TSocket* s = SOCK_IP::SOCKETS.entries[i];
        if (!s) {
            SOCK_IP::NULL_ENTRY(i, SOCK_IP::SOCKETS.count);
            continue;
        }
        TTcpSocket* t = AS_TCP(s);
        if (!t || t->family != family || t->state == TCPS_CLOSED || t->state == TCPS_LISTEN) continue;
        if (std::memcmp(t->local + at, destination, size) == 0 && std::memcmp(t->remote + at, source, size) == 0 &&
            Port(t->local, dport) && Port(t->remote, sport))
            return t;
    }
    for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
        TTcpSocket* t = AS_TCP(SOCK_IP::SOCKETS.entries[i]);
        if (!t || t->family != family || t->state != TCPS_LISTEN || !Port(t->local, dport)) continue;
        if (std::memcmp(t->local + at, any, size) == 0 || std::memcmp(t->local + at, destination, size) == 0)
            return t;
    }
    return nullptr;
}

// Hands a checked segment to its socket; without one, turns it into the reset
// to send back in place and answers true when that is to go out.
bool HandOrReset(TTcpSocket* found, PACKET*& packet, std::uint8_t* header, std::int32_t length) {
    if (found) {
        if (TRACING(TRACE_TCP)) DUMP(header, length, found->irs, found->iss);
        Hand(found, packet);
        return false;
    }
    if (!NET_IP::RESET_INVALID_PORT) return false;
    if (TRACING(TRACE_TCP)) {
        DUMP(header, length, 0, 0);
        TRACESTREAM::LINE("Unknown TCP - sending reset");
    }
    if (SegmentAt(header, length).has(TCP_RST)) return false;
    ResetInPlace(header, length);
    return true;
}

}  // namespace

namespace SOCK_TCP {

std::int32_t HOLD_RESERVE(const PACKET_POOL& pool) { return MAX(pool.allocated / 4, HOLD_RESERVE_MIN); }

void TCP_DELIVER(PACKET*& packet, std::uint8_t* header) {
    std::uint8_t* ip = packet->ip();
    if (header != ip + 20) return;
    std::int32_t length = IPV4::TotalLength(ip) - 20;
    if (!SaneHeader(header, length)) return;
    std::uint16_t check = TCP_CHECKSUM2(header, length, ip + 12, 8);
    if (check != 0) {
        if (TRACING(TRACE_TCP)) TRACESTREAM::LINE("Damaged packet received, check = ", HEX::HEX4(check));
        return;
    }
    std::uint32_t source = IPV4::Source(ip), destination = IPV4::Destination(ip);
    // Connections are between two hosts: nothing addressed to many is taken or answered.
    if (NET_IP::ISBROADCAST(destination) || IPDEF::ISMULTICAST(destination) || destination == 0) return;
    if (!HandOrReset(Owner(AF_INET_FAMILY, ip + 12, ip + 16, header, header + 2), packet, header, length)) return;
    IPV4::PutAddr(ip + 12, destination);
    IPV4::PutAddr(ip + 16, source);
    SEND_RAW_V4(packet, header, 20, 0, 0);
}

void TCP_DELIVER_V6(PACKET*& packet, std::uint8_t* header) {
    std::uint8_t* ip = packet->ip();
    if (header != ip + 40 || ip[6] != 6) return;
    std::int32_t length = Get16(ip + 4);
    if (static_cast<std::int32_t>(packet->length) < 14 + 40 + length) return;
    if (!SaneHeader(header, length)) return;
    std::uint16_t check = TCP_CHECKSUM2(header, length, ip + 8, 32);
    if (check != 0) {
        if (TRACING(TRACE_TCP)) TRACESTREAM::LINE("Damaged packet received, check = ", STRINGS::ISTR(check));
        return;
    }
    const std::uint8_t* source = ip + 8;
    const std::uint8_t* destination = ip + 24;
    if (destination[0] == 0xFF) return;
    if (!HandOrReset(Owner(AF_INET6_FAMILY, source, destination, header, header + 2), packet, header, length)) return;
    std::uint8_t swap[16];
    std::memcpy(swap, ip + 8, 16);
    std::memcpy(ip + 8, ip + 24, 16);
    std::memcpy(ip + 24, swap, 16);
    SEND_RAW_V6(packet, header, 20, 0, 0);
}

}  // namespace SOCK_TCP

// ---- The socket's side

bool TTcpSocket::PROCESS_PACKET(PACKET* packet) {
    const std::uint8_t* h = IP_PAYLOAD(packet->frame);
    const TcpHeader segment = SegmentAt(h, LEN_PAYLOAD(packet->frame));
    const std::uint16_t len = segment.data_length();
    bool hold = false;
    if (IpQFree() > 2 || len == 0) hold = RECV_PKT(packet, segment);
    // Any segment ahead is held, however short (a reordered short one would
    // otherwise wait for the peer's time-out); held segments keep their pool
    // buffers, so each pool keeps its reserve.
    if (hold && len > 0 && HoldRoom(packet) && !VXD_SEM::ELAPSED(packet->deadline) && held.count < MAX_HELD &&
        state != TCPS_CLOSED) {
        held.PUT(packet);
        return false;
    }
    RELEASE(packet);
    return true;
}

std::uint16_t TTcpSocket::PATH_MSS() const {
    return family == AF_INET6_FAMILY ? CALC_MSS_V6(remote_ip6()) : CALC_MSS(remote_ip());
}

void TTcpSocket::DO_RESET(PACKET* packet, const TcpHeader& segment) {
    const std::uint16_t port = segment.source_port_stored();
    if (segment.has(TCP_ACK)) {
        SEND_REPLY(packet, port, segment.ack(), 0, TCP_RST, 0);
    } else {
        // Without an acknowledgement to take the number from, the reset
        // acknowledges the segment instead, so that the peer can accept it.
        std::uint32_t ack = segment.seq() + segment.data_length();
        if (segment.has(TCP_SYN)) ack += 1;
        if (segment.has(TCP_FIN)) ack += 1;
        SEND_REPLY(packet, port, 0, ack, TCP_RST | TCP_ACK, 0);
    }
}

void TTcpSocket::STORE_TEXT(const std::uint8_t* data, std::uint16_t len) {
    std::int32_t n = MIN(len, rcv_wnd);
    n = MIN(n, receive.FREE());
    if (n <= 0) return;
    n = receive.PUT(data, n);
    rcv_nxt += static_cast<std::uint32_t>(n);
    rcv_wnd = static_cast<std::uint16_t>(rcv_wnd - n);
    read_event.SIGNAL();
}

void TTcpSocket::LINK_TO_LISTENER() {
    TTcpSocket** link = &parent->pending_link;
    for (std::int32_t guard = 0; *link && guard <= TSocketList::MAX; ++guard) link = &(*link)->pending_link;
    *link = this;
    pending_link = nullptr;
    parent->pending += 1;
    parent->read_event.SIGNAL();
}

namespace {

// Makes room for a half-open child of `listener`: when it has MAX_HALF_OPEN
// already, or all listeners together MAX_HALF_OPEN_ALL, the oldest half-open
// child (of this listener, or of any) is freed, so that a flood of SYNs
// nobody completes neither blocks a listener nor fills the socket list. The
// list holds the newest children first.
void MakeHalfOpenRoom(const TTcpSocket* listener) {
    std::int32_t mine = 0, all = 0;
    TTcpSocket *oldest_mine = nullptr, *oldest = nullptr;
    for (std::int32_t i = 0; i < SOCK_IP::SOCKETS.count; ++i) {
        TTcpSocket* c = AS_TCP(SOCK_IP::SOCKETS.entries[i]);
        if (!c || !c->parent || c->state != TCPS_SYN_RECEIVED) continue;
        ++all;
        oldest = c;
        if (c->parent == listener) {
            ++mine;
            oldest_mine = c;
        }
    }
    TTcpSocket* victim = mine >= MAX_HALF_OPEN ? oldest_mine : (all >= MAX_HALF_OPEN_ALL ? oldest : nullptr);
    if (victim) victim->TIDY_UP(true);
}

}  // namespace

void TTcpSocket::NEW_CONNECTION(PACKET* packet, const TcpHeader& segment) {
    if (pending >= backlog) return;
    MakeHalfOpenRoom(this);
    // A child is the stack's own: it never takes the entries kept for administrators.
    if (!SOCK_IP::SOCKETS.ROOM(false)) return;
    TTcpSocket* child;
    if (family == AF_INET6_FAMILY) {
        TTcp6Socket* c6 = SOCK_IP::NEW_SOCKET<TTcp6Socket>();
        if (c6) c6->INIT(AF_INET6_FAMILY, 6);
        child = c6;
    } else {
        child = SOCK_IP::NEW_SOCKET<TTcpSocket>();
        if (child) child->INIT(AF_INET_FAMILY, 6);
    }
    if (!child) return;
    if (!child->VALID()) {
        SOCK_IP::DESTROY(child);
        return;
    }
    std::uint8_t* ip = packet->ip();
    std::memcpy(child->local, local, SOCKADDR_FIELD);
    std::memcpy(child->remote, &family, 2);
    std::memcpy(child->remote + 2, segment.source_port_bytes(), 2);
    if (family == AF_INET6_FAMILY) {
        std::memcpy(child->local + 8, ip + 24, 16);
        std::memcpy(child->remote + 8, ip + 8, 16);
    } else {
        std::memcpy(child->local + 4, ip + 16, 4);
        std::memcpy(child->remote + 4, ip + 12, 4);
    }
    child->options = options & ~SO_ACCEPTCONN_BIT;
    child->descriptor = 0;
    child->owner = owner;
    // The child's segment size comes from its own SYN and its own path.
    const std::int32_t offered = segment.mss_option();
    std::int32_t m = child->PATH_MSS();
    if (offered >= 0 && offered < m) m = offered;
    child->INITTCP(INITISS(*child), segment.seq(), static_cast<std::uint16_t>(m));
    child->deadline = VXD_SEM::FUTURE_SECS(CONNECTION_TIMEOUT);
    if (const std::uint16_t len = segment.data_length(); len > 0) {
        child->STORE_TEXT(segment.data(), len);
        if (child->rcv_wnd <= child->wnd_low) child->wnd_closed = true;
    }
    child->SEND_EMPTY_OPTION(child->iss, child->rcv_nxt, TCP_SYN | TCP_ACK, child->mss, child->RTO());
    child->SETSTATE(TCPS_SYN_RECEIVED);
    child->pending_link = nullptr;
    child->parent = this;
    child->ATTACH(true);
}

bool TTcpSocket::RECV_PKT(PACKET*& packet, const TcpHeader& segment) {
    switch (state) {
    case TCPS_CLOSED: return false;
    case TCPS_LISTEN: RECV_LISTEN(packet, segment); return false;
    case TCPS_SYN_SENT: RECV_SYN_SENT(packet, segment); return false;
    default: return RECV_SYNCHRONIZED(packet, segment);
    }
}

void TTcpSocket::RECV_LISTEN(PACKET*& packet, const TcpHeader& segment) {
    if (segment.has(TCP_RST)) return;
    if (segment.has(TCP_ACK))
        DO_RESET(packet, segment);
    else if (segment.has(TCP_SYN))
        NEW_CONNECTION(packet, segment);
}

void TTcpSocket::RECV_SYN_SENT(PACKET*& packet, const TcpHeader& segment) {
    const std::uint32_t seq = segment.seq(), ack = segment.ack();
    bool acceptable = false;
    if (segment.has(TCP_ACK)) {
        if (LE(ack, iss) || GT(ack, snd_nxt)) {
            // Not for this connect (an old or forged segment): answered and dropped.
            if (!segment.has(TCP_RST)) DO_RESET(packet, segment);
            return;
        }
        acceptable = WITHIN(ack, snd_una, snd_nxt);
    }
    if (segment.has(TCP_RST)) {
        if (acceptable) {
            pending_error = WSAECONNREFUSED;
            write_event.SIGNAL();
            SETSTATE(TCPS_CLOSED);
            DO_EVENT(FD_CONNECT_BIT);
            TIDY_UP(false);
        }
        return;
    }
    if (!segment.has(TCP_SYN)) return;
    if (const std::int32_t offered = segment.mss_option(); offered >= 0) {
        const std::int32_t m = MIN(offered, PATH_MSS());
        mss = static_cast<std::uint16_t>(m < MIN_MSS ? MIN_MSS : m);
    }
    rcv_nxt = seq + 1;
    irs = seq;
    if (segment.has(TCP_ACK)) {
        // Data sent with the SYN and acknowledged with it leaves the buffer.
        std::int32_t bytes = static_cast<std::int32_t>(ack - iss) - 1;
        const std::int32_t sent = send_buf.count - unsent;
        if (bytes > sent) bytes = sent;
        if (bytes > 0) send_buf.SKIP(bytes);
        syn_acked = true;
        snd_una = ack;
        timeouts = 0;
    }
    if (GT(snd_una, iss)) {
        SETSTATE(TCPS_ESTABLISHED);
        DO_EVENT(FD_CONNECT_BIT);
        snd_wnd = static_cast<std::uint16_t>(RANGE(segment.window(), 1, max_wnd));
        cwnd = step();
        snd_wl1 = seq;
        snd_wl2 = ack;
        DO_ACK();
        if (flags & SF_SEND_SHUT) deadline = VXD_SEM::FUTURE_SECS(CLOSE_TIMEOUT);
    } else {
        SETSTATE(TCPS_SYN_RECEIVED);
        deadline = VXD_SEM::FUTURE_SECS(CONNECTION_TIMEOUT);
        SEND_EMPTY_OPTION(iss, rcv_nxt, TCP_SYN | TCP_ACK, mss, RTO());
    }
    write_event.SIGNAL();
}

// RFC 793's four cases, the window's right edge excluded.
bool TTcpSocket::ACCEPTABLE(const TcpHeader& segment) const {
    const std::uint32_t seq = segment.seq();
    const std::uint16_t len = segment.data_length();
    const std::uint32_t wend = rcv_nxt + rcv_wnd;
    auto inside = [&](std::uint32_t x) { return GE(x, rcv_nxt) && LT(x, wend); };
    if (len == 0) return rcv_wnd == 0 ? seq == rcv_nxt : inside(seq);
    return rcv_wnd != 0 && (inside(seq) || inside(seq + len - 1));
}

bool TTcpSocket::RECV_SYNCHRONIZED(PACKET*& packet, const TcpHeader& segment) {
    if (!ACCEPTABLE(segment)) {
        if (segment.has(TCP_RST)) return false;
        if (TRACING(TRACE_TCP))
            TRACESTREAM::LINE("Unacceptable segment : seg.seq=", HEX::HEX8(segment.seq() - irs), " rcv.nxt=",
                              HEX::HEX8(rcv_nxt - irs));
        if (rcv_wnd > 0) {
            DO_ACK();
        } else if (!ack_pending) {
            ack_deadline = Now();
            ack_pending = true;
        }
        // Beyond the window: not held, so that holding stays within what was offered.
        return false;
    }
    if (segment.has(TCP_RST)) {
        const bool connecting = state == TCPS_SYN_RECEIVED;
        SETSTATE(TCPS_CLOSED);
        pending_error = connecting ? WSAECONNREFUSED : WSAECONNRESET;
        DO_EVENT(connecting ? FD_CONNECT_BIT : FD_CLOSE_BIT);
        TIDY_UP(false);
        return false;
    }
    if (segment.has(TCP_SYN)) {
        DO_RESET(packet, segment);
        SETSTATE(TCPS_CLOSED);
        pending_error = WSAECONNRESET;
        DO_EVENT(FD_CLOSE_BIT);
        TIDY_UP(false);
        return false;
    }
    if (!segment.has(TCP_ACK)) return false;
    if (!RECV_ACK(packet, segment)) return false;

    bool fin_ok = true;
    if (state == TCPS_ESTABLISHED || state == TCPS_FIN_WAIT_1 || state == TCPS_FIN_WAIT_2) {
        switch (RECV_TEXT(segment)) {
        case Text::kAhead: return true;
        case Text::kOld: return false;
        case Text::kCut: fin_ok = false; break;
        case Text::kWhole: break;
        }
    }
    if (segment.has(TCP_FIN) && fin_ok) RECV_FIN();
    return false;
}

// The acknowledgement of a synchronised state; false when the segment goes no further.
bool TTcpSocket::RECV_ACK(PACKET*& packet, const TcpHeader& segment) {
    const std::uint32_t seq = segment.seq(), ack = segment.ack();
    if (state == TCPS_SYN_RECEIVED) {
        if (!WITHIN(ack, snd_una, snd_nxt) || (!syn_acked && !GT(ack, iss))) {
            DO_RESET(packet, segment);
            return false;
        }
        SETSTATE(TCPS_ESTABLISHED);
        DO_EVENT(FD_CONNECT_BIT);
        ACKNOWLEDGETO(ack);
        snd_una = ack;
        snd_wnd = static_cast<std::uint16_t>(RANGE(segment.window(), 1, max_wnd));
        cwnd = step();
        snd_wl1 = seq;
        snd_wl2 = ack;
        if (parent) LINK_TO_LISTENER();
        if (flags & SF_SEND_SHUT) deadline = VXD_SEM::FUTURE_SECS(CLOSE_TIMEOUT);
    }
    if (WITHIN(ack, snd_una, snd_nxt)) {
        // The window first: ACKNOWLEDGETO caps the congestion window by it,
        // and until now it is what queued data left of the old one, which
        // would hold the sender to one segment per round trip.
        if (LT(snd_wl1, seq) || (snd_wl1 == seq && LE(snd_wl2, ack))) {
            snd_wnd = static_cast<std::uint16_t>(RANGE(segment.window(), 1, max_wnd));
            snd_wl1 = seq;
            snd_wl2 = ack;
        }
        ACKNOWLEDGETO(ack);
        snd_una = ack;
        write_event.SIGNAL();
    } else if (LT(ack, snd_una)) {
        return false;
    } else {
        DO_ACK();
        return false;
    }
    // Our FIN is acknowledged only by an acknowledgement of everything sent.
    if (ack == snd_nxt && send_buf.count == 0) {
        if (state == TCPS_FIN_WAIT_1)
            SETSTATE(TCPS_FIN_WAIT_2);
        else if (state == TCPS_CLOSING || state == TCPS_LAST_ACK)
            SETSTATE(TCPS_CLOSED);
    }
    return true;
}

// The data of a segment in established, fin_wait_1 or fin_wait_2.
TTcpSocket::Text TTcpSocket::RECV_TEXT(const TcpHeader& segment) {
    const std::uint16_t len = segment.data_length();
    const std::int32_t off = static_cast<std::int32_t>(rcv_nxt - segment.seq());
    if (off < 0) {
        // Ahead of a hole: a duplicate acknowledgement at once tells the
        // sender what is missing, so that it can resend without waiting for
        // its time-out.
        if (!replaying_held) DO_ACK();
        return Text::kAhead;
    }
    if (len < off) return Text::kOld;
    std::int32_t n = len - off;
    const std::int32_t room = MIN(rcv_wnd, receive.FREE());
    const bool cut = n > room;
    if (cut) n = room;
    if (n > 0) STORE_TEXT(segment.data() + off, static_cast<std::uint16_t>(n));
    if (rcv_wnd <= wnd_low) wnd_closed = true;
    if (n > 0 && !wnd_closed && !ack_pending) {
        ack_deadline = Now();
        ack_pending = true;
    }
    return cut ? Text::kCut : Text::kWhole;
}

void TTcpSocket::RECV_FIN() {
    std::uint8_t next;
    switch (state) {
    case TCPS_ESTABLISHED: next = TCPS_CLOSE_WAIT; break;
    case TCPS_FIN_WAIT_1: next = snd_una == snd_nxt ? TCPS_CLOSED : TCPS_CLOSING; break;
    case TCPS_FIN_WAIT_2: next = TCPS_CLOSED; break;
    default: return;
    }
    rcv_nxt += 1;
    fin_received = true;
    read_event.SIGNAL();
    DO_ACK();
    SETSTATE(next);
    DO_EVENT(FD_CLOSE_BIT);
}
