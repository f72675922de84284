// The Winsock calls of the client library through a real daemon: the calls
// end to end, and client processes killed inside blocked calls.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/daemon.h"
#include "tests/integration/daemon_fixture.h"
#include "tests/integration/trace_ring.h"
#include "tests/integration/winsock_helpers.h"
#include "winsock/winsock.h"

using namespace quenlo_test;
namespace ws = wsock32;

namespace {

using namespace std::chrono_literals;

// The descriptors the stack lists (request 1000, entry by entry).
std::vector<std::uint32_t> Listed() {
    // Asks for entries by rising index until a request fails; the bound of 300 ends the loop even
    // if none does. The descriptor is the first 4 bytes of an entry, copied out because a byte
    // array need not be aligned for a 32-bit read.
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < 300; ++i) {
        std::uint8_t entry[65];
        if (ws::SockIo(1000, i, reinterpret_cast<std::uint64_t>(entry)).result != 0) break;
        std::uint32_t d;
        std::memcpy(&d, entry, 4);
        out.push_back(d);
    }
    return out;
}

// Adds a helper that forks a client and leaves it blocked. The caller gets the pid, or -1 when no
// pipe could be made, and has to kill and reap the child.
class WinsockCalls : public DaemonTest {
protected:
    // A client process that makes sockets and then blocks in `call`; it tells
    // the parent over a pipe once its sockets exist.
    pid_t BlockedClient(bool in_select) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            ws::SOCKET a = ws::socket(ws::AF_INET, ws::SOCK_RAW, ws::IPPROTO_ICMP);
            ws::SOCKET b = ws::socket(ws::AF_INET, ws::SOCK_RAW, 99);
            ws::sockaddr_in any = In("0.0.0.0", 0);
            bool ok = a != ws::INVALID_SOCKET && b != ws::INVALID_SOCKET && ws::bind(a, Sa(any), sizeof any) == 0;
            // The byte is sent before the blocking call, so it proves that the sockets exist but
            // not that the child is blocked yet. A caller that needs the latter must wait for it
            // separately.
            char c = ok ? 'r' : 'f';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            if (in_select) {
                ws::fd_set set;
                ws::FdZero(&set);
                ws::FdSet(a, &set);
                ws::FdSet(b, &set);
                ws::select(0, &set, nullptr, nullptr, nullptr);
            } else {
                char buf[32];
                ws::recv(a, buf, sizeof buf, 0);
            }
            _exit(4);  // never reached while the test waits
        }
        // With the parent's write end closed, a child that dies early makes read return 0, and the
        // check of n fails instead of the test hanging.
        close(ready[1]);
        char c = 0;
        ssize_t n = read(ready[0], &c, 1);
        close(ready[0]);
        // These are EXPECT and not ASSERT because a fatal assertion can't be used in a function
        // that returns a value.
        EXPECT_EQ(n, 1);
        EXPECT_EQ(c, 'r');
        return pid;
    }
};

// The steps build on one another: s is the first descriptor, stays bound to the loopback address,
// and stays non-blocking once FIONBIO is set. The list at the end is empty only if both sockets
// were closed.
TEST_F(WinsockCalls, EndToEnd) {
    ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_RAW, ws::IPPROTO_ICMP);
    ASSERT_NE(s, ws::INVALID_SOCKET) << ws::WSAGetLastError();
    EXPECT_EQ(s, 1u);
    ws::sockaddr_in local = In("127.0.0.1", 0);
    ASSERT_EQ(ws::bind(s, Sa(local), sizeof local), 0);
    ws::sockaddr_in name{};
    int len = sizeof name;
    ASSERT_EQ(ws::getsockname(s, Sa(name), &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(ws::ntohs(name.sin_port), 1024);
    EXPECT_STREQ(ws::inet_ntoa(name.sin_addr), "127.0.0.1");

    // select: a 100 ms time-out, then a writable socket, then a count no fd_set can hold.
    ws::fd_set r;
    ws::FdZero(&r);
    ws::FdSet(s, &r);
    ws::timeval t{0, 100000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &t), 0);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
    // The bound is 5 ms under the 100 ms asked for, which leaves room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    EXPECT_EQ(r.fd_count, 0u);
    ws::fd_set w;
    ws::FdZero(&w);
    ws::FdSet(s, &w);
    EXPECT_EQ(ws::select(0, nullptr, &w, nullptr, &t), 1);
    EXPECT_TRUE(ws::FdIsSet(s, &w));
    w.fd_count = 65;
    EXPECT_EQ(ws::select(0, nullptr, &w, nullptr, &t), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);

    // A raw datagram to the host itself is taken; non-blocking receive of nothing would block.
    const char data[] = "ping";
    ws::sockaddr_in self = In("127.0.0.1", 0);
    EXPECT_EQ(ws::sendto(s, data, 4, 0, Sa(self), sizeof self), 4) << ws::WSAGetLastError();
    // Has to be set before the receives below: on a blocking socket, the first one would wait for
    // data and hang the test.
    ws::u_long on = 1;
    EXPECT_EQ(ws::ioctlsocket(s, static_cast<long>(ws::FIONBIO), &on), 0);
    char buf[16];
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    // A bad length and a bad address must each be reported as such, although the socket has just
    // answered WSAEWOULDBLOCK. The address 8 must give an error and not crash the caller.
    EXPECT_EQ(ws::recv(s, buf, -1, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    EXPECT_EQ(ws::recv(s, reinterpret_cast<char*>(8), 16, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);

    // An unknown type, options, and a closed descriptor.
    EXPECT_EQ(ws::socket(ws::AF_INET, 9, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAESOCKTNOSUPPORT);
    // Expecting 2 while descriptor 1 is still open also shows that the refused socket call above
    // used up no number.
    ws::SOCKET v6 = ws::socket(ws::AF_INET6, ws::SOCK_RAW, ws::IPPROTO_ICMPV6);
    EXPECT_EQ(v6, 2u);
    ws::sockaddr_in6 name6{};
    len = sizeof name6;
    EXPECT_EQ(ws::getpeername(v6, reinterpret_cast<ws::sockaddr*>(&name6), &len), 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(ws::listen(s, 5), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEOPNOTSUPP);
    EXPECT_EQ(ws::closesocket(s), 0);
    EXPECT_EQ(ws::closesocket(s), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(ws::closesocket(v6), 0);
    EXPECT_TRUE(Listed().empty());
}

TEST_F(WinsockCalls, AddressHelpers) {
    struct Case {
        const char* text;
        std::uint32_t host;  // host byte order
    } cases[] = {
        {"192.0.2.1", 0xC0000201},   {"0.0.0.0", 0},           {"255.255.255.255", 0xFFFFFFFF},
        {"0x7f.1", 0x7F000001},      {"10.1.2", 0x0A010002},   {"3221225985", 0xC0000201},
        {"0300.0.02.01", 0xC0000201}, {"1.2.3.256", 0xFFFFFFFF}, {"1.2.3.4.5", 0xFFFFFFFF},
        {"", 0xFFFFFFFF},            {"1..2", 0xFFFFFFFF},     {"08.1.1.1", 0xFFFFFFFF},
        {"1.2.3.4 ", 0xFFFFFFFF},    {"10.70000", 0x0A011170}, {"10.1.70000", 0xFFFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(ws::ntohl(ws::inet_addr(c.text)), c.host) << '"' << c.text << '"';
    EXPECT_EQ(ws::inet_addr(nullptr), ws::INADDR_NONE);
    ws::in_addr a{ws::inet_addr("203.0.113.77")};
    EXPECT_STREQ(ws::inet_ntoa(a), "203.0.113.77");
    // The swapped results hold on a little-endian host.
    EXPECT_EQ(ws::htons(0x1234), 0x3412);
    EXPECT_EQ(ws::htonl(0x01020304u), 0x04030201u);
}

// A client killed inside a blocked select or receive: its worker and its
// sockets go, and the sockets and calls of other processes stay.
TEST_F(WinsockCalls, KilledClientsLeaveOthersUntouched) {
    ws::SOCKET mine = ws::socket(ws::AF_INET, ws::SOCK_RAW, ws::IPPROTO_ICMP);
    ASSERT_NE(mine, ws::INVALID_SOCKET);
    for (bool in_select : {true, false}) {
        SCOPED_TRACE(in_select ? "select" : "recv");
        (void)TakeStackTrace();
        ASSERT_EQ(ws::SockIo(2000, 0x0200).result, 0);
        pid_t child = BlockedClient(in_select);
        ASSERT_GT(child, 0);
        ASSERT_EQ(Listed().size(), 3u);
        // The child reported before entering its call, so a kill sent now could come too early.
        // Both select and recv are expected to wait in one of these two system calls, for the
        // daemon's reply.
        ASSERT_TRUE(WaitBlockedIn(child, {SYS_recvfrom, SYS_recvmsg}, 30s)) << "the child never blocked in its call";
        kill(child, SIGKILL);
        WaitExit(child, 30s);
        // The child's sockets may outlive it for a moment, hence the polling. The check after it
        // compares the descriptor itself, since a count of 1 would also fit if the wrong socket
        // had survived.
        auto end = std::chrono::steady_clock::now() + 20s;
        while (Listed().size() != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(Listed(), std::vector<std::uint32_t>{mine});
        // Only this process still holds the device.
        end = std::chrono::steady_clock::now() + 20s;
        while (ws::SockIo(1015).result != 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(ws::SockIo(1015).result, 1);
    }
    ws::sockaddr_in any = In("0.0.0.0", 0);
    EXPECT_EQ(ws::bind(mine, Sa(any), sizeof any), 0) << "this process's socket works on";
    ws::fd_set w;
    ws::FdZero(&w);
    ws::FdSet(mine, &w);
    ws::timeval t{1, 0};
    EXPECT_EQ(ws::select(0, nullptr, &w, nullptr, &t), 1);
    EXPECT_EQ(ws::closesocket(mine), 0);
}

}  // namespace
