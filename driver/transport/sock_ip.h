// The socket object: the base type of every socket of the stack (and itself
// the raw IPv4 socket), the raw IPv6 socket, the socket lock, automatic
// ports, and the socket module's start and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "driver/services/vxd_sem.h"
#include "driver/transport/sock_buffer.h"

struct PACKET;

// Socket-address forms: IPv4 16 bytes, IPv6 24 bytes; sockets hold either in 24.
constexpr std::int32_t SOCKADDR_FIELD = 24;
constexpr std::uint16_t AF_INET_FAMILY = 2;
constexpr std::uint16_t AF_INET6_FAMILY = 23;

// Option bits (Winsock values).
constexpr std::uint32_t SO_DEBUG_BIT = 0x1;
constexpr std::uint32_t SO_ACCEPTCONN_BIT = 0x2;
constexpr std::uint32_t SO_REUSEADDR_BIT = 0x4;
constexpr std::uint32_t SO_BROADCAST_BIT = 0x20;

// Flag bits.
constexpr std::uint32_t SF_NONBLOCKING = 0x1;
constexpr std::uint32_t SF_RECV_SHUT = 0x2;
constexpr std::uint32_t SF_SEND_SHUT = 0x4;
constexpr std::uint32_t SF_USER_CLOSED = 0x20;

// Receive flags.
constexpr std::int32_t MSG_OOB_FLAG = 0x1;
constexpr std::int32_t MSG_PEEK_FLAG = 0x2;

// Asynchronous-select event bits.
constexpr std::uint16_t FD_READ_BIT = 0x01;
constexpr std::uint16_t FD_WRITE_BIT = 0x02;
constexpr std::uint16_t FD_OOB_BIT = 0x04;
constexpr std::uint16_t FD_ACCEPT_BIT = 0x08;
constexpr std::uint16_t FD_CONNECT_BIT = 0x10;
constexpr std::uint16_t FD_CLOSE_BIT = 0x20;
constexpr std::uint16_t FD_CONNECT_FAILED_BIT = 0x40;

struct LINGER_RECORD {
    std::uint16_t onoff;
    std::uint16_t seconds;
};

class TSocket {
public:
    // Objects are made by SOCK_IP::NEW_SOCKET and set up by INIT; their table
    // of operations decides behaviour from then on.
    TSocket() = default;
    virtual ~TSocket() = default;
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    void INIT(std::uint16_t family_, std::uint16_t protocol_);

    // ---- The table of virtual operations, in slot order.
    virtual std::int32_t DONE();                                                  // 0
    virtual TSocket* ACCEPT(std::uint8_t* address, std::int32_t* length);         // 1
    virtual std::int32_t BIND(const std::uint8_t* address, std::int32_t length);  // 2
    virtual std::int32_t CLOSE();                                                 // 3
    virtual std::int32_t CONNECT(const std::uint8_t* address, std::int32_t length);  // 4
    virtual std::int32_t GETPEERNAME(std::uint8_t* address, std::int32_t& length);   // 5
    virtual std::int32_t GETSOCKNAME(std::uint8_t* address, std::int32_t& length);   // 6
    virtual std::int32_t GETSOCKOPT(std::int32_t level, std::int32_t option, std::uint8_t* value,
                                    std::int32_t& length);                          // 7
    virtual std::int32_t IOCTL(std::uint32_t command, std::uint32_t& argument);     // 8
    virtual std::int32_t LISTEN(std::int32_t backlog);                              // 9
    virtual std::int32_t RECV(std::uint8_t* buffer, std::int32_t length, std::int32_t flags);  // 10
    virtual std::int32_t RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                                  std::uint8_t* from, std::int32_t* fromlen);        // 11
    virtual bool SELECT(std::uint16_t mask);                                        // 12
    virtual std::int32_t SEND(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags);  // 13
    virtual std::int32_t SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                                const std::uint8_t* to, std::int32_t tolen);         // 14
    virtual std::int32_t SETSOCKOPT(std::int32_t level, std::int32_t option, const std::uint8_t* value,
                                    std::int32_t length);                            // 15
    virtual std::int32_t SHUTDOWN(std::int32_t how);                                 // 16
    virtual std::int32_t NREAD();                                                    // 17
    virtual void CLEAR();                                                            // 18
    virtual bool VALID();                                                            // 19
    virtual std::uint8_t* IP_PAYLOAD(std::uint8_t* frame);                           // 20
    virtual std::int32_t LEN_PAYLOAD(const std::uint8_t* frame);                     // 21
    virtual std::int32_t SOCKADDR_SIZE();                                            // 22
    virtual std::int32_t ADDR_SIZE();                                                // 23
    virtual std::int32_t ASYNCSELECT(std::uint32_t window, std::uint32_t message, std::uint32_t events);  // 24
    virtual void SEL_EVENT();                                                        // 25

    // ---- Common operations.
    void COPYSETTINGS(const TSocket& source);
    void ATTACH(bool at_front);
    void CHECKLOCAL();
    void REARM(std::uint16_t events);
    void DO_EVENT(std::uint16_t events);

    // A blocking operation's wait on one of the socket's events, the socket
    // lock released meanwhile and bounded by the event's deadline. The wait
    // holds a reference, so the object outlives a CLOSE by another thread.
    // False when the socket was closed meanwhile: the object may be gone
    // then, and the caller must return without touching it (WSAEINTR).
    bool WAIT_ON(VXD_SEM::TIMER_OBJECT& event);
    // A pool buffer for a datagram of `size` bytes, waiting for one on the
    // write event when the socket blocks; nil with ERRNO set otherwise.
    PACKET* SEND_BUFFER(std::int32_t size);

    // Address fields.
    static std::uint16_t FAMILY_OF(const std::uint8_t* address);
    std::uint16_t local_port() const;  // network order, as stored
    std::uint32_t local_ip() const;    // IPv4, network order
    std::uint32_t remote_ip() const;
    const std::uint8_t* local_ip6() const { return local + 8; }
    const std::uint8_t* remote_ip6() const { return remote + 8; }

    // ---- Fields, in declared order.
    std::uint8_t ident[4] = {};
    TSockBuffer receive;
    VXD_SEM::TIMER_OBJECT read_event;
    VXD_SEM::TIMER_OBJECT write_event;
    std::uint16_t family = 0;
    std::uint16_t protocol = 0;
    std::uint8_t local[SOCKADDR_FIELD] = {};
    std::uint8_t remote[SOCKADDR_FIELD] = {};
    std::uint32_t options = 0;
    std::uint32_t tcp_options = 0;
    std::int32_t send_buffer_size = 0;
    std::int32_t receive_buffer_size = 0;
    std::int32_t send_timeout = 0;
    std::int32_t receive_timeout = 0;
    LINGER_RECORD linger = {};
    std::uint32_t flags = 0;
    std::int32_t pending_error = 0;
    std::uint32_t ttl = 0;
    std::int32_t descriptor = 0;
    std::uint32_t owner = 0;
    std::uint16_t pending_events = 0;
    std::uint16_t event_mask = 0;
    std::uint16_t enabled_events = 0;
    std::uint16_t message = 0;
    std::uint16_t window = 0;

    // Lifetime bookkeeping: callers inside WAIT_ON, and the generation of this
    // incarnation (never 0 while it lives, 0 once closed).
    std::uint32_t refs = 0;
    std::uint32_t generation = 0;

protected:
    // The raw receive and send shared by both families; the family's table
    // decides the header sizes and where the source address lies. With udp
    // the data follows the UDP header, as long as its length field says, and
    // the UDP source port is the port of the address returned.
    std::int32_t RAW_RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                              std::uint8_t* from, std::int32_t* fromlen, bool udp = false);
};

// Raw IPv6 sockets.
class TRaw6Socket : public TSocket {
public:
    void INIT(std::uint16_t family_, std::uint16_t protocol_);

    std::int32_t RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags, std::uint8_t* from,
                          std::int32_t* fromlen) override;
    std::int32_t SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                        const std::uint8_t* to, std::int32_t tolen) override;
    std::uint8_t* IP_PAYLOAD(std::uint8_t* frame) override;
    std::int32_t LEN_PAYLOAD(const std::uint8_t* frame) override;
    std::int32_t SOCKADDR_SIZE() override;
    std::int32_t ADDR_SIZE() override;
};

namespace SOCK_IP {

// The socket lock: outermost of the stack's locks, and recursive.
extern VXD_SEM::LOCK_OBJECT SOCK_SEM;
void SOCK_LOCK();
void SOCK_UNLOCK();

extern const std::uint8_t SOCK_IDENT[4];  // "SOCK"
// The next automatic port (1024 at load).
extern std::atomic<std::uint16_t> NEXT_PORT;

bool ISSOCKET(const void* pointer);
bool INUSE(std::uint16_t port, std::uint16_t family, std::uint16_t protocol);
bool ISWINDOW(std::uint32_t window);

// The receive ring of a TCP socket is TCP's window size; TCP installs this.
// Until then such a ring has the datagram size.
extern std::uint16_t (*TCP_WINDOW)();

// Objects of the socket types: pool memory, constructed; nil when the pool refuses.
template <typename T>
T* NEW_SOCKET() {
    void* block = VXD_NEW(sizeof(T));
    return block ? new (block) T() : nullptr;
}
// DONE through the table, then the memory freed.
void DESTROY(TSocket* socket);

// The IPv6 layer's routines that sockets use; that layer installs them. Until
// then no IPv6 address is the host's own and no IPv6 datagram can be sent.
struct V6_ROUTINES {
    bool (*ISLOCAL_V6)(const std::uint8_t* address) = nullptr;
    void (*FIND_SOURCE_IP_V6)(const std::uint8_t* destination, std::uint8_t* source) = nullptr;
    void (*DELHOSTGROUP_V6)(const std::uint8_t* group) = nullptr;
    bool (*IP_SEND_V6)(PACKET* packet, std::uint16_t ttl) = nullptr;
    void (*ICMP_UNREACHABLE_V6)(PACKET* packet, std::uint8_t code) = nullptr;
    std::int32_t (*FIND_MTU_V6)(const std::uint8_t* destination) = nullptr;
};
extern V6_ROUTINES V6;

bool START();  // false when the lock cannot be created
void STOP();

// The local delivery hooks the start step installs as IP_DELIVER and
// IP_DELIVER_V6: UDP, TCP (whose own hook stands in front), or the first
// matching raw socket. The packet is never kept; sockets get copies.
bool SOCK_DELIVER(PACKET*& packet);
bool SOCK_DELIVER_V6(PACKET*& packet);

// Holds the socket lock for a scope.
struct SockHold {
    SockHold() { SOCK_LOCK(); }
    ~SockHold() { SOCK_UNLOCK(); }
    SockHold(const SockHold&) = delete;
    SockHold& operator=(const SockHold&) = delete;
};

}  // namespace SOCK_IP
