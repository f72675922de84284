// Requests through the client library: the round trip of a trivial request
// (1019, the shared counter) against a bare SOCK_SEQPACKET round trip of the
// same message size between two processes (the floor of the transport), and
// the requests per second of 1, 4 and 16 calling threads beside as many bare
// SOCK_SEQPACKET pairs, in alternating rounds.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "winsock/device.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr auto kSpan = 500ms;  // each measurement
constexpr std::size_t kMessage = 64;  // the request and the reply on the device
constexpr int kCounts[] = {1, 4, 16};
constexpr int kMaxThreads = 16;

// Requests per second of `threads` threads, each calling `call` until the span ends.
template <class Call>
double Rate(int threads, Call call) {
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<long> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!call(t)) {
                    failed = true;
                    break;
                }
                ++n;
            }
            total += n;
        });
    }
    const auto start = bench::Clock::now();
    go = true;
    std::this_thread::sleep_for(kSpan);
    stop = true;
    for (auto& th : pool) th.join();
    const double secs = bench::Seconds(start, bench::Clock::now());
    return failed ? -1 : static_cast<double>(total.load()) / secs;
}

bool StackCall(int) { return wsock32::SockIo(1019).result >= 0; }

int g_pairs[kMaxThreads];  // the client ends of the bare pairs

bool BareCall(int t) {
    std::uint8_t msg[kMessage] = {};
    return send(g_pairs[t], msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg) &&
           recv(g_pairs[t], msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg);
}

}  // namespace

int main() {
    alarm(120);  // bounded whatever happens
    int far[kMaxThreads];
    for (int i = 0; i < kMaxThreads; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            perror("socketpair");
            return 1;
        }
        g_pairs[i] = sv[0];
        far[i] = sv[1];
    }
    // The far ends echo, one thread each, in a process of their own.
    pid_t echo = fork();
    if (echo == 0) {
        alarm(110);
        for (int i = 0; i < kMaxThreads; ++i) close(g_pairs[i]);
        std::vector<std::thread> threads;
        for (int i = 0; i < kMaxThreads; ++i)
            threads.emplace_back([fd = far[i]] {
                std::uint8_t msg[kMessage];
                for (;;) {
                    ssize_t n = recv(fd, msg, sizeof msg, 0);
                    if (n <= 0 || send(fd, msg, static_cast<std::size_t>(n), 0) != n) return;
                }
            });
        for (auto& t : threads) t.join();
        _exit(0);
    }
    for (int i = 0; i < kMaxThreads; ++i) close(far[i]);
    // Warm: every thread's request connection made, the daemon's threads running.
    Rate(kMaxThreads, StackCall);
    if (wsock32::SockIo(1019).result < 0) {
        std::fprintf(stderr, "request 1019 failed: %s\n", wsock32::LastTransportError().c_str());
        return 1;
    }
    std::vector<double> stack[3], bare[3];
    for (int r = 0; r < kRounds; ++r)
        for (int c = 0; c < 3; ++c) {
            stack[c].push_back(Rate(kCounts[c], StackCall));
            bare[c].push_back(Rate(kCounts[c], BareCall));
        }
    for (int i = 0; i < kMaxThreads; ++i) close(g_pairs[i]);
    waitpid(echo, nullptr, 0);
    for (int c = 0; c < 3; ++c)
        if (!bench::AllValid(stack[c]) || !bench::AllValid(bare[c])) {
            std::fprintf(stderr, "a request run failed\n");
            return 1;
        }
    std::printf("requests (1019) per second, medians of %d alternating rounds of %lld ms:\n", kRounds,
                static_cast<long long>(kSpan.count()));
    std::vector<double> rtt_stack, rtt_bare, rtt_ratio;
    for (int r = 0; r < kRounds; ++r) {
        rtt_stack.push_back(1e6 / stack[0][r]);
        rtt_bare.push_back(1e6 / bare[0][r]);
        rtt_ratio.push_back(rtt_stack.back() / rtt_bare.back());
    }
    bench::Figure("round trip, one thread, winsock 1019", bench::Median(rtt_stack), "us", bench::Rounds(rtt_stack, 2),
                  bench::Goal::None, 0);
    bench::Figure("round trip, one thread, bare SOCK_SEQPACKET", bench::Median(rtt_bare), "us",
                  bench::Rounds(rtt_bare, 2), bench::Goal::None, 0);
    bench::Figure("round trip winsock / bare", bench::Median(rtt_ratio), "x", bench::Rounds(rtt_ratio, 2),
                  bench::Goal::AtMost, 2.0);
    for (int c = 0; c < 3; ++c) {
        char what[80];
        std::snprintf(what, sizeof what, "%d thread(s): stack requests/s", kCounts[c]);
        bench::Figure(what, bench::Median(stack[c]), "", bench::Rounds(stack[c], 0), bench::Goal::None, 0);
        std::snprintf(what, sizeof what, "%d pair(s): bare round trips/s", kCounts[c]);
        bench::Figure(what, bench::Median(bare[c]), "", bench::Rounds(bare[c], 0), bench::Goal::None, 0);
    }
    std::vector<double> scale_stack, scale_bare;
    for (int r = 0; r < kRounds; ++r) {
        scale_stack.push_back(stack[2][r] / stack[0][r]);
        scale_bare.push_back(bare[2][r] / bare[0][r]);
    }
    bench::Figure("stack: 16 threads / 1 thread", bench::Median(scale_stack), "x", bench::Rounds(scale_stack, 2),
                  bench::Goal::AtLeast, 8.0);
    bench::Figure("bare: 16 pairs / 1 pair (the machine's own)", bench::Median(scale_bare), "x",
                  bench::Rounds(scale_bare, 2), bench::Goal::None, 0);
    std::printf("bench_request: %d target(s) missed\n", bench::Missed());
    return 0;
}
