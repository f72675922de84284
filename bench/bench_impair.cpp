// 10 MB each way over an impaired link (20 ms delay each way, 1% loss, 5%
// reordering, from bench_relay): between the stack and Linux, beside Linux to
// Linux over the same impairment with SACK off and a window like the stack's
// (and, for scale, with SACK). Each round runs its transfers at once over
// links of their own, with the seeds of that round; rounds one after another.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_socket.h"
#include "winsock/winsock.h"

namespace {

using namespace std::chrono_literals;
namespace ws = wsock32;

constexpr int kRounds = 3;
constexpr long long kBytes = 10'000'000;
constexpr const char* kDelayMs = "20";
constexpr const char* kLossPct = "1";
constexpr const char* kReorderPct = "5";
constexpr const char* kLimit = "150";  // seconds any one transfer or relay may take
// The receive buffer that gives Linux a window about the stack's default
// (the kernel doubles it and offers part of that).
constexpr const char* kLikeWindow = "16384";

std::string Peer() { return std::string(QUENLO_BENCH_DIR) + "/tcp_peer.py"; }

std::vector<std::string> PeerArgs(const std::string& ns, const char* mode, const char* address, int port,
                                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"python3", Peer(), mode, address, std::to_string(port), "30", "--bytes",
                                     std::to_string(kBytes)};
    args.insert(args.end(), extra.begin(), extra.end());
    return bench::InNetns(ns, args);
}

// Seconds from the first byte to the end, from "bytes N seconds T"; -1 when
// the line is not that or not all bytes came.
double Took(const std::string& line) {
    unsigned long long bytes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "bytes %llu seconds %lf", &bytes, &seconds) != 2) return -1;
    return static_cast<long long>(bytes) == kBytes ? seconds : -1;
}

// Linux (in ns, at address) sends kBytes to the stack's client.
double StackInto(const std::string& ns, const char* address, int port) {
    bench::Child peer(PeerArgs(ns, "server-source", address, port));
    if (peer.Line(10s) != "ready") return -1;
    ws::SOCKET s = bench::Connect(address, port);
    if (s == ws::INVALID_SOCKET) return -1;
    std::vector<char> buf(65535);
    long long total = 0;
    bench::Clock::time_point first{};
    for (;;) {
        const int n = ws::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) break;
        if (total == 0) first = bench::Clock::now();
        total += n;
    }
    const auto last = bench::Clock::now();
    ws::closesocket(s);
    peer.Wait(10s);
    return total == kBytes ? bench::Seconds(first, last) : -1;
}

// The stack's client sends kBytes to Linux.
double StackOut(const std::string& ns, const char* address, int port) {
    bench::Child peer(PeerArgs(ns, "server-sink", address, port));
    if (peer.Line(10s) != "ready") return -1;
    ws::SOCKET s = bench::Connect(address, port);
    if (s == ws::INVALID_SOCKET) return -1;
    std::vector<char> buf(1 << 20, 0x5a);
    long long sent = 0;
    while (sent < kBytes) {
        const int n = ws::send(s, buf.data(), static_cast<int>(std::min<long long>(kBytes - sent, buf.size())), 0);
        if (n <= 0) break;
        sent += n;
    }
    ws::shutdown(s, 1);
    while (ws::recv(s, buf.data(), 65535, 0) > 0) {
    }
    ws::closesocket(s);
    const double took = Took(peer.Line(std::chrono::seconds(std::atoi(kLimit))));
    peer.Wait(10s);
    return sent == kBytes ? took : -1;
}

// Linux to Linux: the server in `server_ns` sends (into) or receives (out);
// the client in `client_ns` receives with `client_extra` or sends.
double Linux(const std::string& client_ns, const std::string& server_ns, bool into, int port,
             std::vector<std::string> receiver_extra) {
    const char* address = "203.0.113.66";
    bench::Child server(PeerArgs(server_ns, into ? "server-source" : "server-sink", address, port,
                                 into ? std::vector<std::string>{} : receiver_extra));
    if (server.Line(10s) != "ready") return -1;
    bench::Child client(PeerArgs(client_ns, into ? "client-sink" : "client-source", address, port,
                                 into ? receiver_extra : std::vector<std::string>{}));
    const auto limit = std::chrono::seconds(std::atoi(kLimit));
    const double took = Took(into ? client.Line(limit) : server.Line(limit));
    client.Wait(10s);
    server.Wait(10s);
    return took;
}

}  // namespace

int main() {
    alarm(600);
    ws::WSADATA data;
    ws::WSAStartup(ws::MAKEWORD(1, 1), &data);
    const std::string bin = bench::Setting("BENCH_BIN");
    const std::string stack = bench::Setting("BENCH_NS_STACK");
    const std::string l1 = bench::Setting("BENCH_NS_L1"), l2 = bench::Setting("BENCH_NS_L2");
    const std::string p1 = bench::Setting("BENCH_NS_P1"), p2 = bench::Setting("BENCH_NS_P2");
    const std::string q1 = bench::Setting("BENCH_NS_Q1"), q2 = bench::Setting("BENCH_NS_Q2");
    const std::vector<std::pair<std::string, std::string>> links = {
        {stack + ":packet:qimp1", l1 + ":tap:limp"},
        {stack + ":packet:qimp2", l2 + ":tap:limp"},
        {p1 + ":tap:limp", p2 + ":tap:limp"},
        {q1 + ":tap:limp", q2 + ":tap:limp"},
    };
    std::vector<double> into, out, linux_into, linux_out, linux_sack;
    int port = 6001;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<std::unique_ptr<bench::Child>> relays;
        bool ok = true;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const std::string seed = std::to_string(1000 * (r + 1) + static_cast<int>(i));
            relays.push_back(std::make_unique<bench::Child>(std::vector<std::string>{
                bin + "/bench/bench_relay", links[i].first, links[i].second, kDelayMs, kLossPct, kReorderPct, seed,
                std::to_string(std::atoi(kLimit) + 30)}));
            ok = ok && relays.back()->Line(10s) == "ready";
        }
        if (!ok) {
            std::fprintf(stderr, "a relay did not start\n");
            return 1;
        }
        double t[5] = {-1, -1, -1, -1, -1};
        const int base = port;
        port += 5;
        std::vector<std::thread> runs;
        runs.emplace_back([&] { t[0] = StackInto(l1, "203.0.113.17", base); });
        runs.emplace_back([&] { t[1] = StackOut(l2, "203.0.113.33", base + 1); });
        runs.emplace_back([&] { t[2] = Linux(p1, p2, true, base + 2, {"--rcvbuf", kLikeWindow}); });
        runs.emplace_back([&] { t[3] = Linux(p1, p2, false, base + 3, {}); });
        runs.emplace_back([&] { t[4] = Linux(q1, q2, true, base + 4, {"--rcvbuf", kLikeWindow}); });
        for (auto& th : runs) th.join();
        into.push_back(t[0]);
        out.push_back(t[1]);
        linux_into.push_back(t[2]);
        linux_out.push_back(t[3]);
        linux_sack.push_back(t[4]);
    }
    std::printf("10 MB over a link with %s ms delay each way, %s%% loss, %s%% reordering (bench_relay), seconds, "
                "medians of %d rounds\n",
                kDelayMs, kLossPct, kReorderPct, kRounds);
    int status = 0;
    for (const auto* v : {&into, &out, &linux_into, &linux_out, &linux_sack})
        if (!bench::AllValid(*v)) status = 1;
    std::vector<double> ratio, ratio_sack;
    for (int r = 0; r < kRounds; ++r) {
        ratio.push_back(into[r] > 0 && linux_into[r] > 0 ? into[r] / linux_into[r] : -1);
        ratio_sack.push_back(into[r] > 0 && linux_sack[r] > 0 ? into[r] / linux_sack[r] : -1);
    }
    bench::Figure("Linux -> stack", bench::Median(into), "s", bench::Rounds(into), bench::Goal::None, 0);
    bench::Figure("Linux -> Linux, SACK off, like window", bench::Median(linux_into), "s", bench::Rounds(linux_into),
                  bench::Goal::None, 0);
    bench::Figure("Linux -> Linux, SACK on, like window", bench::Median(linux_sack), "s", bench::Rounds(linux_sack),
                  bench::Goal::None, 0);
    bench::Figure("into the stack / Linux SACK off", bench::Median(ratio), "x", bench::Rounds(ratio, 2),
                  bench::Goal::AtMost, 1.2);
    bench::Figure("into the stack / Linux SACK on", bench::Median(ratio_sack), "x", bench::Rounds(ratio_sack, 2),
                  bench::Goal::None, 0);
    bench::Figure("stack -> Linux", bench::Median(out), "s", bench::Rounds(out), bench::Goal::None, 0);
    bench::Figure("Linux -> Linux, SACK off, default window", bench::Median(linux_out), "s", bench::Rounds(linux_out),
                  bench::Goal::None, 0);
    std::printf("bench_impair: %d target(s) missed\n", bench::Missed());
    return status;
}
