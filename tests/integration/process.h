// Child programs for the tests and the benchmarks: bounded runs with their
// output captured, waits with a time limit, and lines read from a pipe. No
// test framework here, so the benchmark programs use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenlo_test {

inline bool InCi() {
    const char* ci = getenv("CI");
    return ci && std::string(ci) == "true";
}

struct Exit {
    bool exited = false;
    int code = -1;
    int signal = 0;
};

inline Exit ExitOf(int status) {
    Exit e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

inline Exit WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ExitOf(st);
}

// Ends a child that may still run and reaps it; pid is -1 after. Nothing is
// sent without a child (a kill of -1 would reach every process).
inline void KillAndReap(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// In a forked child: becomes the program (looked up on PATH unless it has a
// '/'); exit status 127 when it cannot.
[[noreturn]] inline void ExecArgs(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The command line that runs args inside the network namespace ns.
inline std::vector<std::string> InNetns(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    return args;
}

struct Output {
    int code = -1;  // -1: killed at the time limit, or ended by a signal
    std::string text;
};

// Runs a program with standard output and error captured, for a bounded time.
inline Output RunCommand(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Output out;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return out;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return out;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        ExecArgs(args);
    }
    close(p[1]);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{p[0], POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n <= 0) continue;
        char buf[4096];
        ssize_t r = read(p[0], buf, sizeof buf);
        if (r <= 0) break;
        out.text.append(buf, static_cast<std::size_t>(r));
    }
    close(p[0]);
    if (timed_out) {
        kill(pid, SIGKILL);
        out.text += "\n[killed after " + std::to_string(limit.count()) + " ms]\n";
    }
    Exit e = WaitExit(pid, std::chrono::seconds(10));
    out.code = e.exited ? e.code : -1;
    return out;
}

inline std::string CommandText(const std::vector<std::string>& args) {
    std::string s = "$";
    for (const auto& a : args) s += " " + a;
    return s;
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// True once the process's main thread sleeps inside one of the system calls
// `calls` (a client blocked in its call waits there for the daemon's reply).
// Reads /proc/PID/syscall, which takes root or the process's own user.
inline bool WaitBlockedIn(pid_t pid, std::initializer_list<long> calls, std::chrono::milliseconds limit) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string stat = ReadFile(dir + "/stat");
        const std::size_t paren = stat.rfind(')');
        const bool asleep = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
        const std::string call = ReadFile(dir + "/syscall");
        char* rest = nullptr;
        const long nr = std::strtol(call.c_str(), &rest, 10);
        if (asleep && rest != call.c_str())
            for (long c : calls)
                if (c == nr) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// How many threads of the process sleep inside the system call nr.
inline int ThreadsIn(pid_t pid, long nr) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string call = ReadFile(it->path().string() + "/syscall");
        char* rest = nullptr;
        if (std::strtol(call.c_str(), &rest, 10) == nr && rest != call.c_str()) ++n;
    }
    return n;
}

// A thread whose end is waited for within a bound. A thread still running
// at its bound is a hung call: the test process ends there with the reason
// instead of waiting for ctest's time-out.
class BoundedThread {
public:
    template <class F>
    BoundedThread(const char* what, F f) : what_(what), done_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([f = std::move(f), done = done_]() mutable {
            f();
            done->store(true);
        });
    }
    template <class F>
    explicit BoundedThread(F f) : BoundedThread("a test thread", std::move(f)) {}
    BoundedThread() = default;
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&& other) {
        Join();
        what_ = other.what_;
        done_ = std::move(other.done_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~BoundedThread() { Join(); }

    void Join(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        if (!thread_.joinable()) return;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done_->load()) {
            if (std::chrono::steady_clock::now() > end) {
                std::fprintf(stderr, "%s did not end within %lld ms\n", what_, static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
    }

private:
    const char* what_ = "a test thread";
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

// Names of what a test leaves behind when ctest kills it at its time-out
// (network namespaces, root folders) carry a prefix and the test process's
// pid: PREFIX PID "-" ... A later test removes those whose process is gone.
inline std::string OwnedName(const std::string& prefix) { return prefix + std::to_string(getpid()) + "-"; }

// The pid in a name made by OwnedName, 0 when it is not one.
inline pid_t OwnerOf(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    std::size_t end = prefix.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == prefix.size() || end >= name.size() || name[end] != '-' || end - prefix.size() > 9) return 0;
    return static_cast<pid_t>(std::stol(name.substr(prefix.size(), end - prefix.size())));
}

// True when the name was made by a test process that no longer runs.
inline bool Stale(const std::string& name, const std::string& prefix) {
    pid_t owner = OwnerOf(name, prefix);
    return owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH;
}

// Lines from the read end of a pipe, each taken whole, with a time limit.
class LineReader {
public:
    // Takes fd (closed at its end, or when the writers have gone).
    explicit LineReader(int fd = -1) : fd_(fd) {}
    ~LineReader() {
        if (fd_ >= 0) close(fd_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    void Take(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // The next line; false at the end of the output or when none came within the limit.
    bool Next(std::string& line, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                return false;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace quenlo_test
