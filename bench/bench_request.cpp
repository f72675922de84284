// Request round trip: a trivial request (1019, the shared counter) through
// the client library against a bare SOCK_SEQPACKET round trip of the same
// message sizes between two processes, the floor of the transport.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/bench_common.h"
#include "winsock/device.h"

namespace {

constexpr int kRounds = 5;
constexpr int kCalls = 20000;
constexpr std::size_t kMessage = 64;  // the request and the reply on the device

// Microseconds per round trip of kCalls requests.
double Stack() {
    const auto start = bench::Clock::now();
    for (int i = 0; i < kCalls; ++i)
        if (wsock32::SockIo(1019).result < 0) return -1;
    return bench::Seconds(start, bench::Clock::now()) * 1e6 / kCalls;
}

double Bare(int fd) {
    std::uint8_t msg[kMessage] = {};
    const auto start = bench::Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        if (send(fd, msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return -1;
        if (recv(fd, msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return -1;
    }
    return bench::Seconds(start, bench::Clock::now()) * 1e6 / kCalls;
}

}  // namespace

int main() {
    alarm(120);  // bounded whatever happens
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        perror("socketpair");
        return 1;
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        std::uint8_t msg[kMessage];
        for (;;) {
            ssize_t n = recv(sv[1], msg, sizeof msg, 0);
            if (n <= 0 || send(sv[1], msg, static_cast<std::size_t>(n), 0) != n) _exit(0);
        }
    }
    close(sv[1]);
    for (int i = 0; i < 1000; ++i) wsock32::SockIo(1019);  // warm: connections made, threads running
    auto first = wsock32::SockIo(1019);
    if (first.result < 0) {
        std::fprintf(stderr, "request 1019 failed: %s\n", wsock32::LastTransportError().c_str());
        return 1;
    }
    std::vector<double> stack, bare;
    for (int r = 0; r < kRounds; ++r) {  // side by side, interleaved against drift
        stack.push_back(Stack());
        bare.push_back(Bare(sv[0]));
    }
    close(sv[0]);
    waitpid(echo, nullptr, 0);
    std::sort(stack.begin(), stack.end());
    std::sort(bare.begin(), bare.end());
    if (stack.front() < 0 || bare.front() < 0) {
        std::fprintf(stderr, "a round trip failed\n");
        return 1;
    }
    const double s = stack[kRounds / 2], b = bare[kRounds / 2];
    std::printf("request round trip (median of %d x %d): winsock 1019 %.2f us, bare SOCK_SEQPACKET %.2f us, "
                "ratio %.2f (target <= 2.00)\n",
                kRounds, kCalls, s, b, s / b);
    return 0;
}
