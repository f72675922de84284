// The device transport with a real daemon and real client processes.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/integration/daemon.h"
#include "tests/integration/daemon_fixture.h"
#include "winsock/device.h"

using namespace quenlo_test;

namespace {

class Transport : public DaemonTest {
protected:
    Transport() : DaemonTest(false) {}

    std::vector<std::string> Client(std::vector<std::string> commands) {
        return quenlo_test::Run(root_.path(), std::move(commands));
    }
};

TEST_F(Transport, OpenCountsProcessesAndCloseUncounts) {
    // Every line: "result error" of request 1015 at that point; the client's
    // own process handle counts as one.
    auto lines = Client({"count", "open", "open", "count", "close", "count", "close", "count"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "1 0");
    EXPECT_EQ(lines[1], "3 0");
    EXPECT_EQ(lines[2], "2 0");
    EXPECT_EQ(lines[3], "1 0");
    // The client is gone: its handles with it.
    EXPECT_EQ(wsock32::SockIo(1015).result, 1);
}

TEST_F(Transport, BannerReadBackFromTheRing) {
    char buf[256] = {};
    auto r = wsock32::SockIo(2002, reinterpret_cast<std::uint64_t>(buf), 255);
    ASSERT_GT(r.result, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r.result)),
              "NDIS is loaded.\r\n"
              "Quenlo Virtual Winsock Driver. Version 5.0 IPV6 enhanced revision B\r\n");
}

TEST_F(Transport, EachThreadKeepsItsOwnErrorWord) {
    auto lines = Client({"errwords"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "10014 0 0");
}

TEST_F(Transport, FunctionFieldsAndOtherCodeBits) {
    struct Case {
        std::uint32_t code;
        const char* expect;  // "status p0 result"
    };
    // Below 0x800 the record comes back untouched; from 0x800 on it is a
    // request (0 and 2047 unserved: result 0). Type, access and method bits do not matter.
    const Case cases[] = {
        {wsock32::ControlCode(0x22, 0x7FF, 0, 0), "0 4369 30583"},
        {wsock32::ControlCode(0x22, 0x000, 0, 0), "0 4369 30583"},
        {wsock32::ControlCode(0x22, 0x800, 0, 0), "0 4369 0"},
        {wsock32::ControlCode(0x22, 0xFFF, 0, 0), "0 4369 0"},
        {wsock32::ControlCode(0x22, 0x800 + 1015, 0, 0), "0 4369 2"},
        {wsock32::ControlCode(0x1234, 0x800 + 1015, 3, 3), "0 4369 2"},
        {wsock32::ControlCode(0xFFFF, 0x800 + 1015, 2, 1), "0 4369 2"},
    };
    for (const Case& c : cases) {
        // Each ioctl opens a handle of its own besides the client's process handle.
        auto lines = Client({"count", "ioctl", std::to_string(c.code)});
        ASSERT_EQ(lines.size(), 2u) << std::hex << c.code;
        EXPECT_EQ(lines[1], c.expect) << std::hex << c.code;
    }
}

TEST_F(Transport, MisSizedMessageClosesOnlyThatConnection) {
    for (std::size_t n : {1u, 63u, 65u, 4096u}) {
        auto lines = Client({"count", "badsize", std::to_string(n), "count"});
        ASSERT_EQ(lines.size(), 4u) << n;
        // The connection that sent it is gone; the handle stays, and a new thread joins it.
        EXPECT_EQ(lines[1], "1 0") << n;
        EXPECT_EQ(lines[2], "1 2") << n;
        EXPECT_EQ(lines[3], "1 0") << n;
    }
}

TEST_F(Transport, ForkedChildOpensItsOwnHandle) {
    auto lines = Client({"count", "fork", "count"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1 0");
    EXPECT_EQ(lines[1], "child 2 0");
    EXPECT_EQ(lines[2], "1 0");
}

TEST_F(Transport, KilledClientEndsItsHandleAndBlockedCall) {
    // The victim blocks in request 1034 with a ten-minute time-out and an extra
    // handle open; kill -9 must end both handles and the blocked call, so the
    // count falls back and the daemon still stops at once (TearDown).
    const int idle = daemon_->ThreadsWaiting();
    quenlo_test::Client victim(root_.path(), {"open", "ready", "getmsg", "600000"});
    ASSERT_EQ(victim.Line(), "ready");
    ASSERT_TRUE(WaitBlockedIn(victim.pid(), {SYS_recvfrom, SYS_recvmsg}, std::chrono::seconds(30)));
    ASSERT_TRUE(daemon_->WaitForBlockedCall(idle));
    EXPECT_EQ(wsock32::SockIo(1015).result, 3);
    victim.Kill();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = 0;
    while (std::chrono::steady_clock::now() < end) {
        count = wsock32::SockIo(1015).result;
        if (count == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, 1);
}

TEST_F(Transport, StopEndsBlockedCallsAndExitsClean) {
    const int idle = daemon_->ThreadsWaiting();
    quenlo_test::Client blocked(root_.path(), {"ready", "getmsg", "600000", "ready"});
    ASSERT_EQ(blocked.Line(), "ready");
    ASSERT_TRUE(WaitBlockedIn(blocked.pid(), {SYS_recvfrom, SYS_recvmsg}, std::chrono::seconds(30)));
    ASSERT_TRUE(daemon_->WaitForBlockedCall(idle));
    auto t0 = std::chrono::steady_clock::now();
    Exit e = daemon_->Stop();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << daemon_->ErrorText();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // The blocked call came back without an entry.
    EXPECT_EQ(blocked.Line(), "0 0");
}

TEST_F(Transport, SecondDaemonOnTheSameRootFails) {
    Daemon second(root_.path());
    Exit e = second.RunToExit();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 1);
    EXPECT_NE(second.ErrorText().find("another zelk_nt serves this root"), std::string::npos)
        << second.ErrorText();
    EXPECT_EQ(wsock32::SockIo(1015).result, 1);
}

TEST(TransportNoDaemon, ClearErrorWhenTheDaemonIsNotRunning) {
    TempRoot root;
    setenv("QUENLO_ROOT", root.path().c_str(), 1);
    wsock32::CloseProcessDevice();
    auto r = wsock32::SockIo(1015);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, wsock32::WSASYSNOTREADY);
    EXPECT_NE(wsock32::LastTransportError().find("not running"), std::string::npos);
}

// Users of the stack who are not administrators: the device opens for the
// users' group, and the administrative and trace requests are refused.
class TransportAccess : public Transport {
protected:
    std::vector<std::string> ExtraArgs() override {
        return {"--users-group", "4242", "--admin-group", "4243"};
    }
    void SetUp() override {
        QUENLO_NEEDS_ROOT("it runs clients as other users");
        Transport::SetUp();
    }
};

TEST_F(TransportAccess, NonAdministratorIsRefusedAdministrativeRequests) {
    struct stat st{};
    ASSERT_EQ(stat((root_.path() + "/Device/zelk_nt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 4242u);

    const std::uint32_t admin[] = {1003, 1005, 1007, 1009, 1010, 1016, 1017, 1023, 1027, 1030,
                                   1031, 1033, 1035, 1036, 1037, 1038, 1039, 1040, 1044, 1046,
                                   1047, 2000, 2002, 2003};
    std::vector<std::string> user_cmds = {"--as", "65534:4242"};
    for (std::uint32_t n : admin) {
        user_cmds.push_back("call");
        user_cmds.push_back(std::to_string(n));
    }
    // Killing another process's sockets (or everyone's) is administrative too.
    for (const char* p0 : {"1", "0"}) {
        user_cmds.insert(user_cmds.end(), {"call", "1002", p0});
    }
    // Open ones: the count, the trace word, a slot, the counter.
    user_cmds.insert(user_cmds.end(), {"call", "1015", "call", "2001", "call", "1019"});
    auto lines = Client(user_cmds);
    ASSERT_EQ(lines.size(), std::size(admin) + 2 + 3);
    for (std::size_t i = 0; i < std::size(admin) + 2; ++i) EXPECT_EQ(lines[i], "-1 10013") << i;
    // Served; the error field still carries this thread's last error.
    EXPECT_EQ(lines[std::size(admin) + 2], "1 10013");
    EXPECT_EQ(lines[std::size(admin) + 3], "0 10013");
    EXPECT_EQ(lines[std::size(admin) + 4], "0 10013");

    // A member of the administration group may.
    auto admin_lines = Client({"--as", "65534:4242,4243", "call", "2000", "8", "call", "2001"});
    ASSERT_EQ(admin_lines.size(), 2u);
    EXPECT_EQ(admin_lines[0], "0 0");
    EXPECT_EQ(admin_lines[1], "8 0");

    // Someone outside the users' group cannot open the device at all.
    auto outsider = Client({"--as", "65534:65534", "call", "1015"});
    ASSERT_EQ(outsider.size(), 1u);
    EXPECT_EQ(outsider[0], "-1 10013");
}

}  // namespace
