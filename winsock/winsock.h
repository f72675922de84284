// The Winsock 1.1 calls of the client library, each one device request to the
// stack, with the Winsock types, constants and error numbers.
//
// Everything lives in namespace wsock32. Some names are macros of the C
// library's socket headers; they are set aside while this header declares
// its own and restored after it, so the header compiles beside those headers.
// In a file that includes both, the C library's macros win: use the system's
// or these, not both.
#pragma once

#include <cstdint>

#include "winsock/device.h"

#pragma push_macro("AF_UNSPEC")
#undef AF_UNSPEC
#pragma push_macro("s6_addr")
#undef s6_addr
#pragma push_macro("AF_INET")
#undef AF_INET
#pragma push_macro("AF_INET6")
#undef AF_INET6
#pragma push_macro("PF_UNSPEC")
#undef PF_UNSPEC
#pragma push_macro("PF_INET")
#undef PF_INET
#pragma push_macro("PF_INET6")
#undef PF_INET6
#pragma push_macro("SOCK_STREAM")
#undef SOCK_STREAM
#pragma push_macro("SOCK_DGRAM")
#undef SOCK_DGRAM
#pragma push_macro("SOCK_RAW")
#undef SOCK_RAW
#pragma push_macro("IPPROTO_IP")
#undef IPPROTO_IP
#pragma push_macro("IPPROTO_ICMP")
#undef IPPROTO_ICMP
#pragma push_macro("IPPROTO_TCP")
#undef IPPROTO_TCP
#pragma push_macro("IPPROTO_UDP")
#undef IPPROTO_UDP
#pragma push_macro("IPPROTO_ICMPV6")
#undef IPPROTO_ICMPV6
#pragma push_macro("IPPROTO_RAW")
#undef IPPROTO_RAW
#pragma push_macro("SOL_SOCKET")
#undef SOL_SOCKET
#pragma push_macro("SO_DEBUG")
#undef SO_DEBUG
#pragma push_macro("SO_ACCEPTCONN")
#undef SO_ACCEPTCONN
#pragma push_macro("SO_REUSEADDR")
#undef SO_REUSEADDR
#pragma push_macro("SO_KEEPALIVE")
#undef SO_KEEPALIVE
#pragma push_macro("SO_DONTROUTE")
#undef SO_DONTROUTE
#pragma push_macro("SO_BROADCAST")
#undef SO_BROADCAST
#pragma push_macro("SO_LINGER")
#undef SO_LINGER
#pragma push_macro("SO_OOBINLINE")
#undef SO_OOBINLINE
#pragma push_macro("SO_SNDBUF")
#undef SO_SNDBUF
#pragma push_macro("SO_RCVBUF")
#undef SO_RCVBUF
#pragma push_macro("SO_SNDTIMEO")
#undef SO_SNDTIMEO
#pragma push_macro("SO_RCVTIMEO")
#undef SO_RCVTIMEO
#pragma push_macro("SO_ERROR")
#undef SO_ERROR
#pragma push_macro("SO_TYPE")
#undef SO_TYPE
#pragma push_macro("TCP_NODELAY")
#undef TCP_NODELAY
#pragma push_macro("MSG_OOB")
#undef MSG_OOB
#pragma push_macro("MSG_PEEK")
#undef MSG_PEEK
#pragma push_macro("MSG_DONTROUTE")
#undef MSG_DONTROUTE
#pragma push_macro("INADDR_ANY")
#undef INADDR_ANY
#pragma push_macro("INADDR_LOOPBACK")
#undef INADDR_LOOPBACK
#pragma push_macro("INADDR_BROADCAST")
#undef INADDR_BROADCAST
#pragma push_macro("INADDR_NONE")
#undef INADDR_NONE
#pragma push_macro("FD_SETSIZE")
#undef FD_SETSIZE
#pragma push_macro("FIONBIO")
#undef FIONBIO
#pragma push_macro("FIONREAD")
#undef FIONREAD
#pragma push_macro("SIOCATMARK")
#undef SIOCATMARK
#pragma push_macro("SOMAXCONN")
#undef SOMAXCONN
#pragma push_macro("htons")
#undef htons
#pragma push_macro("htonl")
#undef htonl
#pragma push_macro("ntohs")
#undef ntohs
#pragma push_macro("ntohl")
#undef ntohl

namespace wsock32 {

// ---- Types
using SOCKET = std::uint32_t;
using u_char = std::uint8_t;
using u_short = std::uint16_t;
using u_int = std::uint32_t;
using u_long = std::uint32_t;
using HWND = std::uint32_t;  // window handles are 32-bit values

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr u_int FD_SETSIZE = 64;
struct fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
};
static_assert(sizeof(fd_set) == 260);

struct timeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};
static_assert(sizeof(timeval) == 8);

struct in_addr {
    std::uint32_t s_addr;  // network byte order
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_in {
    std::int16_t sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct in6_addr {
    u_char s6_addr[16];
};

struct sockaddr_in6 {
    std::int16_t sin6_family;
    u_short sin6_port;  // network byte order
    u_long sin6_flowinfo;
    in6_addr sin6_addr;
};
static_assert(sizeof(sockaddr_in6) == 24);

struct linger {
    u_short l_onoff;
    u_short l_linger;
};

// ---- Constants
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23;
inline constexpr int PF_UNSPEC = AF_UNSPEC;
inline constexpr int PF_INET = AF_INET;
inline constexpr int PF_INET6 = AF_INET6;

inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;

inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_ICMPV6 = 58;
inline constexpr int IPPROTO_RAW = 255;

inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_DEBUG = 0x0001;
inline constexpr int SO_ACCEPTCONN = 0x0002;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_DONTROUTE = 0x0010;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_DONTLINGER = ~SO_LINGER;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int TCP_NODELAY = 0x0001;

inline constexpr int MSG_OOB = 0x1;
inline constexpr int MSG_PEEK = 0x2;
inline constexpr int MSG_DONTROUTE = 0x4;

inline constexpr std::uint32_t INADDR_ANY = 0x00000000;
inline constexpr std::uint32_t INADDR_LOOPBACK = 0x7F000001;  // host byte order
inline constexpr std::uint32_t INADDR_BROADCAST = 0xFFFFFFFF;
inline constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFF;

inline constexpr std::uint32_t FIONBIO = 0x8004667E;
inline constexpr std::uint32_t FIONREAD = 0x4004667F;
inline constexpr std::uint32_t SIOCATMARK = 0x40047307;

inline constexpr int SOMAXCONN = 5;

inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

// ---- Error numbers (WSAEACCES, WSAENETDOWN and WSASYSNOTREADY come with device.h)
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// ---- Start-up and the database records (Winsock 1.1 layouts of fields)
using WORD = std::uint16_t;
inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    u_short iMaxSockets;
    u_short iMaxUdpDg;
    char* lpVendorInfo;
};
constexpr WORD MAKEWORD(unsigned low, unsigned high) { return static_cast<WORD>((low & 0xFF) | (high & 0xFF) << 8); }

struct hostent {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;
};
struct servent {
    char* s_name;
    char** s_aliases;
    std::int16_t s_port;  // network byte order
    char* s_proto;
};
struct protoent {
    char* p_name;
    char** p_aliases;
    std::int16_t p_proto;
};
inline constexpr int MAXGETHOSTSTRUCT = 1024;
using FARPROC = int (*)();
using HANDLE = std::uint32_t;  // an asynchronous request

// ---- fd_set helpers: Winsock's FD_ZERO, FD_SET, FD_CLR and FD_ISSET as
// functions. The C library's headers, which nearly every program includes,
// define macros of those names, so these are named apart.
inline void FdZero(fd_set* set) { set->fd_count = 0; }
inline bool FdIsSet(SOCKET s, const fd_set* set) {
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
        if (set->fd_array[i] == s) return true;
    return false;
}
inline void FdSet(SOCKET s, fd_set* set) {
    if (!FdIsSet(s, set) && set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
inline void FdClr(SOCKET s, fd_set* set) {
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
        if (set->fd_array[i] != s) continue;
        for (u_int k = i; k + 1 < set->fd_count; ++k) set->fd_array[k] = set->fd_array[k + 1];
        --set->fd_count;
        return;
    }
}

// ---- Byte order and address text
std::uint16_t htons(std::uint16_t v);
std::uint32_t htonl(std::uint32_t v);
std::uint16_t ntohs(std::uint16_t v);
std::uint32_t ntohl(std::uint32_t v);
// Dotted text (each part decimal, 0x hex or 0 octal; "a.b.c", "a.b" and "a"
// fill the last part across the remaining bytes) to a network-order address;
// INADDR_NONE for anything else.
std::uint32_t inet_addr(const char* text);
// Dotted decimal in a buffer of the calling thread, valid until its next call.
char* inet_ntoa(in_addr address);

// ---- Calls. Failures return SOCKET_ERROR (INVALID_SOCKET for socket and
// accept) and leave the error for WSAGetLastError.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
int WSAAsyncSelect(SOCKET s, HWND window, u_int message, long events);

// ---- Start-up: every call above answers WSANOTINITIALISED until the process
// has called WSAStartup (version 1.1 is the one offered), and after its last
// WSACleanup.
int WSAStartup(WORD version_requested, WSADATA* data);
int WSACleanup();
// The blocking hook of the calling thread: while a blocking call of the
// thread waits (select, recv, send, accept, connect, the host-name lookups)
// it calls the hook between waits of at most 50 ms; WSACancelBlockingCall
// from within the hook ends the call with WSAEINTR.
FARPROC WSASetBlockingHook(FARPROC hook);
int WSAUnhookBlockingHook();
int WSACancelBlockingCall();
bool WSAIsBlocking();
int __WSAFDIsSet(SOCKET s, fd_set* set);

// ---- Names: the files "hosts", "services" and "protocols" of the
// configuration folder (written with small defaults when missing), then DNS
// over the stack to the servers of the current profile. Results live in the
// calling thread's storage until its next call of the same kind.
hostent* gethostbyname(const char* name);
// family 2 (IPv4) or 23 (IPv6)
hostent* gethostbyname2(const char* name, int family);
hostent* gethostbyaddr(const char* address, int length, int type);
int gethostname(char* name, int namelen);
servent* getservbyname(const char* name, const char* proto);
servent* getservbyport(int port, const char* proto);
protoent* getprotobyname(const char* name);
protoent* getprotobynumber(int number);

// ---- Asynchronous look-ups: each runs on a thread of its own and posts
// (wMsg, handle, (error << 16) | buffer length) to the window when it ends.
HANDLE WSAAsyncGetHostByName(HWND window, u_int message, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetHostByAddr(HWND window, u_int message, const char* addr, int len, int type, char* buf,
                             int buflen);
HANDLE WSAAsyncGetServByName(HWND window, u_int message, const char* name, const char* proto, char* buf,
                             int buflen);
HANDLE WSAAsyncGetServByPort(HWND window, u_int message, int port, const char* proto, char* buf, int buflen);
HANDLE WSAAsyncGetProtoByName(HWND window, u_int message, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetProtoByNumber(HWND window, u_int message, int number, char* buf, int buflen);
int WSACancelAsyncRequest(HANDLE request);

// The stack's error word as the calling thread's last call left it.
int WSAGetLastError();
void WSASetLastError(int error);

}  // namespace wsock32

#pragma pop_macro("AF_UNSPEC")
#pragma pop_macro("s6_addr")
#pragma pop_macro("AF_INET")
#pragma pop_macro("AF_INET6")
#pragma pop_macro("PF_UNSPEC")
#pragma pop_macro("PF_INET")
#pragma pop_macro("PF_INET6")
#pragma pop_macro("SOCK_STREAM")
#pragma pop_macro("SOCK_DGRAM")
#pragma pop_macro("SOCK_RAW")
#pragma pop_macro("IPPROTO_IP")
#pragma pop_macro("IPPROTO_ICMP")
#pragma pop_macro("IPPROTO_TCP")
#pragma pop_macro("IPPROTO_UDP")
#pragma pop_macro("IPPROTO_ICMPV6")
#pragma pop_macro("IPPROTO_RAW")
#pragma pop_macro("SOL_SOCKET")
#pragma pop_macro("SO_DEBUG")
#pragma pop_macro("SO_ACCEPTCONN")
#pragma pop_macro("SO_REUSEADDR")
#pragma pop_macro("SO_KEEPALIVE")
#pragma pop_macro("SO_DONTROUTE")
#pragma pop_macro("SO_BROADCAST")
#pragma pop_macro("SO_LINGER")
#pragma pop_macro("SO_OOBINLINE")
#pragma pop_macro("SO_SNDBUF")
#pragma pop_macro("SO_RCVBUF")
#pragma pop_macro("SO_SNDTIMEO")
#pragma pop_macro("SO_RCVTIMEO")
#pragma pop_macro("SO_ERROR")
#pragma pop_macro("SO_TYPE")
#pragma pop_macro("TCP_NODELAY")
#pragma pop_macro("MSG_OOB")
#pragma pop_macro("MSG_PEEK")
#pragma pop_macro("MSG_DONTROUTE")
#pragma pop_macro("INADDR_ANY")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("INADDR_BROADCAST")
#pragma pop_macro("INADDR_NONE")
#pragma pop_macro("FD_SETSIZE")
#pragma pop_macro("FIONBIO")
#pragma pop_macro("FIONREAD")
#pragma pop_macro("SIOCATMARK")
#pragma pop_macro("SOMAXCONN")
#pragma pop_macro("htons")
#pragma pop_macro("htonl")
#pragma pop_macro("ntohs")
#pragma pop_macro("ntohl")
