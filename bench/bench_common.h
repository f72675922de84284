// Small helpers of the benchmark programs: the clock, child programs with
// their output (over the tests' process helpers), and the setting names
// tools/run-bench passes in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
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

// ---- figures: medians of rounds, their spread, and the target beside each

inline double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// max/min of the rounds; 0 when a round failed.
inline double Spread(const std::vector<double>& v) {
    if (v.empty()) return 0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *lo > 0 ? *hi / *lo : 0;
}

inline bool AllValid(const std::vector<double>& v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](double x) { return x >= 0; });
}

// Counts what was missed over the whole program, for its exit line.
inline int& Missed() {
    static int missed = 0;
    return missed;
}

enum class Goal { AtMost, AtLeast, None };

// One line: what, the figure with its detail, the target and a mark that
// cannot be overlooked when it is missed.
inline void Figure(const char* what, double value, const char* unit, const std::string& detail, Goal goal,
                   double target) {
    std::string mark;
    char tgt[64] = "";
    if (goal != Goal::None) {
        std::snprintf(tgt, sizeof tgt, "target %s %.2f%s", goal == Goal::AtMost ? "<=" : ">=", target, unit);
        const bool met = value >= 0 && (goal == Goal::AtMost ? value <= target : value >= target);
        mark = met ? "met" : "** MISSED **";
        if (!met) ++Missed();
    }
    std::printf("  %-46s %11.3f %-5s %-24s %-12s %s\n", what, value, unit, tgt, mark.c_str(), detail.c_str());
    std::fflush(stdout);
}

// "rounds a b c, spread S", each round with `decimals` places.
inline std::string Rounds(const std::vector<double>& v, int decimals = 1) {
    std::string out = "rounds";
    char buf[64];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
        out += " ";
        out += buf;
    }
    std::snprintf(buf, sizeof buf, ", spread %.2f", Spread(v));
    return out + buf;
}

// ---- the daemon's costs, from /proc

// CPU seconds the process has used so far (all its threads, ended ones too).
inline double CpuSeconds(int pid) {
    const std::string text = quenlo_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields from 3 (the state) on, after the command's closing parenthesis.
    const std::vector<std::string> fields = quenlo_test::Split(text.substr(close + 2), ' ');
    if (fields.size() < 13) return -1;
    const unsigned long long utime = std::strtoull(fields[11].c_str(), nullptr, 10);
    const unsigned long long stime = std::strtoull(fields[12].c_str(), nullptr, 10);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sleeps of the process's threads so far (each later needs a wake-up).
inline long long VoluntarySwitches(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    long long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string status = quenlo_test::ReadFile(dir + "/" + e->d_name + "/status");
        const auto at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) total += std::atoll(status.c_str() + at + 25);
    }
    closedir(d);
    return total;
}

inline int DaemonPid() { return std::atoi(Setting("BENCH_DAEMON_PID").c_str()); }

}  // namespace bench
