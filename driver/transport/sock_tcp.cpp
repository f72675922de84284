// The TCP socket types, connection set-up and teardown, the initial sequence
// number, the segment size, segment output and the trace lines.
#include "driver/transport/sock_tcp.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <random>

#include "driver/net/ipv4_header.h"
#include "driver/net/net_ip.h"
#include "driver/services/byteorder.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/md5.h"
#include "driver/services/strings.h"
#include "driver/services/tracestream.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp_header.h"
#include "driver/transport/socks.h"

namespace SOCK_TCP {

std::uint16_t TCP_MSS = 8172;
std::uint16_t TCP_WND = 16384;
std::uint32_t TCP_RTOMAX = 30;
std::uint32_t RETRANSMISSION_TIMEOUT = 5;
std::uint16_t CONNECT_TIMEOUT = 30;
std::uint16_t CLOSE_TIMEOUT = 30;
std::uint16_t CONNECTION_TIMEOUT = 300;
std::uint16_t RCVQ_TIMEOUT = 10;
std::uint32_t ACCEPT_TIMEOUT = 600;
std::uint8_t TCP_LOADED = 0;
std::atomic<std::uint16_t> TCP_BUSY{0};
const char* const STATE_NAME[11] = {"closed",      "listen",     "syn_sent",   "syn_received",
                                    "established", "fin_wait_1", "fin_wait_2", "close_wait",
                                    "closing",     "last_ack",   "time_wait"};

}  // namespace SOCK_TCP

using namespace SOCK_TCP;

namespace {

using BYTEORDER::Get16;
using BYTEORDER::Get32;
using BYTEORDER::Put16;
using BYTEORDER::Put32;

std::uint32_t Now() { return VXD_SEM::MSECS(); }


// Segments without data are built here: a block laid out like a pool packet,
// large enough for the Ethernet, IPv6 and TCP headers and the option. It is
// used under the socket lock only, and the IP layers copy what they send.
constexpr std::size_t WORK_SIZE = 256;
alignas(PACKET) std::uint8_t work_block[WORK_SIZE];
// Gives the block its size; nothing is ever returned to it.
PACKET_POOL work_owner;

PACKET* WorkPacket() {
    std::memset(work_block, 0, sizeof work_block);
    auto* p = reinterpret_cast<PACKET*>(work_block);
    work_owner.buffer_size = static_cast<std::uint16_t>(WORK_SIZE);
    p->owner = &work_owner;
    p->frame[12] = 0x08;
    return p;
}

// The RFC 6528 secret: drawn once per start, never written anywhere.
std::uint8_t isn_secret[16];

bool IsV6(const TSocket& s) { return s.family == AF_INET6_FAMILY; }

}  // namespace

// ---- Module routines

namespace SOCK_TCP {

void NEW_ISN_SECRET() {
    std::random_device rd;
    for (std::size_t i = 0; i < sizeof isn_secret; i += 4) {
        std::uint32_t v = rd();
        std::memcpy(isn_secret + i, &v, 4);
    }
}

std::optional<std::uint32_t> FIXED_ISS;

std::uint32_t INITISS(const TSocket& socket) {
    if (FIXED_ISS) return *FIXED_ISS;
    // ISN = M + F(local address, local port, remote address, remote port, secret),
    // M a clock of 4-microsecond ticks.
    std::uint8_t input[24 + 24 + 16];
    std::memcpy(input, socket.local, 24);
    std::memcpy(input + 24, socket.remote, 24);
    std::memcpy(input + 48, isn_secret, 16);
    MD5::Digest d;
    MD5::MD5BUF(input, sizeof input, d);
    std::memset(input + 48, 0, 16);
    std::uint32_t f;
    std::memcpy(&f, d.data(), 4);
    return Now() * 250u + f;
}

std::uint16_t CALC_MSS(std::uint32_t destination) {
    std::int32_t m = MIN(TCP_MSS, NET_IP::FIND_MTU(destination) - 40);
    return static_cast<std::uint16_t>(m < MIN_MSS ? MIN_MSS : m);
}

std::uint16_t CALC_MSS_V6(const std::uint8_t* destination) {
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Without the IPv6 layer's MTU lookup (sockets started without IPv6)
    // the Ethernet MTU stands for every path but loopback.
    std::int32_t mtu = std::memcmp(destination, loopback, 16) == 0 ? 8232 : 1500;
    if (SOCK_IP::V6.FIND_MTU_V6) mtu = SOCK_IP::V6.FIND_MTU_V6(destination);
    std::int32_t m = MIN(TCP_MSS, mtu - 60);
    return static_cast<std::uint16_t>(m < MIN_MSS ? MIN_MSS : m);
}

std::uint16_t TCP_CHECKSUM2(const std::uint8_t* header, std::int32_t length, const std::uint8_t* addresses,
                            std::int32_t address_bytes) {
    std::uint64_t sum = 0;
    // A ones' complement sum does not depend on the byte order of its words:
    // four bytes at a time in machine order, the folded result turned to
    // network order. Every piece but the last has an even length.
    auto add = [&sum](const std::uint8_t* p, std::int32_t n) {
        std::uint64_t s = 0;
        std::int32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            std::uint32_t w;
            std::memcpy(&w, p + i, 4);
            s += w;
        }
        for (; i + 1 < n; i += 2) {
            std::uint16_t w;
            std::memcpy(&w, p + i, 2);
            s += w;
        }
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        const auto folded = static_cast<std::uint16_t>(s);
        sum += std::endian::native == std::endian::little ? static_cast<std::uint16_t>(folded << 8 | folded >> 8)
                                                          : folded;
        if (i < n) sum += static_cast<std::uint32_t>(p[i] << 8);
    };
    add(addresses, address_bytes);
    const std::uint8_t tail[4] = {0, 6, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    add(tail, 4);
    if (length > 0) add(header, length);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

void DEBUG(const ShortString& text) { TRACESTREAM::LINE(text); }

void DUMP(const std::uint8_t* header, std::int32_t length, std::uint32_t seq_base, std::uint32_t ack_base) {
    if (length < 20) return;
    ShortString stamp = STRINGS::ISTR(static_cast<std::int32_t>(NET_IP::SESSION_TIME()));
    while (stamp.size() < 4) STRINGS::INSERT("0", stamp, 1);
    // Milliseconds behind the point; "5" becomes ".005"... as the digits allow.
    ShortString t;
    std::string_view v = stamp.view();
    std::size_t cut = v.size() > 3 ? v.size() - 3 : 0;
    std::string digits(v.substr(0, cut));
    while (!digits.empty() && digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    if (digits == "0") digits.clear();
    t.assign(digits);
    t.append('.');
    std::string_view ms = v.substr(cut);
    while (!ms.empty() && ms.size() > 1 && ms[0] == '0' && digits.empty()) ms.remove_prefix(1);
    t.append(ms);
    while (t.size() < 6) t.append(' ');

    std::uint8_t flags = header[13];
    std::int32_t hl = (header[12] >> 4) * 4;
    ShortString line = t;
    line.append(' ');
    line.append(STRINGS::ISTR(Get16(header)).view());
    line.append("->");
    line.append(STRINGS::ISTR(Get16(header + 2)).view());
    line.append(" seq ");
    line.append(HEX::HEX8(Get32(header + 4) - seq_base).view());
    line.append(' ');
    if (flags & TCP_ACK) {
        line.append("ack ");
        line.append(HEX::HEX8(Get32(header + 8) - ack_base).view());
        line.append(' ');
    }
    static const char* const names[6] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};
    for (int i = 0; i < 6; ++i)
        if (flags & (1 << i)) {
            line.append(names[i]);
            line.append(' ');
        }
    line.append("wind ");
    line.append(STRINGS::ISTR(Get16(header + 14)).view());
    if (hl > 20 && hl <= length) {
        line.append(" opt ");
        for (std::int32_t i = 20; i < hl; ++i) line.append(HEX::HEX2(header[i]).view());
    }
    std::int32_t data = length - (hl >= 20 && hl <= length ? hl : 20);
    if (data > 0) {
        line.append(" data ");
        line.append(STRINGS::ISTR(data).view());
    }
    DEBUG(line);
    if (!TRACING(TRACE_TCP_DATA) || data <= 0) return;
    const std::uint8_t* d = header + (length - data);
    for (std::int32_t off = 0; off < data; off += 16) {
        std::int32_t n = MIN(16, data - off);
        ShortString l = HEX::HEX4(static_cast<std::uint32_t>(off));
        l.append(':');
        for (std::int32_t i = 0; i < n; ++i) {
            l.append(HEX::HEX2(d[off + i]).view());
            l.append(' ');
        }
        for (std::int32_t i = n; i < 16; ++i) l.append("   ");
        for (std::int32_t i = 0; i < n; ++i) l.append(d[off + i] < 32 ? '.' : static_cast<char>(d[off + i]));
        DEBUG(l);
    }
}

bool SEND_RAW_V4(PACKET* datagram, std::uint8_t* header, std::int32_t length, std::uint32_t seq_base,
                 std::uint32_t ack_base) {
    std::uint8_t* ip = datagram->ip();
    if (IPV4::Source(ip) == 0) IPV4::PutAddr(ip + 12, NET_IP::FIND_SOURCE_IP(IPV4::Destination(ip)));
    header[16] = header[17] = 0;
    Put16(header + 16, TCP_CHECKSUM2(header, length, ip + 12, 8));
    bool sent = NET_IP::IP_SEND(datagram, static_cast<std::uint16_t>(length), 6, 0x00FF, 0);
    if (TRACING(TRACE_TCP)) {
        if (!sent) DEBUG("TCP transmit failed");
        DUMP(header, length, seq_base, ack_base);
    }
    return sent;
}

bool SEND_RAW_V6(PACKET* datagram, std::uint8_t* header, std::int32_t length, std::uint32_t seq_base,
                 std::uint32_t ack_base) {
    std::uint8_t* ip = datagram->ip();
    static const std::uint8_t zero[16] = {};
    if (std::memcmp(ip + 8, zero, 16) == 0 && SOCK_IP::V6.FIND_SOURCE_IP_V6)
        SOCK_IP::V6.FIND_SOURCE_IP_V6(ip + 24, ip + 8);
    header[16] = header[17] = 0;
    Put16(header + 16, TCP_CHECKSUM2(header, length, ip + 8, 32));
    ip[0] = 0x60;
    Put16(ip + 4, static_cast<std::uint16_t>(length));
    ip[6] = 6;
    datagram->frame[12] = 0x86;
    datagram->frame[13] = 0xDD;
    datagram->length = static_cast<std::uint16_t>(14 + 40 + length);
    bool sent = SOCK_IP::V6.IP_SEND_V6 && SOCK_IP::V6.IP_SEND_V6(datagram, 64);
    if (TRACING(TRACE_TCP)) {
        if (!sent) DEBUG("TCP transmit failed");
        DUMP(header, length, seq_base, ack_base);
    }
    return sent;
}

TTcpSocket* AS_TCP(TSocket* socket) { return dynamic_cast<TTcpSocket*>(socket); }

}  // namespace SOCK_TCP

// ---- Construction

void TTcpSocket::INIT(std::uint16_t family_, std::uint16_t protocol_) {
    send_buf.INIT(TCP_WND);
    close_timer.INIT();
    state = TCPS_CLOSED;
    held.RESET();
    TSocket::INIT(family_, protocol_);
}

void TTcp6Socket::INIT(std::uint16_t family_, std::uint16_t protocol_) { TTcpSocket::INIT(family_, protocol_); }

void TTcpSocket::CLEAR() {
    TSocket::CLEAR();
    close_timer.RESET();
    INITTCP(0, 0, TCP_MSS);
    parent = nullptr;
    app_closed = false;
}

bool TTcpSocket::VALID() { return TSocket::VALID() && send_buf.data && close_timer.event; }

std::int32_t TTcpSocket::DONE() {
    RELEASE_HELD();
    send_buf.DONE();
    close_timer.DONE();
    TSocket::DONE();
    return static_cast<std::int32_t>(sizeof(TTcp6Socket));
}
static_assert(sizeof(TTcp6Socket) == sizeof(TTcpSocket), "the IPv6 type adds no field");

void TTcpSocket::RELEASE_HELD() {
    while (PACKET* p = held.GET()) RELEASE(p);
}

std::uint16_t TTcpSocket::step() const { return mss < MIN_MSS ? MIN_MSS : mss; }

void TTcpSocket::INITTCP(std::uint32_t iss_, std::uint32_t irs_, std::uint16_t mss_) {
    receive.FLUSH();
    send_buf.FLUSH();
    iss = iss_;
    irs = irs_;
    mss = mss_ < MIN_MSS ? MIN_MSS : mss_;
    // The window never promises more than either ring holds.
    std::int32_t w = TCP_WND;
    if (receive.size < w) w = receive.size;
    if (send_buf.size < w) w = send_buf.size;
    max_wnd = static_cast<std::uint16_t>(w);
    snd_una = iss;
    snd_nxt = iss + 1;
    snd_wnd = max_wnd;
    cwnd = mss;
    snd_wl1 = iss;
    snd_wl2 = irs;
    ack_pending = urgent = retransmitting = resend_now = false;
    rexmt_deadline = Now();
    unsent = 0;
    rcv_nxt = irs + 1;
    rcv_wnd = max_wnd;
    wnd_low = static_cast<std::uint16_t>(MAX(mss, rcv_wnd / 4));
    wnd_high = static_cast<std::uint16_t>(
        MIN(static_cast<std::uint16_t>(rcv_wnd - mss), rcv_wnd - rcv_wnd / 4));
    wnd_closed = false;
    RELEASE_HELD();
    srtt = 0;
    variance = 0;
    deadline = VXD_SEM::FUTURE_SECS(CONNECTION_TIMEOUT);
    pending_error = 0;
    syn_acked = false;
    fin_received = false;
    timeouts = 0;
}

void TTcpSocket::SETSTATE(std::uint8_t new_state) {
    state = new_state;
    if (TRACING(TRACE_TCP) && new_state <= TCPS_TIME_WAIT) TRACESTREAM::LINE("state = ", STATE_NAME[new_state]);
    if (new_state == TCPS_CLOSED) close_timer.SIGNAL();
}

bool TTcpSocket::ON_PENDING_LIST() const {
    if (!parent) return false;
    std::int32_t guard = 0;
    for (TTcpSocket* c = parent->pending_link; c && guard <= TSocketList::MAX; c = c->pending_link, ++guard)
        if (c == this) return true;
    return false;
}

void TTcpSocket::TIDY_UP(bool close) {
    state = TCPS_CLOSED;
    read_event.SIGNAL();
    write_event.SIGNAL();
    close_timer.SIGNAL();
    RELEASE_HELD();
    if (options & SO_ACCEPTCONN_BIT) {
        for (std::int32_t i = SOCK_IP::SOCKETS.count - 1; i >= 0; --i) {
            if (i >= SOCK_IP::SOCKETS.count) continue;  // the list shrank under the walk
            TSocket* e = SOCK_IP::SOCKETS.entries[i];
            if (!e) {
                SOCK_IP::NULL_ENTRY(i, SOCK_IP::SOCKETS.count);
                continue;
            }
            TTcpSocket* child = AS_TCP(e);
            if (!child || child->parent != this) continue;
            child->linger = {1, 0};
            TRACESTREAM::LINE("closing listener child ", HEX::HEXPTR(child));
            child->CLOSE();
        }
        pending_link = nullptr;
        pending = 0;
    } else if (close && parent) {
        TTcpSocket** link = &parent->pending_link;
        for (std::int32_t guard = 0; *link && guard <= TSocketList::MAX; ++guard) {
            if (*link == this) {
                *link = pending_link;
                pending_link = nullptr;
                parent->pending -= 1;
                TRACESTREAM::LINE("listener socket ", HEX::HEXPTR(this), " removed from parent ",
                                  HEX::HEXPTR(parent));
                break;
            }
            link = &(*link)->pending_link;
        }
    }
    if (close) {
        parent = nullptr;
        TSocket::CLOSE();
    }
}

// ---- Per-family operations

bool TTcpSocket::SEND_RAW(PACKET* datagram, std::uint8_t* header, std::int32_t length) {
    return SEND_RAW_V4(datagram, header, length, iss, irs);
}
void TTcpSocket::SET_SRCEDEST(PACKET* datagram) {
    std::uint8_t* ip = datagram->ip();
    std::memcpy(ip + 12, local + 4, 4);
    std::memcpy(ip + 16, remote + 4, 4);
}
void TTcpSocket::SET_SRCE(PACKET* datagram) { std::memcpy(datagram->ip() + 12, local + 4, 4); }
void TTcpSocket::COPY_SRCE_TO_DEST(PACKET* datagram, PACKET* received) {
    std::memcpy(datagram->ip() + 16, received->ip() + 12, 4);
}

bool TTcp6Socket::SEND_RAW(PACKET* datagram, std::uint8_t* header, std::int32_t length) {
    return SEND_RAW_V6(datagram, header, length, iss, irs);
}
void TTcp6Socket::SET_SRCEDEST(PACKET* datagram) {
    std::uint8_t* ip = datagram->ip();
    ip[0] = 0x60;
    std::memcpy(ip + 8, local + 8, 16);
    std::memcpy(ip + 24, remote + 8, 16);
}
void TTcp6Socket::SET_SRCE(PACKET* datagram) {
    datagram->ip()[0] = 0x60;
    std::memcpy(datagram->ip() + 8, local + 8, 16);
}
void TTcp6Socket::COPY_SRCE_TO_DEST(PACKET* datagram, PACKET* received) {
    std::memcpy(datagram->ip() + 24, received->ip() + 8, 16);
}
std::uint8_t* TTcp6Socket::IP_PAYLOAD(std::uint8_t* frame) { return frame + 14 + 40; }
std::int32_t TTcp6Socket::LEN_PAYLOAD(const std::uint8_t* frame) { return Get16(frame + 14 + 4); }
std::int32_t TTcp6Socket::SOCKADDR_SIZE() { return 24; }
std::int32_t TTcp6Socket::ADDR_SIZE() { return 16; }

// ---- Segment output

namespace {

std::uint16_t PortOf(const std::uint8_t* address) {
    std::uint16_t p;
    std::memcpy(&p, address + 2, 2);
    return p;
}

}  // namespace

void TTcpSocket::SEND_EMPTY(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags_, std::uint16_t window_) {
    PACKET* p = WorkPacket();
    std::uint8_t* h = IP_PAYLOAD(p->frame);
    TcpHeader::WRITE(h, PortOf(local), PortOf(remote), seq, ack, 0x50, flags_, window_);
    SET_SRCEDEST(p);
    SEND_RAW(p, h, 20);
}

void TTcpSocket::SEND_EMPTY_TIMEOUT(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags_,
                                    std::uint16_t window_, std::uint32_t timeout) {
    SEND_EMPTY(seq, ack, flags_, window_);
    if (timeout != 0) {
        last_send = Now();
        rexmt_deadline = last_send + timeout;
    }
}

void TTcpSocket::SEND_EMPTY_OPTION(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags_, std::uint16_t mss_,
                                   std::uint32_t timeout) {
    PACKET* p = WorkPacket();
    std::uint8_t* h = IP_PAYLOAD(p->frame);
    TcpHeader::WRITE(h, PortOf(local), PortOf(remote), seq, ack, 0x60, flags_, rcv_wnd);
    h[20] = 2;
    h[21] = 4;
    Put16(h + 22, mss_);
    SET_SRCEDEST(p);
    SEND_RAW(p, h, 24);
    if (timeout != 0) {
        last_send = Now();
        rexmt_deadline = last_send + timeout;
    }
}

void TTcpSocket::SEND_REPLY(PACKET* received, std::uint16_t port, std::uint32_t seq, std::uint32_t ack,
                            std::uint8_t flags_, std::uint16_t window_) {
    PACKET* p = WorkPacket();
    std::uint8_t* h = IP_PAYLOAD(p->frame);
    TcpHeader::WRITE(h, PortOf(local), port, seq, ack, 0x50, flags_, window_);
    SET_SRCE(p);
    COPY_SRCE_TO_DEST(p, received);
    // A listener bound to any address answers from the address the segment reached.
    if (IsV6(*this)) {
        static const std::uint8_t zero[16] = {};
        if (std::memcmp(p->ip() + 8, zero, 16) == 0) std::memcpy(p->ip() + 8, received->ip() + 24, 16);
    } else if (IPV4::Source(p->ip()) == 0) {
        std::memcpy(p->ip() + 12, received->ip() + 16, 4);
    }
    SEND_RAW(p, h, 20);
}

void TTcpSocket::DO_ACK() {
    SEND_EMPTY(snd_nxt, rcv_nxt, TCP_ACK, rcv_wnd);
    ack_pending = false;
}

void TTcpSocket::SEND_PKT(PACKET* datagram, std::int32_t n, std::uint32_t timeout) {
    std::uint8_t* h = IP_PAYLOAD(datagram->frame);
    std::uint16_t sp = PortOf(local), dp = PortOf(remote);
    std::memcpy(h, &sp, 2);
    std::memcpy(h + 2, &dp, 2);
    h[12] = 0x50;
    std::uint16_t up = (h[13] & TCP_URG) ? static_cast<std::uint16_t>(n) : 0;
    Put16(h + 18, up);
    SET_SRCEDEST(datagram);
    SEND_RAW(datagram, h, n + 20);
    last_send = Now();
    rexmt_deadline = last_send + timeout;
}

PACKET* TTcpSocket::DATA_SEGMENT(std::int32_t n, std::uint8_t flags_, std::uint32_t seq) {
    PACKET* p = NET_IP::ALLOC_PACKET(1, n + 40);
    if (!p) return nullptr;
    std::uint8_t* h = IP_PAYLOAD(p->frame);
    std::memset(p->frame, 0, static_cast<std::size_t>(h - p->frame));
    p->frame[12] = 0x08;
    TcpHeader::WRITE(h, PortOf(local), PortOf(remote), seq, rcv_nxt, 0x50, flags_, rcv_wnd);
    send_buf.PEEK(h + TcpHeader::MIN_LENGTH, n);
    return p;
}

void TTcpSocket::FLUSH(bool push, bool urgent_) {
    std::uint8_t f = TCP_ACK;
    if (push) f |= TCP_PSH;
    if (urgent_) f |= TCP_URG;
    while (unsent > 0) {
        std::int32_t n = MIN(unsent, step());
        // The first unsent byte lies `unsent` bytes before the end of the buffer.
        send_buf.SETPEEKPTR(unsent);
        PACKET* p = DATA_SEGMENT(n, f, snd_nxt);
        if (!p) return;
        snd_nxt += static_cast<std::uint32_t>(n);
        unsent = static_cast<std::uint16_t>(unsent - n);
        SEND_PKT(p, n, RTO());
        RELEASE(p);
    }
}
