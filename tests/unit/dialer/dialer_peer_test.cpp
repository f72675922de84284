// The engine as the dialer builds it (the TAPI line object on a direct line,
// the link layer's PPP link, the pump thread) against a scripted PPP peer
// on the far end of a pty; only the stack is faked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "dialer/app/dial_line.h"
#include "dialer/app/dial_links.h"
#include "dialer/link/comms32.h"
#include "dialer/link/link_trace.h"
#include "engine_fixture.h"
#include "platform/tapi/line.h"

extern char** environ;

namespace enginetest {
namespace {

// The stack's trace word turns on every trace line of the line and the links.
class TracingExports : public FakeExports {
public:
    int GetTraceSettings(std::uint32_t* word) override {
        *word = LINK_TRACE::TRACE_COMMS | LINK_TRACE::TRACE_COMMS_DETAIL | LINK_TRACE::TRACE_PPP;
        return 0;
    }
};

// Joins the real line and link code to a pty: the engine opens the slave side as its direct line,
// and a Python peer talks on the master side. Tests must call RunUntil to make progress, since
// nothing else delivers the line's callbacks or ticks the engine.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NET_PKT::INIT_PACKETS());
        master_ = posix_openpt(O_RDWR | O_NOCTTY);  // blocking and inherited: the peer's end
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
        // Held open, raw, so that nothing the peer writes is echoed or cooked.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);

        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        home_ = std::filesystem::temp_directory_path() / ("quenlo-engine-peer-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        setenv("QUENLO_HOME", home_.c_str(), 1);
        // The slave's path is the port of the only line device, which is device 0, matching the
        // "00000000" that opens the slot's info text below.
        tapi::SetLineDevices({{"Direct line", name, tapi::Provider::kDirect}});
        comms32::START();

        exports.slots[1] = {2, "00000000 Direct line", 0};
        exports.highest = 1;
        exports.phones = "";  // a direct line connects without a number
        exports.user = "alice";
        exports.password = "s3cret-of-alice";
        tracedev::AssignTraceDevice(exports);
    }
    void TearDown() override {
        // The engine goes first because it still uses the trace output, the comms layer, the line
        // devices and the packet pool that are shut down after it.
        engine.reset();
        tracedev::Output().Close();
        comms32::STOP();
        tapi::ClearLineDevices();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::filesystem::remove_all(home_, ec);
        unsetenv("QUENLO_HOME");
        NET_PKT::DONE_PACKETS();
    }
    pid_t Spawn(const char* script_name, const std::string& mode, const char* user = nullptr,
                const char* secret = nullptr) {
        const std::string script = std::string(QUENLO_SOURCE_DIR) + "/tests/unit/" + script_name;
        const std::string fd = std::to_string(master_);
        // The peer gets the number of the inherited master descriptor as its first argument. A
        // null user ends the list early, so a script without credentials sees only the descriptor
        // and the mode.
        const char* argv[] = {"python3", script.c_str(), fd.c_str(), mode.c_str(), user, secret, nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
        return pid;
    }
    // One tick of the window's timer: the line's callbacks, then the engine.
    template <class P>
    bool RunUntil(P done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The limit is 20 s of real time, as these tests run on the system clock. The condition is
        // evaluated once more after the loop, so success on the last pass still counts.
        while (!done() && std::chrono::steady_clock::now() < end) {
            tapi::PumpLineMessages();
            engine->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Returns the peer's exit code, -1 if a signal ended it, or -2 if it was still running after
    // 500 waits of 10 ms and had to be killed. The last waitpid collects the killed child so that
    // no zombie remains.
    static int Reap(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -2;
    }

    TracingExports exports;
    CommDialLine line;
    std::unique_ptr<TestDialer> engine;
    // -1 marks a descriptor that was never opened; SetUp can stop at a failed assertion, and
    // TearDown still runs.
    int master_ = -1, slave_ = -1;
    std::filesystem::path home_;
};

TEST_F(PeerTest, PapSessionComesUpGoesOnlineAndEndsWithThePeer) {
    engine = std::make_unique<TestDialer>(exports, line, StandardDialLinks(), SystemClock());
    std::int32_t count = 0;
    ASSERT_TRUE(engine->Init(0, count));
    engine->Dial(1);
    // A direct line connects without anyone at the far end, so the engine reaches negotiation
    // before the peer is started.
    ASSERT_TRUE(RunUntil([&] { return engine->state == dsNegotiating; })) << engine->status2;
    const pid_t peer = Spawn("link/ppp_peer.py", "pap", "alice", "s3cret-of-alice");
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(RunUntil([&] { return engine->state == dsOnline; })) << engine->status1 << " / " << engine->status2;
    ASSERT_EQ(exports.settings_written.size(), 1u);
    EXPECT_EQ(exports.settings_written[0].address, Ip("192.0.2.2")) << "the address IPCP agreed";
    EXPECT_EQ(exports.settings_written[0].mtu, 1400) << "the peer's MRU is below our MTU";
    EXPECT_EQ(exports.slots[1].state, ifsOnline);
    // The progress steps of the layers that came up, read once each.
    EXPECT_NE(std::find(engine->progress.begin(), engine->progress.end(), 5), engine->progress.end());
    EXPECT_NE(std::find(engine->progress.begin(), engine->progress.end(), 7), engine->progress.end());
    EXPECT_EQ(engine->progress.back(), 10);

    // The peer ends the link once its checks are done: the session drops.
    ASSERT_TRUE(RunUntil([&] { return engine->state == dsOffline; }));
    EXPECT_EQ(engine->pump_thread_id.load(), 0u);
    EXPECT_EQ(exports.slots[1].state, ifsDown) << "no auto redial: final";
    EXPECT_EQ(Reap(peer), 0) << "the peer saw PAP and IPCP as it wanted";
    engine->Done();
    EXPECT_EQ(exports.slots[1].state, ifsFree);

    std::lock_guard<std::mutex> lock(exports.frames_mutex);
    EXPECT_NE(exports.trace.find("RCV:"), std::string::npos) << "the links traced";
    EXPECT_EQ(exports.trace.find("s3cret-of-alice"), std::string::npos) << "no password in the trace";
}

// SLIP negotiates nothing, so the engine is online before the peer exists, with the configured
// address. The peer is started afterwards with the count of three frames it is to echo.
TEST_F(PeerTest, SlipSessionCarriesFramesBothWays) {
    exports.interface_settings["slip_ppp"] = 1;
    exports.interface_settings["cslip"] = 0;
    engine = std::make_unique<TestDialer>(exports, line, StandardDialLinks(), SystemClock());
    std::int32_t count = 0;
    ASSERT_TRUE(engine->Init(0, count));
    engine->Dial(1);
    ASSERT_TRUE(RunUntil([&] { return engine->state == dsOnline; })) << engine->status2;
    ASSERT_EQ(exports.settings_written.size(), 1u);
    EXPECT_EQ(exports.settings_written[0].address, Ip("192.0.2.5")) << "no login address: the configured one";
    const pid_t peer = Spawn("dialer/slip_echo.py", "3");
    ASSERT_GT(peer, 0);

    // IPv4 datagrams whose bytes need SLIP's escapes, as Ethernet II frames.
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 3; ++i) {
        // 14 bytes of Ethernet header plus a datagram of 40, 140 or 240 bytes.
        std::vector<std::uint8_t> f(14 + 40 + i * 100, 0);
        f[12] = 0x08;
        f[14] = 0x45;
        // The IPv4 total length leaves out the Ethernet header and is stored high byte first.
        const std::size_t total = f.size() - 14;
        f[16] = static_cast<std::uint8_t>(total >> 8);
        f[17] = static_cast<std::uint8_t>(total);
        f[23] = 17;
        // 0xC0 is SLIP's END and 0xDB its ESC, so each byte after the 20-byte IP header, from
        // offset 34 on, has to be escaped and takes two bytes on the wire.
        for (std::size_t j = 34; j < f.size(); ++j) f[j] = static_cast<std::uint8_t>(j % 3 == 0 ? 0xC0 : 0xDB);
        frames.push_back(f);
    }
    {
        std::lock_guard<std::mutex> lock(exports.frames_mutex);
        for (auto& f : frames) exports.outbound.push_back(f);
    }
    ASSERT_TRUE(RunUntil([&] { return exports.frames_put >= 3; }));
    EXPECT_EQ(Reap(peer), 0);
    {
        std::lock_guard<std::mutex> lock(exports.frames_mutex);
        // SLIP carries only the datagram, so equality also shows that the receiving side rebuilt
        // the Ethernet header, with zero addresses and the IPv4 type.
        EXPECT_EQ(exports.inbound, frames) << "each came back whole, in order";
    }
    engine->Hangup(true);
    EXPECT_EQ(engine->state, dsOffline);
    EXPECT_EQ(engine->pump_thread_id.load(), 0u);
    engine->Done();
}

}  // namespace
}  // namespace enginetest
