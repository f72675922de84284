// A private configuration folder for each test, removed afterwards, and
// forked writers whose exit is waited for with a limit.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/process.h"

namespace quenlo_test {

class StoreHome : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quenlo-win32-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        ASSERT_EQ(setenv("QUENLO_HOME", home_.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("QUENLO_HOME");
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    std::string Path(const std::string& name) const { return home_ + "/" + name; }

    // Runs `body` in `count` forked processes at once; each gets its index
    // and exits 0 when the body returned true.
    void RunWriters(int count, const std::function<bool(int)>& body) {
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) _exit(body(i) ? 0 : 1);
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            Exit e = WaitExit(pid, std::chrono::seconds(30));
            EXPECT_TRUE(e.exited && e.code == 0) << "writer " << pid;
        }
    }

    std::string home_;
};

inline mode_t FileMode(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace quenlo_test
