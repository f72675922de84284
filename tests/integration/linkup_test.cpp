// The dialer program against a running daemon: started for a dialer
// interface it claims it (armed for dial on demand), and whatever signal ends
// it, it lets the interface go before it exits.
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "tests/integration/daemon_fixture.h"
#include "winsock/extensions.h"

namespace quenlo_test {
namespace {

namespace ws = wsock32;
using namespace std::chrono_literals;

class Linkup : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        home_ = root_.path() + "/home";
        // Set in the test's own environment, from which the forked dialer inherits it.
        setenv("QUENLO_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        KillAndReap(pid_);
        DaemonTest::TearDown();
        unsetenv("QUENLO_HOME");
    }
    void StartDialer(int slot) {
        pid_ = fork();
        // In the child. Qt's offscreen platform lets the dialer run without a display.
        if (pid_ == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ExecArgs({LINKUP_PATH, std::to_string(slot)});
        }
    }
    bool WaitState(int slot, int state) {
        // 2000 looks 10 ms apart, so about 20 seconds before it gives up.
        for (int i = 0; i < 2000; ++i) {
            if (ws::GetInterfaceState(slot) == state) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string home_;
    pid_t pid_ = -1;
};

TEST_F(Linkup, EndSignalsLetTheInterfaceGo) {
    const int slot = ws::AddInterface("0 Test modem", 2, 16);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(ws::SetDialerSettings(slot, "user", "", "5550100", 0, 0, 1, 0, 0), 0);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // All three signals use the same interface, so each pass depends on the one before having
        // let it go.
        ASSERT_EQ(ws::GetInterfaceState(slot), 0);
        StartDialer(slot);
        // The signal must wait for the claim; sent earlier, it would find nothing to let go and
        // prove nothing.
        ASSERT_TRUE(WaitState(slot, 6)) << "signal " << sig << ": state " << ws::GetInterfaceState(slot);
        kill(pid_, sig);
        const Exit e = WaitExit(pid_, 30s);
        // The process has been waited for, so TearDown must not act on its number again.
        pid_ = -1;
        // A signal's default action would also end the program, so it must be seen to exit by
        // itself.
        EXPECT_TRUE(e.exited) << "signal " << sig << " killed it (" << e.signal << ")";
        EXPECT_EQ(e.code, 0) << "signal " << sig;
        EXPECT_EQ(ws::GetInterfaceState(slot), 0) << "signal " << sig;
    }
}

}  // namespace
}  // namespace quenlo_test
