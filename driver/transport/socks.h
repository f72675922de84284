// The socket calls: a descriptor table of 1024 entries mapping descriptors to
// socket objects, one routine per Winsock call and socket extra, select with
// its wait, the abort of a process's sockets, and the stack's error word.
//
// Every buffer a routine takes is a daemon-side copy that the dispatcher
// staged outside the stack's locks; routines never see caller addresses.
#pragma once

#include <cstdint>

class TSocket;

namespace SOCKS {

constexpr std::int32_t MAX_DESCRIPTORS = 1024;
constexpr std::int32_t FDSET_CAPACITY = 64;

// The Winsock fd_set (260 bytes) and timeval.
struct FD_SET_RECORD {
    std::uint32_t count;
    std::uint32_t fds[FDSET_CAPACITY];
};
static_assert(sizeof(FD_SET_RECORD) == 260);
struct TIMEVAL_RECORD {
    std::int32_t seconds;
    std::int32_t microseconds;
};

// The Winsock error word. Each serving thread is one caller's thread, so the
// word is held per thread: a concurrent request never sees another's error.
std::int32_t& ERRNO();
std::int32_t ERROR(std::int32_t code);  // ERRNO := code; -1

std::uint32_t GET_PROCESS_ID();
std::uint32_t GET_THREAD_ID();

// The descriptor table; under the socket lock.
extern TSocket* SOCKET_TABLE[MAX_DESCRIPTORS + 1];  // 1..1024
bool VALID(std::int32_t s);
// Emptied at the socket module's start and stop.
void RESET_TABLE();

// Socket types other than raw come from their modules, which register a maker
// for their type (1 stream, 2 datagram) at their start; nil unregisters.
using SocketMaker = TSocket* (*)(std::uint16_t family);
void SET_MAKER(std::int32_t type, SocketMaker maker);
TSocket* CREATE_SOCKET(std::int32_t family, std::int32_t type, std::int32_t protocol);

// TCP's connect, close and accept time-outs in seconds, for SOCKETTIMEOUT; TCP installs it.
struct TcpTimeouts {
    std::uint16_t connect;
    std::uint16_t close;
    std::uint32_t accept;
};
using TcpTimeoutHook = TcpTimeouts (*)();
void SET_TCP_TIMEOUTS(TcpTimeoutHook hook);

// ---- Calls (requests 1 to 18)
std::int32_t _SOCKET(std::int32_t family, std::int32_t type, std::int32_t protocol);
std::int32_t ACCEPT(std::int32_t s, std::uint8_t* address, std::int32_t* length);
std::int32_t BIND(std::int32_t s, const std::uint8_t* address, std::int32_t length);
std::int32_t CLOSESOCKET(std::int32_t s);
std::int32_t CONNECT(std::int32_t s, const std::uint8_t* address, std::int32_t length);
std::int32_t IOCTLSOCKET(std::int32_t s, std::uint32_t command, std::uint32_t* argument);
std::int32_t GETPEERNAME(std::int32_t s, std::uint8_t* address, std::int32_t* length);
std::int32_t GETSOCKNAME(std::int32_t s, std::uint8_t* address, std::int32_t* length);
std::int32_t GETSOCKOPT(std::int32_t s, std::int32_t level, std::int32_t option, std::uint8_t* value,
                        std::int32_t* length);
std::int32_t LISTEN(std::int32_t s, std::int32_t backlog);
std::int32_t RECV(std::int32_t s, std::uint8_t* buffer, std::int32_t length, std::int32_t flags);
std::int32_t RECVFROM(std::int32_t s, std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                      std::uint8_t* from, std::int32_t* fromlen);
std::int32_t SELECT(std::int32_t nfds, FD_SET_RECORD* read_set, FD_SET_RECORD* write_set,
                    FD_SET_RECORD* except_set, const TIMEVAL_RECORD* timeout);
// Select calls asleep between their looks at the sockets (a wake-up that
// comes after a sleeper is counted reaches it).
std::int32_t SELECT_SLEEPERS();
std::int32_t SEND(std::int32_t s, const std::uint8_t* buffer, std::int32_t length, std::int32_t flags);
std::int32_t SENDTO(std::int32_t s, const std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                    const std::uint8_t* to, std::int32_t tolen);
std::int32_t SETSOCKOPT(std::int32_t s, std::int32_t level, std::int32_t option, const std::uint8_t* value,
                        std::int32_t length);
std::int32_t SHUTDOWN(std::int32_t s, std::int32_t how);
std::int32_t ASYNCSELECT(std::int32_t s, std::uint32_t window, std::uint32_t message, std::uint32_t events);

// ---- Socket extras (requests 100 to 106)
std::int32_t GETERRNO();
std::int32_t SETNONBLOCKING(std::int32_t s, std::uint8_t flag);
std::int32_t ISNONBLOCKING(std::int32_t s);
std::int32_t SOCKETSELECT(std::int32_t s, std::uint8_t mask);
std::int32_t SOCKETTIMEOUT(std::int32_t s, std::int32_t kind);
std::int32_t CONVERTSOCKET(std::int32_t s, std::int32_t family);
std::int32_t SOCKETFAMILY(std::int32_t s);

// Aborts every socket of the process (0: of every process, and every socket
// still in the socket list).
void KILLSOCKETS(std::uint32_t process);

// ---- fd_set routines. The C library has macros of these names, so the
// names are parenthesised wherever they are declared or called.
void (FD_ZERO)(FD_SET_RECORD& set);
void (FD_SET)(std::uint32_t s, FD_SET_RECORD& set);
void (FD_CLR)(std::uint32_t s, FD_SET_RECORD& set);
bool (FD_ISSET)(std::uint32_t s, const FD_SET_RECORD& set);
void DUMP(const FD_SET_RECORD& set, const char* text);

}  // namespace SOCKS

// Winsock error numbers used across the driver.
constexpr std::int32_t WSAEINTR = 10004;
constexpr std::int32_t WSAEACCES = 10013;
constexpr std::int32_t WSAEFAULT = 10014;
constexpr std::int32_t WSAEINVAL = 10022;
constexpr std::int32_t WSAEWOULDBLOCK = 10035;
constexpr std::int32_t WSAEALREADY = 10037;
constexpr std::int32_t WSAENOTSOCK = 10038;
constexpr std::int32_t WSAEDESTADDRREQ = 10039;
constexpr std::int32_t WSAEMSGSIZE = 10040;
constexpr std::int32_t WSAENOPROTOOPT = 10042;
constexpr std::int32_t WSAEPROTONOSUPPORT = 10043;
constexpr std::int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr std::int32_t WSAEOPNOTSUPP = 10045;
constexpr std::int32_t WSAEAFNOSUPPORT = 10047;
constexpr std::int32_t WSAEADDRINUSE = 10048;
constexpr std::int32_t WSAEADDRNOTAVAIL = 10049;
constexpr std::int32_t WSAENETDOWN = 10050;
constexpr std::int32_t WSAECONNRESET = 10054;
constexpr std::int32_t WSAENOBUFS = 10055;
constexpr std::int32_t WSAEISCONN = 10056;
constexpr std::int32_t WSAENOTCONN = 10057;
constexpr std::int32_t WSAESHUTDOWN = 10058;
constexpr std::int32_t WSAETIMEDOUT = 10060;
constexpr std::int32_t WSAECONNREFUSED = 10061;
