// Killing a socket from the manager's socket grid when the manager's user
// does not administer the stack: the stack refuses to close another
// process's socket, the refusal is written after "kill socket n", and the
// socket lives on.

// Before the system's network headers, whose macros would take its names.
#include "winsock/winsock.h"
namespace {
constexpr int kAfInet = wsock32::AF_INET;
constexpr int kDgram = wsock32::SOCK_DGRAM;
constexpr int kUdp = wsock32::IPPROTO_UDP;
}  // namespace
#include "tests/integration/winsock_helpers.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/sockettable.h"
#include "manager/stackcalls.h"
#include "tests/integration/daemon_fixture.h"
#include "tests/integration/process.h"

using namespace quenlo_test;
using namespace std::chrono_literals;
namespace ws = wsock32;

namespace {

constexpr gid_t kUsers = 4242;
constexpr gid_t kAdmins = 4243;
constexpr uid_t kNobody = 65534;

class KillRefused : public DaemonTest {
protected:
    std::vector<std::string> ExtraArgs() override {
        return {"--users-group", std::to_string(kUsers), "--admin-group", std::to_string(kAdmins)};
    }

    // The socket grid of a manager run by nobody (in the given groups) in a
    // process of its own: refreshes once, kills the row of `descriptor` and
    // returns the lines it wrote.
    std::vector<std::string> KillAs(std::vector<gid_t> groups, ws::SOCKET descriptor) {
        int p[2];
        if (pipe(p) != 0) return {"no pipe"};
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            auto say = [&](std::string_view l) {
                std::string text(l);
                text += "\n";
                if (write(p[1], text.data(), text.size()) < 0) _exit(3);
            };
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(groups[0]) != 0 || setuid(kNobody) != 0) {
                say("cannot drop privileges");
                _exit(2);
            }
            man1::WinsockStack stack;
            man1::SocketTable table(stack, say);
            table.RefreshList();
            int row = 0;
            for (int r = 1; r < table.RowCount(); ++r)
                if (table.Rows()[static_cast<std::size_t>(r)][0] == std::to_string(descriptor)) row = r;
            if (row == 0) say("not listed");
            if (auto d = table.Killsocket1Click(0, row)) table.KillDone(*d, stack.KillSocket(*d));
            ws::CloseProcessDevice();
            _exit(0);
        }
        close(p[1]);
        LineReader reader(p[0]);
        std::vector<std::string> lines;
        std::string line;
        while (reader.Next(line, 30s)) lines.push_back(line);
        Exit e = WaitExit(pid, 30s);
        EXPECT_TRUE(e.exited && e.code == 0);
        return lines;
    }

    // The test's own UDP socket on port 53, which the grid lists.
    ws::SOCKET Bound() {
        ws::SOCKET s = ws::socket(kAfInet, kDgram, kUdp);
        EXPECT_NE(s, ws::INVALID_SOCKET);
        ws::sockaddr_in at = In("0.0.0.0", 53);
        EXPECT_EQ(ws::bind(s, Sa(at), sizeof at), 0);
        return s;
    }
};

TEST_F(KillRefused, AUserOfTheStackCannotCloseAnotherProcesssSocket) {
    const ws::SOCKET s = Bound();
    const std::string d = std::to_string(s);
    const std::vector<std::string> lines = KillAs({kUsers}, s);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "kill socket " + d);
    EXPECT_EQ(lines[2], "unable to kill socket " + d + " (error 10038)");
    // Still the test's socket.
    ws::sockaddr_in name{};
    int len = sizeof name;
    EXPECT_EQ(ws::getsockname(s, Sa(name), &len), 0);
    EXPECT_EQ(((name.sin_port & 0xFF) << 8) | (name.sin_port >> 8), 53);  // network order
    EXPECT_EQ(ws::closesocket(s), 0);
}

TEST_F(KillRefused, AnAdministratorCan) {
    const ws::SOCKET s = Bound();
    const std::vector<std::string> lines = KillAs({kUsers, kAdmins}, s);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "kill socket " + std::to_string(s));
    EXPECT_EQ(ws::closesocket(s), -1);
    EXPECT_EQ(ws::WSAGetLastError(), 10038);
}

}  // namespace
