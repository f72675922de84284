// Asynchronous select and socket options end to end: a client process sets
// and reads options and asks for notifications through the client library;
// this process drains the daemon's notification queue with request 1034.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/daemon.h"
#include "tests/integration/daemon_fixture.h"
#include "tests/integration/winsock_helpers.h"
#include "winsock/winsock.h"

using namespace quenlo_test;
namespace ws = wsock32;

namespace {

using namespace std::chrono_literals;

// Forks a client that sets and reads socket options and asks for notifications on three sockets,
// while the parent takes the resulting entries from the daemon's queue. Two pipes order the
// exchange: the child reports its descriptors and failed checks over one, then blocks on the
// other, so its sockets stay open while the parent collects. Entries compare as four-number
// tuples, so the received ones can be sorted and matched with the expected ones. After the child
// is let go, the queue must stay empty.
struct Entry {
    std::uint32_t a, b, c, d;
    bool operator==(const Entry&) const = default;
    bool operator<(const Entry& o) const { return std::tie(a, b, c, d) < std::tie(o.a, o.b, o.c, o.d); }
};

// One take from the notification queue, waiting up to `ms`.
bool Take(Entry& e, std::int32_t ms) {
    auto p = [](std::uint32_t* v) { return reinterpret_cast<std::uint64_t>(v); };
    ws::Result r = ws::SockIo(1034, p(&e.a), p(&e.b), p(&e.c), p(&e.d), static_cast<std::uint32_t>(ms));
    return r.result == 1;
}

// The client's half: options set and read back, notifications asked for.
// Reports its three descriptors and anything that went wrong, then waits to be let go.
[[noreturn]] void Client(int report, int go) {
    // Failures are gathered as text because a failed expectation in this forked process would not
    // reach the parent's test result. The parent expects the text to be empty.
    std::string wrong;
    auto check = [&](bool ok, const char* what) {
        if (!ok) wrong += std::string(what) + " (" + std::to_string(ws::WSAGetLastError()) + "); ";
    };
    ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_RAW, 99);
    ws::sockaddr_in any = In("0.0.0.0", 0);
    check(s != ws::INVALID_SOCKET && ws::bind(s, Sa(any), sizeof any) == 0, "raw socket");

    std::int32_t ms = 1500;
    check(ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4) == 0, "set RCVTIMEO");
    // The time-out is set in milliseconds but comes back in microseconds when 4 bytes are offered:
    // 1500 gives 1500000. The second element must keep its -1, which shows that nothing was
    // written past those 4 bytes.
    std::int32_t got[2] = {-1, -1};
    int len = 4;
    check(ws::getsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<char*>(got), &len) == 0 &&
              got[0] == 1500000 && got[1] == -1 && len == 4,
          "RCVTIMEO in 4 bytes");
    len = 8;
    check(ws::getsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<char*>(got), &len) == 0 &&
              got[0] == 1 && got[1] == 500000,
          "RCVTIMEO as a timeval");
    // The answer is 2 bytes long, so the variable has to start at zero for the whole 32-bit value
    // to read 3, which is SOCK_RAW.
    std::int32_t type = 0;
    len = 4;
    check(ws::getsockopt(s, ws::SOL_SOCKET, ws::SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 && type == 3 &&
              len == 2,
          "SO_TYPE");
    std::int32_t one = 1;
    check(ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_BROADCAST, reinterpret_cast<char*>(&one), 4) == -1 &&
              ws::WSAGetLastError() == ws::WSAENOPROTOOPT,
          "SO_BROADCAST refused on a raw socket");

    ws::SOCKET t = ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    ws::linger on{1, 5};
    check(ws::setsockopt(t, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<char*>(&on), 4) == 0, "set LINGER");
    std::int32_t two = 2;
    check(ws::setsockopt(t, ws::SOL_SOCKET, ws::SO_DONTLINGER, reinterpret_cast<char*>(&two), 4) == 0,
          "set DONTLINGER");
    // The 9s show that both fields are really written. DONTLINGER clears the on flag but leaves
    // the interval set before: {1, 5} becomes {0, 5}.
    ws::linger back{9, 9};
    len = 4;
    check(ws::getsockopt(t, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<char*>(&back), &len) == 0 &&
              back.l_onoff == 0 && back.l_linger == 5,
          "DONTLINGER 2 turns lingering off");
    check(ws::closesocket(t) == 0, "close");

    // Notifications: a raw socket that can send, and a connection over the loopback.
    check(ws::WSAAsyncSelect(s, 0x12345, 0x10400, ws::FD_WRITE) == 0, "WSAAsyncSelect raw");
    ws::SOCKET l = ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    ws::sockaddr_in loop = In("127.0.0.1", 0);
    check(ws::bind(l, Sa(loop), sizeof loop) == 0 && ws::listen(l, 5) == 0, "listen");
    ws::sockaddr_in name{};
    len = sizeof name;
    check(ws::getsockname(l, Sa(name), &len) == 0, "getsockname");
    check(ws::WSAAsyncSelect(l, 0x12345, 0x10401, ws::FD_ACCEPT) == 0, "WSAAsyncSelect listener");
    ws::SOCKET c = ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    // Comes before connect because WSAAsyncSelect also makes the socket non-blocking: connect then
    // returns at once with WSAEWOULDBLOCK, and its outcome arrives as FD_CONNECT.
    check(ws::WSAAsyncSelect(c, 0x12345, 0x10402, ws::FD_CONNECT | ws::FD_WRITE | ws::FD_CLOSE) == 0,
          "WSAAsyncSelect client");
    check(ws::connect(c, Sa(name), sizeof name) == -1 && ws::WSAGetLastError() == ws::WSAEWOULDBLOCK,
          "non-blocking connect");

    std::uint32_t ds[3] = {s, l, c};
    // The length goes ahead of the text so that the parent knows how much to read; it must read in
    // this same order.
    std::uint32_t n = static_cast<std::uint32_t>(wrong.size());
    bool sent = write(report, ds, sizeof ds) == sizeof ds && write(report, &n, 4) == 4 &&
                write(report, wrong.data(), n) == static_cast<ssize_t>(n);
    char byte;
    // Waits for the parent's byte, since leaving earlier would close the sockets while the parent
    // still collects their entries. Exit status 2 tells of an incomplete report.
    if (read(go, &byte, 1) != 1) _exit(3);
    _exit(sent ? 0 : 2);  // the device closes with the process, and its sockets go
}

class AsyncSelectClient : public DaemonTest {};

TEST_F(AsyncSelectClient, NotificationsAndOptionsOfAnotherProcess) {
    // An interface with an address: the engine pass takes looped-back datagrams in its walk over them.
    std::uint8_t name[] = {4, 't', 'e', 's', 't'};
    ws::Result slot = ws::SockIo(1016, reinterpret_cast<std::uint64_t>(name), 2, 16);
    ASSERT_GE(slot.result, 1) << slot.error;
    const auto n = static_cast<std::uint64_t>(slot.result);
    ASSERT_EQ(ws::SockIo(1005, n, ws::inet_addr("192.0.2.2"), ws::inet_addr("255.255.255.0"), 0, 1500).result, 0);
    ASSERT_EQ(ws::SockIo(1023, n, 1).result, 0);
    Entry stale{};
    while (Take(stale, 0)) {
    }

    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(go[1]);
        Client(report[1], go[0]);
    }
    // The parent drops its copy of the write end so that read meets the end of the pipe if the
    // child dies before reporting.
    close(report[1]);
    close(go[0]);
    std::uint32_t ds[3] = {};
    std::uint32_t len = 0;
    ASSERT_EQ(read(report[0], ds, sizeof ds), static_cast<ssize_t>(sizeof ds));
    ASSERT_EQ(read(report[0], &len, 4), 4);
    std::string wrong(len, '\0');
    if (len > 0) {
        ASSERT_EQ(read(report[0], wrong.data(), len), static_cast<ssize_t>(len));
    }
    EXPECT_EQ(wrong, "") << "the client's checks";
    const auto [s, l, c] = ds;

    // Entries of another process's sockets, as the client's window messages would carry them.
    std::vector<Entry> got;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (got.size() < 4 && std::chrono::steady_clock::now() < end) {
        Entry e{};
        if (Take(e, 1000)) got.push_back(e);
    }
    // The window and message numbers are expected cut to their low 16 bits: 0x12345 becomes 0x2345
    // and 0x10401 becomes 0x0401. The last two fields are the descriptor and the event bit, such
    // as 0x08 for FD_ACCEPT.
    std::vector<Entry> want = {{0x2345, 0x0400, s, 0x02},
                               {0x2345, 0x0401, l, 0x08},
                               {0x2345, 0x0402, c, 0x10},
                               {0x2345, 0x0402, c, 0x02}};
    // Has to run before the sorts, which lose the order of arrival. A missing FD_CONNECT gives
    // end() and fails here; a missing FD_WRITE alone passes here and is caught by the comparison
    // of the sorted lists.
    auto connect_at = std::find(got.begin(), got.end(), want[2]);
    auto write_at = std::find(got.begin(), got.end(), want[3]);
    EXPECT_TRUE(connect_at < write_at) << "FD_CONNECT comes before FD_WRITE";
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // The client goes: its sockets are killed and tell nobody.
    ASSERT_EQ(write(go[1], "x", 1), 1);
    Exit e = WaitExit(child, 20s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    close(report[0]);
    close(go[1]);
    // The child's exit may come before its sockets are gone. Waiting until request 1015 answers 1
    // makes the empty queue below say something about the sockets' end.
    const auto gone = std::chrono::steady_clock::now() + 20s;
    while (ws::SockIo(1015).result != 1 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
    Entry after{};
    EXPECT_FALSE(Take(after, 300)) << "entry {" << after.a << ", " << after.b << ", " << after.c << ", " << after.d
                                   << "}";
}

}  // namespace
