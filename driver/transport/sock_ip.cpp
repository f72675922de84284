/*
 * Carries a socket from INIT through naming, receiving and sending to CLOSE, and sets up the lock,
 * list and delivery hooks that sockets share. A received datagram waits in the ring as one record,
 * frame and IP headers included, until RAW_RECVFROM copies its payload out; a send goes from
 * SENDTO through SEND_BUFFER to the IP layer. Small virtual accessors supply the header and
 * address sizes, so both IP families use one receive path. Blocking calls sleep in WAIT_ON with
 * the socket lock released, so a CLOSE can run meanwhile, and the generation and reference count
 * settle who frees the object. START comes before any of this, and STOP undoes it.
 */
#include "driver/transport/sock_ip.h"

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/socks.h"

namespace SOCK_IP {

VXD_SEM::LOCK_OBJECT SOCK_SEM;
const std::uint8_t SOCK_IDENT[4] = {'S', 'O', 'C', 'K'};
std::atomic<std::uint16_t> NEXT_PORT{1024};
V6_ROUTINES V6;

// Plain functions, so that START can hand them to the IP layer as its table lock.
void SOCK_LOCK() { SOCK_SEM.ENTER(); }
void SOCK_UNLOCK() { SOCK_SEM.LEAVE(); }

}  // namespace SOCK_IP

using SOCK_IP::SOCKETS;
using SOCKS::ERROR;

namespace {

constexpr std::int32_t DATAGRAM_RING = 16384;
constexpr std::int32_t MAX_RAW_DATA = 8192;
// A blocked operation looks at its socket again at least this often, as an
// engine pass would wake it.
constexpr std::int64_t WAIT_SLICE_MS = 10;
constexpr std::uint32_t IOCTL_FIONBIO = 0x8004667E;
constexpr std::uint32_t IOCTL_FIONREAD = 0x4004667F;
constexpr std::uint32_t IOCTL_SIOCATMARK = 0x40047307;
constexpr std::int32_t HEADER_ROOM = 14 + 40;  // the largest frame and IP header of a record
constexpr std::int32_t UDP_HEADER = 8;

std::uint32_t next_generation = 0;  // under the socket lock

// Copied bytewise, so the pointer needs no alignment and the value keeps the byte order it has in
// memory; a port read this way stays in network order.
std::uint16_t Get16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
std::uint16_t Get16Net(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
// Swaps the two bytes: 1024 is 0x0400 and becomes 0x0004. The same swap turns it back.
std::uint16_t NetOrder(std::uint16_t port) { return static_cast<std::uint16_t>(port << 8 | port >> 8); }

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// An automatic port for the family and protocol: 1024 to 5000, then 1024 again.
std::uint16_t AutoPort(std::uint16_t family, std::uint16_t protocol) {
    // NEXT_PORT counts in host order while the candidate is in network order, the form INUSE
    // compares and the address field stores. After 5000 the counter goes to 5001, which is out of
    // range, and so back to 1024. For protocols other than TCP and UDP, INUSE answers false and
    // the first nonzero candidate is taken.
    std::uint16_t candidate = 0;
    // Fewer sockets than ports exist, so the search ends well within this.
    for (int tries = 0; tries < 8192; ++tries) {
        std::uint16_t next = SOCK_IP::NEXT_PORT.load();
        candidate = NetOrder(next);
        ++next;
        if (next > 5000 || next < 1024) next = 1024;
        SOCK_IP::NEXT_PORT.store(next);
        // Port 0 means unbound: a NEXT_PORT set to 0 must not hand it out.
        if (candidate != 0 && !SOCK_IP::INUSE(candidate, family, protocol)) break;
    }
    return candidate;
}

void LeaveGroupV4(std::uint32_t address) {
    // CLOSE passes its addresses here unchecked, so unicast and zero addresses drop out before the
    // IP lock is taken.
    if (!IPDEF::ISMULTICAST(address)) return;
    NET_PKT::IP_LOCK.ENTER();
    NET_IP::DELHOSTGROUP(address);
    NET_PKT::IP_LOCK.LEAVE();
}

void LeaveGroupV6(const std::uint8_t* address) {
    if (!IPDEF::ISMULTICASTV6(IPDEF::V6In(address, 16)) || !SOCK_IP::V6.DELHOSTGROUP_V6) return;
    NET_PKT::IP_LOCK.ENTER();
    SOCK_IP::V6.DELHOSTGROUP_V6(address);
    NET_PKT::IP_LOCK.LEAVE();
}

// A snapshot: the pool lock is released before the answer is used, so a send that follows can
// still find the pool empty. SEND_BUFFER copes with that.
bool PoolHasFree() {
    NET_PKT::LOCK();
    bool free = NET_IP::IP_Q.nfree >= 1;
    NET_PKT::UNLOCK();
    return free;
}

}  // namespace

// ---- Construction and destruction

void TSocket::INIT(std::uint16_t family_, std::uint16_t protocol_) {
    std::memcpy(ident, SOCK_IP::SOCK_IDENT, 4);
    family = family_;
    protocol = protocol_;
    std::int32_t ring = DATAGRAM_RING;
    // A TCP ring takes its size from the installed TCP_WINDOW; with no hook set it gets the
    // datagram size like the others.
    if (protocol == 6 && SOCK_IP::TCP_WINDOW) ring = SOCK_IP::TCP_WINDOW();
    receive.INIT(ring);
    read_event.INIT();
    write_event.INIT();
    // The counter skips 0 when it wraps, because 0 is the generation CLOSE leaves behind. A live
    // socket with that value would look closed to WAIT_ON.
    if (++next_generation == 0) ++next_generation;
    generation = next_generation;
    refs = 0;
    CLEAR();
}

void TRaw6Socket::INIT(std::uint16_t family_, std::uint16_t protocol_) {
    TSocket::INIT(family_, protocol_);
    // Has to follow the base INIT, whose CLEAR sets 255.
    ttl = 64;
}

// Resets settings, addresses and event state but leaves family, protocol, ring, owner, generation
// and refs alone. It resets both events, so INIT calls it after creating them.
void TSocket::CLEAR() {
    std::memset(local, 0, sizeof local);
    std::memset(remote, 0, sizeof remote);
    options = 0;
    tcp_options = 0;
    send_buffer_size = 8192;
    receive_buffer_size = 8192;
    send_timeout = 0;
    receive_timeout = 0;
    linger = {};
    flags = 0;
    pending_error = 0;
    ttl = 255;
    pending_events = event_mask = enabled_events = message = window = 0;
    descriptor = 0;
    read_event.RESET();
    write_event.RESET();
}

// A socket without its ring or its events cannot work: a wait on a missing
// event would return at once and spin.
bool TSocket::VALID() { return receive.data && read_event.event && write_event.event; }

// Frees what the socket owns but not the object itself, and returns the object's size, which
// DESTROY needs to free the memory. The assertion below lets the raw IPv6 socket inherit this; a
// derived type with fields of its own must override it.
std::int32_t TSocket::DONE() {
    receive.DONE();
    write_event.DONE();
    read_event.DONE();
    return static_cast<std::int32_t>(sizeof(TSocket));
}
static_assert(sizeof(TRaw6Socket) == sizeof(TSocket), "the raw IPv6 socket adds no field");

// Takes over addresses, options and the notification setup, including descriptor and owner.
// Family, protocol, ring contents, pending events, refs and generation stay the target's own.
void TSocket::COPYSETTINGS(const TSocket& source) {
    std::memcpy(local, source.local, sizeof local);
    std::memcpy(remote, source.remote, sizeof remote);
    options = source.options;
    tcp_options = source.tcp_options;
    send_buffer_size = source.send_buffer_size;
    receive_buffer_size = source.receive_buffer_size;
    send_timeout = source.send_timeout;
    receive_timeout = source.receive_timeout;
    linger = source.linger;
    flags = source.flags;
    pending_error = source.pending_error;
    ttl = source.ttl;
    event_mask = source.event_mask;
    enabled_events = source.enabled_events;
    message = source.message;
    window = source.window;
    descriptor = source.descriptor;
    owner = source.owner;
}

void TSocket::ATTACH(bool at_front) {
    // Position 0 puts the socket ahead of the others in searches that run from the start of the
    // list; position count appends it.
    SOCKETS.INSERT(at_front ? 0 : SOCKETS.count, this);
    SOCK_IP::CHECKSOCKETS(at_front ? "TSocket.attach: insert at front" : "TSocket.attach: insert at end");
}

// ---- Addresses

std::uint16_t TSocket::FAMILY_OF(const std::uint8_t* address) { return Get16(address); }
std::uint16_t TSocket::local_port() const { return Get16(local + 2); }
std::uint32_t TSocket::local_ip() const { return Get32(local + 4); }
std::uint32_t TSocket::remote_ip() const { return Get32(remote + 4); }

// Names a socket that was used before any BIND. The family field of local is the mark of a named
// socket: BIND refuses once it is set, and RAW_RECVFROM refuses until it is.
void TSocket::CHECKLOCAL() {
    if (FAMILY_OF(local) == 0) Put16(local, family);
    if (local_port() == 0) Put16(local + 2, AutoPort(family, protocol));
}

std::int32_t TSocket::BIND(const std::uint8_t* address, std::int32_t length) {
    // Nothing beyond the stated length is read.
    if (!address || length < SOCKADDR_SIZE()) return ERROR(WSAEFAULT);
    if (FAMILY_OF(address) != family) return ERROR(WSAEAFNOSUPPORT);
    // A nonzero family means the socket already has a name, whether from BIND or from CHECKLOCAL.
    if (FAMILY_OF(local) != 0) return ERROR(WSAEINVAL);
    if (family == AF_INET6_FAMILY) {
        IPDEF::V6In a(address + 8, 16);
        if (IPDEF::ISMULTICASTV6(a)) return ERROR(WSAEINVAL);
        // Without the IPv6 hook no address counts as the host's own, so just the all-zero address
        // passes.
        bool own = SOCK_IP::V6.ISLOCAL_V6 && SOCK_IP::V6.ISLOCAL_V6(address + 8);
        if (!AllZero(address + 8, 16) && !own) return ERROR(WSAEINVAL);
    } else {
        std::uint32_t a = Get32(address + 4);
        if (IPDEF::ISMULTICAST(a)) return ERROR(WSAEINVAL);
        if (a != 0 && !NET_PKT::ISLOCAL(a)) return ERROR(WSAEINVAL);
    }
    std::uint16_t port = Get16(address + 2);
    // Port 0 asks for an automatic port. SO_REUSEADDR_BIT lifts the in-use check for a port the
    // caller chose.
    if (port == 0) {
        port = AutoPort(family, protocol);
    } else if (!(options & SO_REUSEADDR_BIT) && SOCK_IP::INUSE(port, family, protocol)) {
        return ERROR(WSAEADDRINUSE);
    }
    // Built aside and zero-filled: the bytes a family does not use stay 0, and local changes in
    // one step after the checks have passed.
    std::uint8_t bound[SOCKADDR_FIELD] = {};
    Put16(bound, FAMILY_OF(address));
    Put16(bound + 2, port);
    if (family == AF_INET6_FAMILY)
        std::memcpy(bound + 8, address + 8, 16);
    else
        std::memcpy(bound + 4, address + 4, 4);
    std::memcpy(local, bound, sizeof local);
    return 0;
}

std::int32_t TSocket::CONNECT(const std::uint8_t* address, std::int32_t length) {
    if (!address || length < SOCKADDR_SIZE()) return ERROR(WSAEFAULT);
    std::uint8_t peer[SOCKADDR_FIELD] = {};
    if (family == AF_INET6_FAMILY) {
        // An all-zero address dissolves the association: peer stays zero and is stored as the
        // remote address. Otherwise the address and port may not both be zero.
        if (!AllZero(address, 24)) {
            if (AllZero(address + 8, 16) && Get16(address + 2) == 0) return ERROR(WSAEADDRNOTAVAIL);
            if (FAMILY_OF(address) != family) return ERROR(WSAEAFNOSUPPORT);
            // Family and port come from the first 4 bytes and the address from offset 8; the 4
            // bytes between are left zero.
            std::memcpy(peer, address, 4);
            std::memcpy(peer + 8, address + 8, 16);
        }
        std::memcpy(remote, peer, sizeof remote);
        // An association being dissolved pins no source address.
        if (AllZero(local + 8, 16) && !AllZero(remote + 8, 16) && SOCK_IP::V6.FIND_SOURCE_IP_V6)
            SOCK_IP::V6.FIND_SOURCE_IP_V6(remote + 8, local + 8);
    } else {
        // The same rule as for IPv6, over 16 bytes. The 8 bytes copied are family, port and
        // address, so the caller's trailing bytes do not reach remote.
        if (!AllZero(address, 16)) {
            if (Get32(address + 4) == 0 && Get16(address + 2) == 0) return ERROR(WSAEADDRNOTAVAIL);
            if (FAMILY_OF(address) != family) return ERROR(WSAEAFNOSUPPORT);
            std::memcpy(peer, address, 8);
        }
        std::memcpy(remote, peer, sizeof remote);
        // A source address is looked up when none is set yet and there is a peer; a bound address
        // is kept.
        if (local_ip() == 0 && remote_ip() != 0) {
            std::uint32_t source = NET_IP::FIND_SOURCE_IP(remote_ip());
            std::memcpy(local + 4, &source, 4);
        }
    }
    CHECKLOCAL();
    REARM(event_mask);
    // Taken out and put back at the front, so that searches from the start of the list meet the
    // connected socket before the others.
    SOCKETS.DELETE(this);
    SOCK_IP::CHECKSOCKETS("TSocket.connect: delete from front");
    ATTACH(true);
    return 0;
}

std::int32_t TSocket::CLOSE() {
    // Wakes blocked callers first. They cannot act on the socket before they hold the socket lock
    // again, and then find the generation changed.
    read_event.SIGNAL();
    write_event.SIGNAL();
    if (family == AF_INET6_FAMILY) {
        LeaveGroupV6(local + 8);
        LeaveGroupV6(remote + 8);
    } else {
        LeaveGroupV4(local_ip());
        LeaveGroupV4(remote_ip());
    }
    receive.FLUSH();
    SOCKETS.DELETE(this);
    SOCK_IP::CHECKSOCKETS("TSocket.close: delete");
    // Wiping the mark makes ISSOCKET reject the pointer, and generation 0 tells a waiter in
    // WAIT_ON that its socket is closed. Both must happen before the refs test, since DESTROY may
    // free the object there; no field may be touched after it.
    std::memset(ident, 0, 4);
    generation = 0;
    // A caller still waiting on this socket frees it when it wakes.
    if (refs == 0) SOCK_IP::DESTROY(this);
    return 0;
}

std::int32_t TSocket::GETPEERNAME(std::uint8_t* address, std::int32_t& length) {
    // Copies no more than the caller's room; zero or negative room copies nothing. The length
    // handed back is the full address size even when fewer bytes were copied.
    std::int32_t n = length < SOCKADDR_SIZE() ? length : SOCKADDR_SIZE();
    if (address && n > 0) std::memcpy(address, remote, static_cast<std::size_t>(n));
    length = SOCKADDR_SIZE();
    return 0;
}

std::int32_t TSocket::GETSOCKNAME(std::uint8_t* address, std::int32_t& length) {
    std::int32_t n = length < SOCKADDR_SIZE() ? length : SOCKADDR_SIZE();
    if (address && n > 0) std::memcpy(address, local, static_cast<std::size_t>(n));
    length = SOCKADDR_SIZE();
    return 0;
}

TSocket* TSocket::ACCEPT(std::uint8_t*, std::int32_t*) {
    ERROR(WSAEOPNOTSUPP);
    return nullptr;
}
std::int32_t TSocket::LISTEN(std::int32_t) { return ERROR(WSAEOPNOTSUPP); }
std::int32_t TSocket::SHUTDOWN(std::int32_t) { return ERROR(WSAEOPNOTSUPP); }

// ---- Options and control

std::int32_t TSocket::IOCTL(std::uint32_t command, std::uint32_t& argument) {
    switch (command) {
    case IOCTL_FIONBIO:
        if (argument == 0)
            flags &= ~SF_NONBLOCKING;
        else
            flags |= SF_NONBLOCKING;
        return 0;
    case IOCTL_FIONREAD:
        argument = static_cast<std::uint32_t>(NREAD());
        return 0;
    case IOCTL_SIOCATMARK:
        // The base type keeps no urgent data, so the reader is at the mark at any time.
        argument = 1;
        return 0;
    default:
        return ERROR(WSAEINVAL);
    }
}

// Answered from the stored record: no pool buffer is needed.
std::int32_t TSocket::NREAD() {
    // Zero-filled, so a record shorter than the header room leaves zeros behind rather than stray
    // bytes.
    std::uint8_t header[HEADER_ROOM] = {};
    std::int32_t length = receive.PEEK_LENGTH();
    if (length < 0) return 0;
    receive.READ_RECORD(0, header, HEADER_ROOM);
    std::int32_t offset = static_cast<std::int32_t>(IP_PAYLOAD(header) - header);
    std::int32_t stored = length > offset ? length - offset : 0;
    // Reports the first record's payload, the smaller of what its header claims and what is
    // stored. An IPv4 record of 60 bytes whose length field says 30 has 26 bytes after the headers
    // but 10 of payload, so 10 is returned. A length field below 20 goes negative, and the mask
    // turns it into a large number, so the stored size wins.
    std::int32_t n = LEN_PAYLOAD(header) & 0xFFFF;
    return n < stored ? n : stored;
}

// True when any requested condition holds. The base type answers for read and write alone; the
// other bits give false.
bool TSocket::SELECT(std::uint16_t mask) {
    if ((mask & FD_READ_BIT) && receive.count > 0) return true;
    if ((mask & FD_WRITE_BIT) && PoolHasFree()) return true;
    return false;
}

// ---- Blocking

bool TSocket::WAIT_ON(VXD_SEM::TIMER_OBJECT& event) {
    // Noted before the lock is released; CLOSE changes it under a waiter.
    const std::uint32_t seen = generation;
    std::int64_t ms = WAIT_SLICE_MS;
    if (std::uint32_t d = event.deadline.load(std::memory_order_relaxed)) {
        // The signed difference survives a wrap of the millisecond clock: a deadline of 5 seen at
        // 0xFFFFFFFB leaves 10. With 3 ms left the wait is 3 ms, past the deadline it is 0, and a
        // deadline of 0 means none.
        std::int32_t left = static_cast<std::int32_t>(d - VXD_SEM::MSECS());
        if (left < ms) ms = left > 0 ? left : 0;
    }
    // Counted while the lock is still held, so a CLOSE that gets in sees the waiter and leaves the
    // object alone. The handle is copied and referenced so that the wait itself does not read the
    // socket.
    ++refs;
    EventHandle e = event.event;
    VXD_REFERENCEEVENT(e);
    // The lock is recursive, so every level must be given up or no other thread could get in;
    // RETAKE restores the same depth. The count goes down after that, under the lock again.
    int depth = SOCK_IP::SOCK_SEM.RELEASE_ALL();
    VXD_WAITEVENTTIMEOUT(e, ms);
    VXD_DEREFERENCEEVENT(e);
    SOCK_IP::SOCK_SEM.RETAKE(depth);
    --refs;
    // True means just that the socket is still open. The slice may have run out without a signal,
    // so callers test their own condition again.
    if (generation == seen) return true;
    // Closed meanwhile: the last one out frees the object; the others are
    // woken in turn, as the close's one signal wakes only one waiter.
    if (refs == 0)
        SOCK_IP::DESTROY(this);
    else
        event.SIGNAL();
    return false;
}

// ---- Receive and send

std::int32_t TSocket::RECV(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_) {
    return RECVFROM(buffer, length, flags_, nullptr, nullptr);
}

std::int32_t TSocket::SEND(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags_) {
    if (AllZero(remote, 16)) return ERROR(WSAENOTCONN);
    return SENDTO(buffer, length, flags_, remote, SOCKADDR_SIZE());
}

std::int32_t TSocket::RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                               std::uint8_t* from, std::int32_t* fromlen) {
    return RAW_RECVFROM(buffer, length, flags_, from, fromlen);
}

std::int32_t TRaw6Socket::RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                                   std::uint8_t* from, std::int32_t* fromlen) {
    return RAW_RECVFROM(buffer, length, flags_, from, fromlen);
}

std::int32_t TSocket::RAW_RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                                   std::uint8_t* from, std::int32_t* fromlen, bool udp) {
    if (flags_ & ~MSG_PEEK_FLAG) return ERROR(WSAEOPNOTSUPP);
    if (length < 0) return ERROR(WSAEINVAL);
    // An unnamed socket cannot receive; a BIND, a CONNECT or a send gives it its name.
    if (FAMILY_OF(local) == 0) return ERROR(WSAEINVAL);
    const bool want_from = from && fromlen;
    // Refused before anything is taken: the address would not fit.
    if (want_from && *fromlen != 0 && *fromlen < SOCKADDR_SIZE()) return ERROR(WSAEFAULT);
    // Runs before the ring is looked at, so a datagram delivered by this pass can satisfy even a
    // non-blocking call.
    if (NET_IP::IP_PROCESS) NET_IP::IP_PROCESS();

    if (!(flags & SF_NONBLOCKING)) {
        // Started once, outside the loop, so the timeout covers the whole wait and not each slice.
        read_event.START(receive_timeout);
        while (receive.PEEK_LENGTH() < 0) {
            if (receive.count > 0) receive.FLUSH();  // a damaged ring holds nothing usable
            // This test must come first: after false the object may be gone, and the return
            // touches no field.
            if (!WAIT_ON(read_event)) return ERROR(WSAEINTR);
            if (VXD_CALLER_GONE()) return ERROR(WSAEINTR);
            if (read_event.TIMEDOUT()) return ERROR(WSAETIMEDOUT);
        }
    } else if (receive.PEEK_LENGTH() < 0) {
        if (receive.count > 0) receive.FLUSH();
        return ERROR(WSAEWOULDBLOCK);
    }

    // Straight from the ring into the caller's staged buffer: no pool buffer
    // is needed, so a receive never waits for one.
    std::uint8_t header[HEADER_ROOM + UDP_HEADER] = {};
    std::int32_t record = receive.PEEK_LENGTH();
    // Reads a copy and leaves the record in place. The room is 62 bytes, which IPv6 needs in full
    // for 54 bytes of frame and IP header plus 8 of UDP.
    receive.READ_RECORD(0, header, HEADER_ROOM + UDP_HEADER);
    std::int32_t offset = static_cast<std::int32_t>(IP_PAYLOAD(header) - header);
    std::int32_t stored = record > offset ? record - offset : 0;
    std::int32_t n = LEN_PAYLOAD(header) & 0xFFFF;
    if (n > stored) n = stored;
    // The port field: the raw datagram's protocol, or the UDP source port.
    std::uint8_t port[2] = {header[14 + (family == AF_INET6_FAMILY ? 6 : 9)], 0};
    if (udp) {
        const std::uint8_t* u = header + offset;
        // As long as the length field says, within what the record holds.
        const std::int32_t room = n >= UDP_HEADER ? n - UDP_HEADER : 0;
        // The UDP length field counts its own 8 header bytes. With 108 bytes of IP payload and a
        // field of 58, room is 100 and data 50; a field of 5 gives -3 and so an empty datagram. A
        // field larger than the record is cut to room.
        const std::int32_t data = room > 0 ? Get16Net(u + 4) - UDP_HEADER : 0;
        n = data < 0 ? 0 : (data > room ? room : data);
        port[0] = u[0];
        port[1] = u[1];
        offset += UDP_HEADER;
    }
    // Kept apart from n, because a datagram too long for the buffer still delivers its first part.
    // With 500 bytes and room for 200, 200 are copied and the call returns WSAEMSGSIZE; without
    // the peek flag the other 300 go with the record.
    std::int32_t result = n;
    if (n > length) {
        n = length;
        result = ERROR(WSAEMSGSIZE);
    }
    if (n > 0 && buffer) receive.READ_RECORD(offset, buffer, n);

    if (want_from && *fromlen != 0) {
        std::uint8_t address[SOCKADDR_FIELD] = {};
        Put16(address, family);
        std::memcpy(address + 2, port, 2);
        // The source address lies at byte 8 of an IPv6 header and at byte 12 of an IPv4 header,
        // after the 14-byte frame header.
        if (family == AF_INET6_FAMILY)
            std::memcpy(address + 8, header + 14 + 8, 16);
        else
            std::memcpy(address + 4, header + 14 + 12, 4);
        std::memcpy(from, address, static_cast<std::size_t>(SOCKADDR_SIZE()));
        *fromlen = SOCKADDR_SIZE();
    }
    if (!(flags_ & MSG_PEEK_FLAG)) receive.DROP_RECORD();
    // After the drop, so SEL_EVENT judges what is left in the ring: a further record brings a new
    // read notification, an empty ring does not.
    REARM(FD_READ_BIT);
    return result;
}

PACKET* TSocket::SEND_BUFFER(std::int32_t size) {
    PACKET* packet = NET_IP::ALLOC_PACKET(0, size);
    if (packet) return packet;
    if (flags & SF_NONBLOCKING) {
        ERROR(WSAEWOULDBLOCK);
        // The caller is told to retry; the write notification is enabled again and goes out once
        // the pool has a free buffer.
        REARM(FD_WRITE_BIT);
        return nullptr;
    }
    // One deadline for the whole wait. Each wakeup tries the allocation again, as another sender
    // may have taken the buffer first.
    write_event.START(send_timeout);
    while (!(packet = NET_IP::ALLOC_PACKET(0, size))) {
        // The order matters: when WAIT_ON fails the socket may no longer exist, so this path
        // returns without using it.
        if (!WAIT_ON(write_event) || VXD_CALLER_GONE()) {
            ERROR(WSAEINTR);
            return nullptr;
        }
        if (write_event.TIMEDOUT()) {
            ERROR(WSAETIMEDOUT);
            return nullptr;
        }
    }
    return packet;
}

std::int32_t TSocket::SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t,
                             const std::uint8_t* to, std::int32_t tolen) {
    if (length < 0) return ERROR(WSAEINVAL);
    std::uint32_t destination = remote_ip();
    if (to) {
        if (tolen < SOCKADDR_SIZE()) return ERROR(WSAEFAULT);
        if (FAMILY_OF(to) != family) return ERROR(WSAEAFNOSUPPORT);
        destination = Get32(to + 4);
        // SEND passes the stored peer as an explicit address, so a connected socket meets this
        // check too.
        if (NET_IP::ISBROADCAST(destination) && !(options & SO_BROADCAST_BIT)) return ERROR(WSAEACCES);
    }
    if (destination == 0) return ERROR(WSAEDESTADDRREQ);
    std::uint32_t source = local_ip();
    // The looked-up source serves this datagram alone and is not stored in local.
    if (source == 0) source = NET_IP::FIND_SOURCE_IP(destination);
    if (length > MAX_RAW_DATA) {
        ERROR(WSAEMSGSIZE);
        REARM(FD_WRITE_BIT);
        return -1;
    }
    CHECKLOCAL();

    PACKET* packet = SEND_BUFFER(length + 20);
    // Nil may mean that the socket was closed during the wait, so nothing of it is touched here,
    // not even to rearm.
    if (!packet) return -1;
    std::uint8_t* ip = packet->ip();
    // Just the two addresses are written into the cleared header; payload length, protocol and ttl
    // travel as arguments of IP_SEND.
    std::memset(ip, 0, 20);
    if (length > 0 && buffer) std::memcpy(IP_PAYLOAD(packet->frame), buffer, static_cast<std::size_t>(length));
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    bool sent = NET_IP::IP_SEND(packet, static_cast<std::uint16_t>(length), static_cast<std::uint8_t>(protocol),
                                static_cast<std::uint16_t>(ttl), 0);
    // Released whether or not the send succeeded, and before the rearm, so that a buffer returned
    // to the pool can count towards the write event.
    RELEASE(packet);
    std::int32_t result = sent ? length : ERROR(WSAENETDOWN);
    REARM(FD_WRITE_BIT);
    return result;
}

std::int32_t TRaw6Socket::SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t,
                                 const std::uint8_t* to, std::int32_t tolen) {
    if (length < 0) return ERROR(WSAEINVAL);
    std::uint8_t destination[16];
    std::memcpy(destination, remote + 8, 16);
    if (to) {
        if (tolen < SOCKADDR_SIZE()) return ERROR(WSAEFAULT);
        if (FAMILY_OF(to) != family) return ERROR(WSAEAFNOSUPPORT);
        std::memcpy(destination, to + 8, 16);
    }
    if (AllZero(destination, 16)) return ERROR(WSAEDESTADDRREQ);
    if (length > MAX_RAW_DATA) {
        ERROR(WSAEMSGSIZE);
        REARM(FD_WRITE_BIT);
        return -1;
    }
    CHECKLOCAL();
    // Tested before a buffer is requested, so a call that cannot succeed neither waits for one nor
    // holds one.
    if (!SOCK_IP::V6.IP_SEND_V6) {
        ERROR(WSAENETDOWN);
        REARM(FD_WRITE_BIT);
        return -1;
    }
    std::uint8_t source[16];
    std::memcpy(source, local + 8, 16);
    if (AllZero(source, 16) && SOCK_IP::V6.FIND_SOURCE_IP_V6) SOCK_IP::V6.FIND_SOURCE_IP_V6(destination, source);

    PACKET* packet = SEND_BUFFER(length + 40);
    if (!packet) return -1;
    std::uint8_t* ip = packet->ip();
    std::memset(ip, 0, 40);
    // Version 6 in the high four bits. The payload length follows in network order without the
    // 40-byte header: 1000 is stored as 0x03, 0xE8. The hop limit byte stays 0 here, and ttl is
    // passed to the send routine.
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(length >> 8);
    ip[5] = static_cast<std::uint8_t>(length);
    ip[6] = static_cast<std::uint8_t>(protocol);
    std::memcpy(ip + 8, source, 16);
    std::memcpy(ip + 24, destination, 16);
    if (length > 0 && buffer) std::memcpy(IP_PAYLOAD(packet->frame), buffer, static_cast<std::size_t>(length));
    // The whole frame; at the limit of 8192 data bytes this is 8246, well within 16 bits.
    packet->length = static_cast<std::uint16_t>(14 + 40 + length);
    bool sent = SOCK_IP::V6.IP_SEND_V6(packet, static_cast<std::uint16_t>(ttl));
    RELEASE(packet);
    std::int32_t result = sent ? length : ERROR(WSAENETDOWN);
    REARM(FD_WRITE_BIT);
    return result;
}

// ---- Per-family accessors

std::uint8_t* TSocket::IP_PAYLOAD(std::uint8_t* frame) { return frame + 14 + 20; }
// The IPv4 length field includes the header, taken as 20 bytes without options, so the result can
// be negative for a bad field. The IPv6 field leaves its header out.
std::int32_t TSocket::LEN_PAYLOAD(const std::uint8_t* frame) { return Get16Net(frame + 14 + 2) - 20; }
std::int32_t TSocket::SOCKADDR_SIZE() { return 16; }
std::int32_t TSocket::ADDR_SIZE() { return 4; }

std::uint8_t* TRaw6Socket::IP_PAYLOAD(std::uint8_t* frame) { return frame + 14 + 40; }
std::int32_t TRaw6Socket::LEN_PAYLOAD(const std::uint8_t* frame) { return Get16Net(frame + 14 + 4); }
// Family 2, port 2, 4 bytes between and a 16-byte address make 24.
std::int32_t TRaw6Socket::SOCKADDR_SIZE() { return 24; }
std::int32_t TRaw6Socket::ADDR_SIZE() { return 16; }

// ---- Module routines

namespace SOCK_IP {

std::uint16_t (*TCP_WINDOW)() = nullptr;

bool ISSOCKET(const void* pointer) {
    // Turns away null and the all-ones pointer; any other pointer must have four readable bytes at
    // the mark.
    if (!pointer || reinterpret_cast<std::uintptr_t>(pointer) == ~std::uintptr_t{0}) return false;
    return std::memcmp(static_cast<const TSocket*>(pointer)->ident, SOCK_IDENT, 4) == 0;
}

bool INUSE(std::uint16_t port, std::uint16_t family, std::uint16_t protocol) {
    // Just TCP (6) and UDP (17) have ports to collide. The port is in network order, and local
    // addresses are not compared, so the same port on two addresses counts as in use.
    if (protocol != 6 && protocol != 17) return false;
    for (std::int32_t i = 0; i < SOCKETS.count; ++i) {
        const TSocket* s = SOCKETS.entries[i];
        if (!s) {
            NULL_ENTRY(i, SOCKETS.count);
            continue;
        }
        if (s->family == family && s->protocol == protocol && s->local_port() == port) return true;
    }
    return false;
}

bool ISWINDOW(std::uint32_t) { return true; }

void DESTROY(TSocket* socket) {
    if (!socket) return;
    // The size must be fetched while the object still exists. The socket must be off the list by
    // now, as CLOSE ensures.
    std::int32_t size = socket->DONE();
    socket->~TSocket();
    VXD_FREEMEM(socket, static_cast<std::size_t>(size));
}

bool START() {
    NEXT_PORT.store(1024);
    SOCK_SEM.INIT();
    // Fails before the list is set up or a hook installed, so nothing is left to undo.
    if (!SOCK_SEM.handle) return false;
    SOCKETS.INIT();
    LIST_BUSY.store(0);
    SOCKS::RESET_TABLE();
    // Interface and route changes hold the socket lock too, so the pass never
    // sees a table half changed or an interface freed under it.
    NET_IP::SET_TABLE_LOCK(SOCK_LOCK, SOCK_UNLOCK);
    // Installed last: from here packets can arrive and need the lock and the list ready.
    NET_IP::IP_DELIVER = SOCK_DELIVER;
    NET_IP::IP_DELIVER_V6 = SOCK_DELIVER_V6;
    return true;
}

void STOP() {
    // Hooks come out first, so that no new delivery heads for a list about to be emptied.
    NET_IP::IP_DELIVER = NET_IP::DEFAULT_DELIVER;
    NET_IP::IP_DELIVER_V6 = nullptr;
    NET_IP::SET_TABLE_LOCK(nullptr, nullptr);
    if (SOCK_SEM.handle) {
        // The inner scope releases the lock before SOCK_SEM.DONE destroys it. The handle test
        // covers a STOP after a failed START, when there is no lock to take.
        SockHold hold;
        SOCKETS.DONE();
        SOCKS::RESET_TABLE();
    }
    SOCK_SEM.DONE();
}

}  // namespace SOCK_IP
