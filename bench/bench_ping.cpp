// Ping round trip from Linux to the stack over the TAP adapter beside Linux
// to Linux over a veth pair, in the same run (rounds interleaved).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr int kPings = 300;

// The average round trip of one ping run in microseconds, -1 when it failed.
double AverageUs(const std::string& ns, const char* address) {
    bench::Child ping(bench::InNetns(ns, {"ping", "-q", "-n", "-c", std::to_string(kPings), "-i", "0.005", "-W",
                                          "1", address}));
    double avg = -1;
    std::string line;
    while (ping.NextLine(line, 30s)) {
        double mn, av, mx, md;
        if (std::sscanf(line.c_str(), "rtt min/avg/max/mdev = %lf/%lf/%lf/%lf", &mn, &av, &mx, &md) == 4)
            avg = av * 1000.0;
    }
    return ping.Wait(10s) == 0 ? avg : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    alarm(120);
    const std::string stack_ns = bench::Setting("BENCH_NS_STACK");
    const std::string ns_a = bench::Setting("BENCH_NS_A");
    std::vector<double> stack, veth;
    for (int r = 0; r < kRounds; ++r) {
        stack.push_back(AverageUs(stack_ns, "192.0.2.2"));
        veth.push_back(AverageUs(ns_a, "198.51.100.2"));
    }
    if (*std::min_element(stack.begin(), stack.end()) < 0 || *std::min_element(veth.begin(), veth.end()) < 0) {
        std::fprintf(stderr, "a ping run failed\n");
        return 1;
    }
    const double s = Median(stack), v = Median(veth);
    std::printf("ping round trip (median of %d runs of %d): Linux -> stack over TAP %.1f us, Linux -> Linux over "
                "veth %.1f us, ratio %.2f (target <= 3.00)\n",
                kRounds, kPings, s, v, s / v);
    return 0;
}
