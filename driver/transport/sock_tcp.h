// TCP: the connection socket types for IPv4 and IPv6, segment output, input
// and the state machine, timers and retransmission, the engine pass, and the
// socket operations of a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "driver/net/net_pkt.h"
#include "driver/services/shortstring.h"
#include "driver/services/vxd_sem.h"
#include "driver/transport/sock_buffer.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp_header.h"

// TCP header flags.
constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t TCP_RST = 0x04;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::uint8_t TCP_URG = 0x20;

// TCP states.
enum : std::uint8_t {
    TCPS_CLOSED = 0,
    TCPS_LISTEN = 1,
    TCPS_SYN_SENT = 2,
    TCPS_SYN_RECEIVED = 3,
    TCPS_ESTABLISHED = 4,
    TCPS_FIN_WAIT_1 = 5,
    TCPS_FIN_WAIT_2 = 6,
    TCPS_CLOSE_WAIT = 7,
    TCPS_CLOSING = 8,
    TCPS_LAST_ACK = 9,
    TCPS_TIME_WAIT = 10,
};

constexpr std::uint32_t TCP_NODELAY_BIT = 0x1;

class TTcpSocket : public TSocket {
public:
    void INIT(std::uint16_t family_, std::uint16_t protocol_);

    // ---- Operations of the base table that a connection has its own of.
    std::int32_t DONE() override;
    TSocket* ACCEPT(std::uint8_t* address, std::int32_t* length) override;
    std::int32_t BIND(const std::uint8_t* address, std::int32_t length) override;
    std::int32_t CLOSE() override;
    std::int32_t CONNECT(const std::uint8_t* address, std::int32_t length) override;
    std::int32_t GETSOCKNAME(std::uint8_t* address, std::int32_t& length) override;
    std::int32_t LISTEN(std::int32_t backlog_) override;
    std::int32_t RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags_, std::uint8_t* from,
                          std::int32_t* fromlen) override;
    bool SELECT(std::uint16_t mask) override;
    std::int32_t SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags_,
                        const std::uint8_t* to, std::int32_t tolen) override;
    std::int32_t SHUTDOWN(std::int32_t how) override;
    std::int32_t NREAD() override;
    void CLEAR() override;
    bool VALID() override;

    // ---- The four operations of the TCP types (slots 26 to 29).
    virtual bool SEND_RAW(PACKET* datagram, std::uint8_t* header, std::int32_t length);  // 26
    virtual void SET_SRCEDEST(PACKET* datagram);                                         // 27
    virtual void SET_SRCE(PACKET* datagram);                                             // 28
    virtual void COPY_SRCE_TO_DEST(PACKET* datagram, PACKET* received);                  // 29

    // ---- Set-up and teardown
    void INITTCP(std::uint32_t iss_, std::uint32_t irs_, std::uint16_t mss_);
    void TIDY_UP(bool close);
    void SETSTATE(std::uint8_t new_state);
    std::uint16_t RCV_WND() const { return rcv_wnd; }

    // ---- Output
    void SEND_EMPTY(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags_, std::uint16_t window_);
    void SEND_EMPTY_TIMEOUT(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags_, std::uint16_t window_,
                            std::uint32_t timeout);
    void SEND_EMPTY_OPTION(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags_, std::uint16_t mss_,
                           std::uint32_t timeout);
    void SEND_REPLY(PACKET* received, std::uint16_t port, std::uint32_t seq, std::uint32_t ack,
                    std::uint8_t flags_, std::uint16_t window_);
    void DO_ACK();
    void SEND_PKT(PACKET* datagram, std::int32_t n, std::uint32_t timeout);
    // A datagram holding a data segment of the next n bytes of send_buf (from
    // where its reading stands); nil when the pools have none to give.
    PACKET* DATA_SEGMENT(std::int32_t n, std::uint8_t flags_, std::uint32_t seq);
    void FLUSH(bool push, bool urgent_);

    // ---- Input
    bool PROCESS_PACKET(PACKET* packet);
    // The state machine; true when the segment lies ahead of rcv.nxt and may be held.
    bool RECV_PKT(PACKET*& packet, const TcpHeader& segment);

    // ---- Timers
    std::uint32_t RTO() const;
    void ACKNOWLEDGETO(std::uint32_t ack);
    void RETRANSMIT();
    void RESEND_OUTPUT(std::uint32_t limit);
    bool PROCESS();

    // ---- Operations
    void CHECK_CLOSE();
    std::int32_t SEND_WINDOW() const;
    // The error a call meets on a connection that ended without an orderly close.
    std::int32_t ENDED_ERROR() const;

    // The segment size every loop steps by: never below the floor.
    std::uint16_t step() const;

    // ---- Fields
    std::uint8_t state = TCPS_CLOSED;
    TTcpSocket* parent = nullptr;
    std::uint32_t srtt = 0;
    std::uint32_t variance = 0;
    std::uint16_t mss = 0;
    std::uint16_t max_wnd = 0;
    std::uint32_t iss = 0;
    std::uint32_t irs = 0;
    std::uint32_t deadline = 0;
    std::int32_t backlog = 0;
    TTcpSocket* pending_link = nullptr;
    std::int32_t pending = 0;
    TSockBuffer send_buf;
    VXD_SEM::TIMER_OBJECT close_timer;
    std::uint32_t snd_una = 0;
    std::uint32_t snd_nxt = 0;
    std::uint16_t snd_wnd = 0;
    std::uint16_t cwnd = 0;
    std::uint32_t snd_wl1 = 0;
    std::uint32_t snd_wl2 = 0;
    bool ack_pending = false;
    bool urgent = false;
    std::uint16_t unsent = 0;
    std::uint32_t rexmt_deadline = 0;
    std::uint32_t last_send = 0;
    bool retransmitting = false;
    bool resend_now = false;
    std::uint32_t ack_deadline = 0;
    std::uint32_t rcv_nxt = 0;
    std::uint16_t rcv_wnd = 0;
    std::uint16_t wnd_low = 0;
    std::uint16_t wnd_high = 0;
    bool wnd_closed = false;
    PACKET_QUEUE held;
    // Our SYN's sequence number is acknowledged (it takes no byte of send_buf).
    bool syn_acked = false;
    // The peer's FIN arrived: a closed connection then ended in order.
    bool fin_received = false;
    // The application has closed the socket: calls of its other threads that
    // wait on it end at once instead of serving a connection it gave up.
    bool app_closed = false;
    // Held segments are being offered again after an in-order one.
    bool replaying_held = false;
    // Retransmission time-outs in a row without an acknowledgement of
    // anything new, and when the first of them fired.
    std::uint32_t timeouts = 0;
    std::uint32_t first_timeout = 0;

private:
    // What became of a segment's data.
    enum class Text { kWhole, kCut, kAhead, kOld };
    void RECV_LISTEN(PACKET*& packet, const TcpHeader& segment);
    void RECV_SYN_SENT(PACKET*& packet, const TcpHeader& segment);
    bool RECV_SYNCHRONIZED(PACKET*& packet, const TcpHeader& segment);
    bool ACCEPTABLE(const TcpHeader& segment) const;
    bool RECV_ACK(PACKET*& packet, const TcpHeader& segment);
    Text RECV_TEXT(const TcpHeader& segment);
    void RECV_FIN();
    void NEW_CONNECTION(PACKET* packet, const TcpHeader& segment);
    void LINK_TO_LISTENER();
    void DO_RESET(PACKET* packet, const TcpHeader& segment);
    bool GIVE_UP() const;
    void TIMED_OUT();
    void STORE_TEXT(const std::uint8_t* data, std::uint16_t len);
    void RELEASE_HELD();
    bool ON_PENDING_LIST() const;
    std::int32_t RECEIVE(std::uint8_t* buffer, std::int32_t length, bool peek);
    bool CLOSED_WHILE_WAITING(VXD_SEM::TIMER_OBJECT& event);
    std::uint16_t PATH_MSS() const;
};

class TTcp6Socket : public TTcpSocket {
public:
    void INIT(std::uint16_t family_, std::uint16_t protocol_);

    std::uint8_t* IP_PAYLOAD(std::uint8_t* frame) override;
    std::int32_t LEN_PAYLOAD(const std::uint8_t* frame) override;
    std::int32_t SOCKADDR_SIZE() override;
    std::int32_t ADDR_SIZE() override;
    bool SEND_RAW(PACKET* datagram, std::uint8_t* header, std::int32_t length) override;
    void SET_SRCEDEST(PACKET* datagram) override;
    void SET_SRCE(PACKET* datagram) override;
    void COPY_SRCE_TO_DEST(PACKET* datagram, PACKET* received) override;
};

namespace SOCK_TCP {

// ---- Settings (requests 1027 and 1028 set and read the first three)
extern std::uint16_t TCP_MSS;      // 8172
extern std::uint16_t TCP_WND;      // 16384
extern std::uint32_t TCP_RTOMAX;   // 30 s
extern std::uint32_t RETRANSMISSION_TIMEOUT;  // 5 s
extern std::uint16_t CONNECT_TIMEOUT;     // 30 s
extern std::uint16_t CLOSE_TIMEOUT;       // 30 s
extern std::uint16_t CONNECTION_TIMEOUT;  // 300 s
extern std::uint16_t RCVQ_TIMEOUT;        // 10 s
extern std::uint32_t ACCEPT_TIMEOUT;      // 600 s
extern std::uint8_t TCP_LOADED;
extern std::atomic<std::uint16_t> TCP_BUSY;
extern const char* const STATE_NAME[11];

// The smallest segment size any loop steps by, whatever a peer or a setting says.
constexpr std::uint16_t MIN_MSS = 64;
// Out-of-order segments one connection may hold at a time.
constexpr std::int32_t MAX_HELD = 16;
// Half-open children (syn_received) one listener may have at a time.
constexpr std::int32_t MAX_HALF_OPEN = 64;
// Half-open children of all listeners together: a quarter of the socket list.
constexpr std::int32_t MAX_HALF_OPEN_ALL = TSocketList::MAX / 4;
// A connection whose retransmissions go unanswered is aborted at the first
// time-out that finds both at least this many in a row and at least
// GIVE_UP_SECS since the first of them.
constexpr std::uint32_t MAX_RETRANSMISSIONS = 8;
constexpr std::uint32_t GIVE_UP_SECS = 100;
// SYN-ACK retransmissions of a child in syn_received before it is freed: with
// the first time-out of 5 s it goes at the fourth, 65 s after the SYN.
constexpr std::uint32_t SYNACK_RETRIES = 3;
// Free buffers a pool keeps from held segments: a quarter of it, and never
// fewer than this, so that what fills a hole, acknowledgements, data to send
// and reassembly still find one in whichever pool a held segment came from.
constexpr std::int32_t HOLD_RESERVE_MIN = 4;
std::int32_t HOLD_RESERVE(const PACKET_POOL& pool);

// ---- Sequence arithmetic: signed 32-bit differences, so the wrap holds.
inline bool GT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool LT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool GE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }
inline bool LE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool WITHIN(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) {
    return static_cast<std::int32_t>(x - lo) >= 0 && static_cast<std::int32_t>(hi - x) >= 0;
}
inline std::int32_t MIN(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t MAX(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline std::int32_t RANGE(std::int32_t x, std::int32_t lo, std::int32_t hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

// The initial sequence number of a connection: a clock plus a keyed hash of
// its addresses and ports, with a secret drawn at start.
std::uint32_t INITISS(const TSocket& socket);
// A seam for fuzzers and tests: when set, every connection starts at this
// number, so that a scripted peer can complete handshakes without reading
// what the stack sent.
extern std::optional<std::uint32_t> FIXED_ISS;
std::uint16_t CALC_MSS(std::uint32_t destination);
std::uint16_t CALC_MSS_V6(const std::uint8_t* destination);

// ---- Output shared with the input side
bool SEND_RAW_V4(PACKET* datagram, std::uint8_t* header, std::int32_t length, std::uint32_t seq_base,
                 std::uint32_t ack_base);
bool SEND_RAW_V6(PACKET* datagram, std::uint8_t* header, std::int32_t length, std::uint32_t seq_base,
                 std::uint32_t ack_base);
// The TCP checksum over the segment and the pseudo-header: the addresses
// (8 or 32 bytes) and the tail 0, 6, length. 0 for a sound received segment.
std::uint16_t TCP_CHECKSUM2(const std::uint8_t* header, std::int32_t length, const std::uint8_t* addresses,
                            std::int32_t address_bytes);

// ---- Trace
void DEBUG(const ShortString& text);
void DUMP(const std::uint8_t* header, std::int32_t length, std::uint32_t seq_base, std::uint32_t ack_base);

// ---- Input (the delivery hooks' entry points)
void TCP_DELIVER(PACKET*& packet, std::uint8_t* header);
void TCP_DELIVER_V6(PACKET*& packet, std::uint8_t* header);

// ---- The engine pass, attach and detach, start and stop
bool TCP_PROCESS();
std::uint16_t CHECKLOCK(std::atomic<std::uint16_t>& flag);
bool TCP_ATTACH(const ShortString& text);
void TCP_DETACH();
extern VXD_SEM::TIMER_OBJECT SELECT_EVENT;
bool START();
void STOP();

// The TCP socket behind a socket object; nil for every other socket.
TTcpSocket* AS_TCP(TSocket* socket);

}  // namespace SOCK_TCP
