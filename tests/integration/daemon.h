// Starts a zelk_nt daemon on a root folder of its own and runs client
// processes against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/process.h"

namespace quenlo_test {

// A fresh root folder, removed at the end. The first one of a test process
// also removes those left by test processes that were killed.
class TempRoot {
public:
    static constexpr const char* kPrefix = "quenlo-root-";

    TempRoot() {
        static const bool swept = RemoveStale();
        (void)swept;
        std::string tmpl = "/tmp/" + OwnedName(kPrefix) + "XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
        chmod(path_.c_str(), 0755);  // clients of other users must reach the device
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

    static bool RemoveStale() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
            const std::string name = e.path().filename().string();
            std::error_code ignored;
            if (Stale(name, kPrefix)) std::filesystem::remove_all(e.path(), ignored);
        }
        return true;
    }

private:
    std::string path_;
};

class Daemon {
public:
    explicit Daemon(std::string root, std::vector<std::string> args = {})
        : root_(std::move(root)), args_(std::move(args)) {}
    ~Daemon() { KillAndReap(pid_); }

    // Starts it and waits until its device link exists.
    bool Start() {
        Spawn();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (access(LinkPath().c_str(), F_OK) == 0) return true;
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Starts it and waits for it to end by itself.
    Exit RunToExit() {
        Spawn();
        Exit e = WaitExit(pid_, std::chrono::seconds(20));
        pid_ = -1;
        return e;
    }

    void Spawn() {
        std::string err = root_ + "/zelk_nt.err";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, 2);
            std::vector<std::string> argv_s = {ZELK_NT_PATH, "--root", root_};
            argv_s.insert(argv_s.end(), args_.begin(), args_.end());
            ExecArgs(argv_s);
        }
    }

    Exit Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return {};
        kill(pid_, sig);
        Exit e = WaitExit(pid_, std::chrono::seconds(60));
        pid_ = -1;
        return e;
    }

    // Stops a running daemon and expects it to end by itself with code 0
    // (non-zero: pool blocks of the stack did not come back).
    void StopCleanly() {
        if (pid_ <= 0) return;
        Exit e = Stop();
        EXPECT_TRUE(e.exited) << "signal " << e.signal;
        EXPECT_EQ(e.code, 0) << ErrorText();
    }

    pid_t pid() const { return pid_; }

    // Threads of the daemon waiting on a futex, the most seen over 20 ms: a
    // call blocked in the stack waits there, an idle connection in recvmsg
    // or poll.
    int ThreadsWaiting() const {
        int most = 0;
        for (int i = 0; i < 20; ++i) {
            most = std::max(most, ThreadsIn(pid_, SYS_futex));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return most;
    }
    // True once more threads than `idle` wait, in ten looks in a row: a
    // client's call has reached its wait inside the daemon (a thread passing
    // a lock on its way there waits only for a moment).
    bool WaitForBlockedCall(int idle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        int seen = 0;
        while (std::chrono::steady_clock::now() < end) {
            seen = ThreadsIn(pid_, SYS_futex) > idle ? seen + 1 : 0;
            if (seen == 10) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string LinkPath() const { return root_ + "/DosDevices/ZELKNT"; }
    std::string ErrorText() const {
        std::string out;
        FILE* f = fopen((root_ + "/zelk_nt.err").c_str(), "r");
        if (!f) return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }

private:
    std::string root_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

// A client process running zelk_client with the given commands.
class Client {
public:
    Client(const std::string& root, std::vector<std::string> commands) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            close(in[1]);
            setenv("QUENLO_ROOT", root.c_str(), 1);
            std::vector<std::string> argv_s = {ZELK_CLIENT_PATH};
            argv_s.insert(argv_s.end(), commands.begin(), commands.end());
            ExecArgs(argv_s);
        }
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~Client() {
        if (in_ >= 0) close(in_);
        KillAndReap(pid_);
        if (out_ >= 0) close(out_);
    }

    // The next line of its output ("" at the end or after the time limit).
    std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            fd_set set;
            FD_ZERO(&set);
            FD_SET(out_, &set);
            timeval tv{static_cast<time_t>(left.count() / 1000),
                       static_cast<suseconds_t>((left.count() % 1000) * 1000)};
            if (select(out_ + 1, &set, nullptr, nullptr, &tv) <= 0) return "";
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Ends its standard input (the command "wait" returns).
    void EndInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    Exit Wait() {
        Exit e = WaitExit(pid_, std::chrono::seconds(30));
        pid_ = -1;
        return e;
    }
    void Kill() { KillAndReap(pid_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

// All output lines of a client run to its end.
inline std::vector<std::string> Run(const std::string& root, std::vector<std::string> commands) {
    Client c(root, std::move(commands));
    std::vector<std::string> lines;
    for (;;) {
        std::string l = c.Line();
        if (l.empty()) break;
        lines.push_back(l);
    }
    c.Wait();
    return lines;
}

}  // namespace quenlo_test
