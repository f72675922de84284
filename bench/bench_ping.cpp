// Ping round trips from Linux: to the stack over its TAP adapter, to a bare
// TAP echo (bench_tap_echo, the floor for any user-space stack over TAP) and
// to Linux over a veth pair, at a 5 ms cadence and in a flood, in alternating
// rounds; in the flood also the daemon's sleeps (thread wake-ups) per echo.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr int kPaced = 300;   // pings per paced run, 5 ms apart
constexpr int kFlood = 5000;  // pings per flood run

// The average round trip of one ping run in microseconds, -1 when it failed.
double AverageUs(const std::string& ns, const char* address, bool flood) {
    std::vector<std::string> args = {"ping", "-q", "-n", "-W", "1"};
    if (flood) {
        args.insert(args.end(), {"-f", "-c", std::to_string(kFlood)});
    } else {
        args.insert(args.end(), {"-i", "0.005", "-c", std::to_string(kPaced)});
    }
    args.push_back(address);
    bench::Child ping(bench::InNetns(ns, args));
    double avg = -1;
    std::string line;
    while (ping.NextLine(line, 30s)) {
        double mn, av, mx, md;
        if (std::sscanf(line.c_str(), "rtt min/avg/max/mdev = %lf/%lf/%lf/%lf", &mn, &av, &mx, &md) == 4)
            avg = av * 1000.0;
    }
    return ping.Wait(10s) == 0 ? avg : -1;
}

struct Series {
    std::vector<double> stack, bare, veth, wakeups;
};

}  // namespace

int main() {
    alarm(150);
    const std::string stack_ns = bench::Setting("BENCH_NS_STACK");
    const std::string echo_ns = bench::Setting("BENCH_NS_ECHO");
    const std::string ns_a = bench::Setting("BENCH_NS_A");
    const int daemon = bench::DaemonPid();
    bench::Child echo(bench::InNetns(echo_ns, {bench::Setting("BENCH_BIN") + "/bench/bench_tap_echo", "qecho0",
                                               "203.0.113.2", "140"}));
    if (echo.Line(10s) != "ready") {
        std::fprintf(stderr, "the bare TAP echo did not start\n");
        return 1;
    }
    AverageUs(echo_ns, "203.0.113.2", false);  // ARP answered, caches warm
    Series paced, flood;
    for (int r = 0; r < kRounds; ++r) {
        for (bool f : {false, true}) {
            Series& s = f ? flood : paced;
            const long long before = bench::VoluntarySwitches(daemon);
            s.stack.push_back(AverageUs(stack_ns, "192.0.2.2", f));
            const long long after = bench::VoluntarySwitches(daemon);
            if (f) s.wakeups.push_back(static_cast<double>(after - before) / kFlood);
            s.bare.push_back(AverageUs(echo_ns, "203.0.113.2", f));
            s.veth.push_back(AverageUs(ns_a, "198.51.100.2", f));
        }
    }
    int status = 0;
    for (bool f : {false, true}) {
        const Series& s = f ? flood : paced;
        if (!bench::AllValid(s.stack) || !bench::AllValid(s.bare) || !bench::AllValid(s.veth)) {
            std::fprintf(stderr, "a ping run failed\n");
            status = 1;
            continue;
        }
        std::vector<double> to_bare, to_veth;
        for (int r = 0; r < kRounds; ++r) {
            to_bare.push_back(s.stack[r] / s.bare[r]);
            to_veth.push_back(s.stack[r] / s.veth[r]);
        }
        std::printf("ping %s, medians of %d alternating rounds (us):\n",
                    f ? "flood (ping -f, 5000 echoes)" : "at a 5 ms cadence (300 echoes)", kRounds);
        bench::Figure("Linux -> stack over TAP", bench::Median(s.stack), "us", bench::Rounds(s.stack),
                      bench::Goal::None, 0);
        bench::Figure("Linux -> bare TAP echo", bench::Median(s.bare), "us", bench::Rounds(s.bare),
                      bench::Goal::None, 0);
        bench::Figure("Linux -> Linux over veth", bench::Median(s.veth), "us", bench::Rounds(s.veth),
                      bench::Goal::None, 0);
        bench::Figure("stack / bare TAP echo", bench::Median(to_bare), "x", bench::Rounds(to_bare, 2),
                      bench::Goal::AtMost, f ? 2.0 : 1.3);
        bench::Figure("stack / Linux over veth", bench::Median(to_veth), "x", bench::Rounds(to_veth, 2),
                      bench::Goal::AtMost, 3.0);
        if (f)
            bench::Figure("daemon thread wake-ups per echo", bench::Median(s.wakeups), "", bench::Rounds(s.wakeups, 2),
                          bench::Goal::AtMost, 1.0);
    }
    std::printf("bench_ping: %d target(s) missed\n", bench::Missed());
    return status;
}
