// A daemon of its own for each test, reached through the client library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/daemon.h"
#include "winsock/device.h"

namespace quenlo_test {

// In CI the tests always run as root. Elsewhere, without root, a fixture that
// needs it (the daemon reaching its callers' memory) skips its tests.
class DaemonTest : public ::testing::Test {
protected:
    explicit DaemonTest(bool needs_root = true) : needs_root_(needs_root) {}

    void SetUp() override {
        if (geteuid() != 0) {
            if (InCi()) FAIL() << "the client tests run as root in CI";
            if (needs_root_) GTEST_SKIP() << "the daemon needs to reach its callers' memory (root)";
        }
        setenv("QUENLO_ROOT", root_.path().c_str(), 1);
        daemon_ = std::make_unique<Daemon>(root_.path(), ExtraArgs());
        ASSERT_TRUE(daemon_->Start()) << daemon_->ErrorText();
    }
    void TearDown() override {
        wsock32::CloseProcessDevice();
        if (daemon_ && daemon_->pid() > 0) {
            Exit e = daemon_->Stop();
            EXPECT_TRUE(e.exited) << "signal " << e.signal;
            EXPECT_EQ(e.code, 0) << daemon_->ErrorText();
        }
    }

    // The daemon's command line after the root folder.
    virtual std::vector<std::string> ExtraArgs() { return {}; }

    TempRoot root_;
    std::unique_ptr<Daemon> daemon_;

private:
    bool needs_root_;
};

}  // namespace quenlo_test
