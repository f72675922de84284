// Small helpers of the benchmark programs: the clock, child programs with
// their output, and the setting names tools/run-bench passes in.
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
            std::vector<std::string> copy = args;
            std::vector<char*> argv;
            for (auto& s : copy) argv.push_back(s.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        fd_ = p[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Output up to the next line end, or "" when none came within the limit.
    std::string Line(std::chrono::milliseconds limit) {
        std::string line;
        return NextLine(line, limit) ? line : "";
    }
    // The next line of output; false at its end or when none came within the limit.
    bool NextLine(std::string& line, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            auto nl = out_.find('\n');
            if (nl != std::string::npos) {
                line = out_.substr(0, nl);
                out_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                continue;
            }
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }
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
    int fd_ = -1;
    std::string out_;
};

inline std::vector<std::string> InNetns(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    return args;
}

}  // namespace bench
