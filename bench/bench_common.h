// Small helpers of the benchmark programs: the clock, child programs with
// their output (over the tests' process helpers), and the setting names
// tools/run-bench passes in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A setting from the environment; the program stops when a required one is missing.
inline std::string Setting(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::fprintf(stderr, "%s is not set (tools/run-bench sets it)\n", name);
        std::exit(2);
    }
    return v;
}

// A program running beside the benchmark, its standard output read through
// a pipe; killed when it outlives its object.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            quenlo_test::ExecArgs(args);
        }
        close(p[1]);
        out_.Take(p[0]);
    }
    ~Child() { quenlo_test::KillAndReap(pid_); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Output up to the next line end, or "" when none came within the limit.
    std::string Line(std::chrono::milliseconds limit) {
        std::string line;
        return NextLine(line, limit) ? line : "";
    }
    // The next line of output; false at its end or when none came within the limit.
    bool NextLine(std::string& line, std::chrono::milliseconds limit) { return out_.Next(line, limit); }
    // Its exit status, -1 when it had to be killed at the limit.
    int Wait(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (pid_ > 0 && Clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    quenlo_test::LineReader out_;
};

using quenlo_test::InNetns;

}  // namespace bench
