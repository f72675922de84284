// A daemon of its own for each test, reached through the client library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/daemon.h"
#include "tests/needs_root.h"
#include "winsock/device.h"
#include "winsock/winsock.h"

namespace quenlo_test {

// The daemon refuses to start without the right to reach its callers' memory:
// without root these tests skip (and fail in CI).
class DaemonTest : public ::testing::Test {
protected:
    // start_winsock: the test process calls WSAStartup once the daemon runs (it
    // opens the device, so tests that count opens leave it out).
    explicit DaemonTest(bool start_winsock = true) : start_winsock_(start_winsock) {}

    void SetUp() override {
        QUENLO_NEEDS_ROOT("the daemon reaches its callers' memory");
        setenv("QUENLO_ROOT", root_.path().c_str(), 1);
        daemon_ = std::make_unique<Daemon>(root_.path(), ExtraArgs());
        ASSERT_TRUE(daemon_->Start()) << daemon_->ErrorText();
        wsock32::WSADATA data;
        if (start_winsock_) {
            ASSERT_EQ(wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data), 0);
        }
    }
    void TearDown() override {
        if (start_winsock_) wsock32::WSACleanup();
        wsock32::CloseProcessDevice();
        if (daemon_) daemon_->StopCleanly();
    }

    // The daemon's command line after the root folder.
    virtual std::vector<std::string> ExtraArgs() { return {}; }

    TempRoot root_;
    std::unique_ptr<Daemon> daemon_;

private:
    bool start_winsock_;
};

}  // namespace quenlo_test
