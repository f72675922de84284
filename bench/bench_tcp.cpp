// TCP bulk throughput over the TAP adapter between a client of the stack and
// the Linux kernel (a python3 source or sink in the stack's namespace), both
// directions, at the default TCP settings and at a 65535-byte window, beside
// Linux to Linux between two namespaces over a veth pair, measured the same
// way (at the receiver, first byte to end) in the same run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_socket.h"
#include "winsock/winsock.h"

namespace {

using namespace std::chrono_literals;
namespace ws = wsock32;
using bench::Connect;

// The peer script gets this as an argument and StackOut uses it as its own sending time, so both
// ends of a transfer are given the same length.
constexpr double kSeconds = 2.0;   // each transfer
constexpr int kRounds = 3;         // alternating rounds; the figures are their medians
constexpr int kChunk = 65535;      // bytes per receive call of the client (the most one returns)
constexpr int kSendChunk = 1 << 20;  // bytes per send call (the most the device stages at once)
const char* const kTapLinux = "192.0.2.1";
const char* const kVethServer = "198.51.100.2";

std::string Peer() { return std::string(QUENLO_BENCH_DIR) + "/tcp_peer.py"; }

std::vector<std::string> PeerArgs(const std::string& ns, const char* mode, const char* address, int port) {
    return bench::InNetns(ns, {"python3", Peer(), mode, address, std::to_string(port), std::to_string(kSeconds)});
}

// The megabytes the last transfer moved.
double g_last_mb = 0;

// "bytes N seconds T" in MB/s (10^6 bytes), -1 when it is not that.
double Rate(const std::string& line) {
    unsigned long long bytes = 0;
    double seconds = 0;
    // Both fields must parse and the time must be positive, which keeps the division below from
    // dividing by zero; on failure g_last_mb keeps what it had. For example "bytes 500000000
    // seconds 2.0" sets 500 MB and returns 250.
    if (std::sscanf(line.c_str(), "bytes %llu seconds %lf", &bytes, &seconds) != 2 || seconds <= 0) return -1;
    g_last_mb = static_cast<double>(bytes) / 1e6;
    return static_cast<double>(bytes) / seconds / 1e6;
}

// Linux sends, the stack's client receives.
double StackInto(const std::string& ns, int port) {
    bench::Child peer(PeerArgs(ns, "server-source", kTapLinux, port));
    if (peer.Line(10s) != "ready") return -1;
    ws::SOCKET s = Connect(kTapLinux, port);
    if (s == ws::INVALID_SOCKET) return -1;
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    bench::Clock::time_point first{};
    for (;;) {
        int n = ws::recv(s, buf.data(), kChunk, 0);
        if (n <= 0) {
            if (n < 0) std::fprintf(stderr, "recv: error %d\n", ws::WSAGetLastError());
            break;
        }
        // The clock starts when the first data arrives, so connection set-up is left out of the
        // rate, though the bytes of that first call count.
        if (total == 0) first = bench::Clock::now();
        total += static_cast<std::uint64_t>(n);
    }
    const auto last = bench::Clock::now();
    ws::closesocket(s);
    peer.Wait(10s);
    g_last_mb = static_cast<double>(total) / 1e6;
    // With nothing received, first was never set, so the result is -1 instead of a rate over a
    // meaningless interval.
    return total ? static_cast<double>(total) / bench::Seconds(first, last) / 1e6 : -1;
}

// The stack's client sends, Linux receives.
double StackOut(const std::string& ns, int port) {
    bench::Child peer(PeerArgs(ns, "server-sink", kTapLinux, port));
    if (peer.Line(10s) != "ready") return -1;
    ws::SOCKET s = Connect(kTapLinux, port);
    if (s == ws::INVALID_SOCKET) return -1;
    std::vector<char> buf(kSendChunk, 0x5a);
    // The deadline is looked at between whole buffers, so sending can run past it by the rest of
    // one 1048576-byte buffer; the rate does not suffer, because the receiver measures its own
    // time.
    const auto end = bench::Clock::now() + std::chrono::duration<double>(kSeconds);
    bool ok = true;
    while (ok && bench::Clock::now() < end) {
        int off = 0;
        while (off < kSendChunk) {
            int n = ws::send(s, buf.data() + off, kSendChunk - off, 0);
            if (n <= 0) {
                std::fprintf(stderr, "send: error %d\n", ws::WSAGetLastError());
                ok = false;
                break;
            }
            off += n;
        }
    }
    // Closing only the sending side lets the sink see the end of the stream and finish its count,
    // while the loop below discards data until the peer closes or the call fails.
    ws::shutdown(s, 1);
    while (ws::recv(s, buf.data(), kChunk, 0) > 0) {
    }
    ws::closesocket(s);
    double rate = Rate(peer.Line(30s));
    peer.Wait(10s);
    // A transfer broken off by a send error is void even if the sink still printed a rate, as that
    // rate covers a truncated run.
    return ok ? rate : -1;
}

// Linux to Linux over the veth pair: the server in b, the client in a.
double Veth(const std::string& a, const std::string& b, bool into, int port) {
    // The process in b listens in both directions; into only swaps who sends. The rate is read
    // from whichever process receives, the client when into is true and the server otherwise, to
    // match how the stack's figures are taken.
    bench::Child server(PeerArgs(b, into ? "server-source" : "server-sink", kVethServer, port));
    if (server.Line(10s) != "ready") return -1;
    bench::Child client(PeerArgs(a, into ? "client-sink" : "client-source", kVethServer, port));
    double rate = Rate(into ? client.Line(30s) : server.Line(30s));
    client.Wait(10s);
    server.Wait(10s);
    return rate;
}

// N connections into the stack at once (Linux serves them all): MB/s of all
// of them together, first byte to last.
double StackIntoMany(const std::string& ns, int port, int count) {
    auto args = PeerArgs(ns, "server-source", kTapLinux, port);
    args.insert(args.end(), {"--count", std::to_string(count)});
    bench::Child peer(args);
    if (peer.Line(10s) != "ready") return -1;
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> failed{false};
    // Starts at the largest value, so that the first arrival in any thread is earlier and replaces
    // it.
    std::atomic<std::int64_t> first{INT64_MAX};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            ws::SOCKET s = Connect(kTapLinux, port);
            if (s == ws::INVALID_SOCKET) {
                failed = true;
                return;
            }
            std::vector<char> buf(kChunk);
            for (;;) {
                int n = ws::recv(s, buf.data(), kChunk, 0);
                if (n <= 0) break;
                const std::int64_t now = bench::Clock::now().time_since_epoch().count();
                std::int64_t seen = first.load();
                // Keeps the minimum across threads without a lock: a failed exchange reloads seen
                // with the stored value, and the loop ends once that is no later than now or the
                // exchange succeeds.
                while (now < seen && !first.compare_exchange_weak(seen, now)) {
                }
                total += static_cast<std::uint64_t>(n);
            }
            ws::closesocket(s);
        });
    }
    for (auto& t : threads) t.join();
    const auto last = bench::Clock::now();
    peer.Wait(10s);
    // One thread without a connection voids the whole figure, because the others' sum would stand
    // for fewer connections than count.
    if (failed || total == 0) return -1;
    const bench::Clock::time_point from{bench::Clock::duration(first.load())};
    return static_cast<double>(total.load()) / bench::Seconds(from, last) / 1e6;
}

struct Params {
    std::uint32_t mss = 0, wnd = 0, rtomax = 0;
};

// Passes the addresses of the fields as integers for the request to fill in, so p must stay in
// place until the call returns.
bool GetParams(Params& p) {
    return ws::SockIo(1028, reinterpret_cast<std::uint64_t>(&p.mss), reinterpret_cast<std::uint64_t>(&p.wnd),
                      reinterpret_cast<std::uint64_t>(&p.rtomax)).result == 0;
}

bool SetParams(const Params& p) { return ws::SockIo(1027, p.mss, p.wnd, p.rtomax).result == 0; }

// One transfer with the daemon's CPU per MB it moved.
struct Measured {
    // Measure appends to both at once, so the same index is the same round in each; -1 stands for
    // a round without a valid figure.
    std::vector<double> rate, cpu_ms_per_mb;
};

// Brackets the transfer with two readings of the daemon's CPU time and divides the difference by
// the megabytes the transfer left in g_last_mb: 1.2 s of CPU for 400 MB give 3 ms per MB.
template <class F>
void Measure(Measured& m, int daemon, F transfer) {
    // Cleared first, so that a transfer which fails before setting it is not charged against the
    // size of the one before.
    g_last_mb = 0;
    const double before = bench::CpuSeconds(daemon);
    const double rate = transfer();
    const double after = bench::CpuSeconds(daemon);
    m.rate.push_back(rate);
    m.cpu_ms_per_mb.push_back(rate > 0 && g_last_mb > 0 ? (after - before) * 1000 / g_last_mb : -1);
}

}  // namespace

// bench_tcp: the whole table. bench_tcp WINDOW into|out: one transfer of
// the stack at that window, for profiling. bench_tcp quick: the stack's
// figures alone, briefly.
int main(int argc, char** argv) {
    // The default action of SIGALRM ends the process, which bounds a transfer that hangs. The
    // whole table needs 27 transfers of about 2 s and 6 s of idling, some 60 s.
    alarm(240);
    ws::WSADATA data;
    ws::WSAStartup(ws::MAKEWORD(1, 1), &data);
    const std::string stack_ns = bench::Setting("BENCH_NS_STACK");
    // Read before anything is changed; the modes below vary only wnd in a copy of it and write it
    // back after their transfers.
    Params defaults;
    if (!GetParams(defaults)) {
        std::fprintf(stderr, "request 1028 failed: %s\n", ws::LastTransportError().c_str());
        return 1;
    }
    if (argc == 3) {
        Params p = defaults;
        p.wnd = static_cast<std::uint32_t>(std::atoi(argv[1]));
        const bool into = std::strcmp(argv[2], "into") == 0;
        if (!SetParams(p)) return 1;
        const double rate = into ? StackInto(stack_ns, 5100) : StackOut(stack_ns, 5101);
        SetParams(defaults);
        std::printf("%s the stack at TCP_WND %u: %.1f MB/s\n", into ? "into" : "out of", p.wnd, rate);
        return rate < 0;
    }
    const int daemon = bench::DaemonPid();
    // Counted up with each transfer below, so none has to listen on a port its predecessor just
    // used. A full run takes 9 ports per round, 2 for veth, 4 for the two windows and 3 for the
    // parallel runs: 5001 to 5027.
    int port = 5001;
    if (argc == 2 && std::strcmp(argv[1], "quick") == 0) {
        // Two rounds of the stack alone, for comparing settings of the daemon
        // (such as QUENLO_LINGER_US) run by run.
        for (std::uint32_t wnd : {defaults.wnd, 65535u}) {
            Params p = defaults;
            p.wnd = wnd;
            if (!SetParams(p)) return 1;
            Measured in, out;
            for (int r = 0; r < 2; ++r) {
                Measure(in, daemon, [&] { return StackInto(stack_ns, port++); });
                Measure(out, daemon, [&] { return StackOut(stack_ns, port++); });
            }
            std::printf("TCP_WND %5u: into %6.1f MB/s %5.2f ms/MB (%s), out %6.1f MB/s %5.2f ms/MB (%s)\n", wnd,
                        bench::Median(in.rate), bench::Median(in.cpu_ms_per_mb), bench::Rounds(in.rate).c_str(),
                        bench::Median(out.rate), bench::Median(out.cpu_ms_per_mb), bench::Rounds(out.rate).c_str());
        }
        SetParams(defaults);
        return 0;
    }
    const std::string ns_a = bench::Setting("BENCH_NS_A");
    const std::string ns_b = bench::Setting("BENCH_NS_B");

    // The idle daemon first, before anything has run for a while.
    const double idle_from = bench::CpuSeconds(daemon);
    const auto idle_start = bench::Clock::now();
    std::this_thread::sleep_for(6s);  // ticks of 10 ms: 6 s resolve a sixth of a percent
    const double idle_pct =
        (bench::CpuSeconds(daemon) - idle_from) / bench::Seconds(idle_start, bench::Clock::now()) * 100;

    // Index 0 is the default window and index 1 the large one; into, out and the report below
    // share this numbering.
    const std::uint32_t windows[2] = {defaults.wnd, 65535};
    Measured into[2], out[2];
    std::vector<double> veth_into, veth_out;
    std::vector<double> many[3];
    constexpr int kConnections[3] = {1, 4, 16};
    int status = 0;
    for (int r = 0; r < kRounds && status == 0; ++r) {
        // Each round runs veth and the stack close together, so a change in the machine's load
        // touches both, and round r of one can be divided by round r of the other.
        veth_into.push_back(Veth(ns_a, ns_b, true, port++));
        veth_out.push_back(Veth(ns_a, ns_b, false, port++));
        for (int w = 0; w < 2; ++w) {
            Params p = defaults;
            p.wnd = windows[w];
            if (!SetParams(p)) {
                std::fprintf(stderr, "request 1027 failed\n");
                // The break leaves only the loop over windows; the status then ends the outer
                // loop, and the defaults are still restored below.
                status = 1;
                break;
            }
            Measure(into[w], daemon, [&] { return StackInto(stack_ns, port++); });
            Measure(out[w], daemon, [&] { return StackOut(stack_ns, port++); });
            if (w == 1)
                for (int c = 0; c < 3; ++c) many[c].push_back(StackIntoMany(stack_ns, port++, kConnections[c]));
        }
    }
    SetParams(defaults);
    if (status != 0) return status;
    std::printf("TCP bulk over TAP (1500-byte frames), medians of %d alternating rounds of %.0f s transfers, MB = "
                "10^6 bytes\n",
                kRounds, kSeconds);
    bench::Figure("Linux -> Linux over veth", bench::Median(veth_into), "MB/s", bench::Rounds(veth_into),
                  bench::Goal::None, 0);
    bench::Figure("Linux <- Linux over veth", bench::Median(veth_out), "MB/s", bench::Rounds(veth_out),
                  bench::Goal::None, 0);
    for (int w = 0; w < 2; ++w) {
        const bool big = w == 1;
        std::printf(" TCP_WND %u%s\n", windows[w], big ? "" : " (the default)");
        for (int d = 0; d < 2; ++d) {
            const Measured& m = d == 0 ? into[w] : out[w];
            const std::vector<double>& veth = d == 0 ? veth_into : veth_out;
            const char* dir = d == 0 ? "into the stack" : "out of the stack";
            // An invalid round fails the run, but the table is still printed to the end.
            if (!bench::AllValid(m.rate)) status = 1;
            std::vector<double> ratio;
            // The ratio is formed per round and its median taken, not the ratio of the medians: 90
            // MB/s beside 1000 gives 0.09 for that round. A veth round that failed gives -1
            // instead of a division.
            for (int r = 0; r < kRounds; ++r) ratio.push_back(veth[r] > 0 ? m.rate[r] / veth[r] : -1);
            std::string what = std::string(dir) + " MB/s";
            bench::Figure(what.c_str(), bench::Median(m.rate), "MB/s", bench::Rounds(m.rate), bench::Goal::None, 0);
            what = std::string(dir) + " / Linux over veth";
            // Only the large window has a target here, at least 0.08 into the stack and 0.12 out
            // of it; the default window is reported without one.
            bench::Figure(what.c_str(), bench::Median(ratio), "x", bench::Rounds(ratio, 3),
                          big ? bench::Goal::AtLeast : bench::Goal::None, d == 0 ? 0.08 : 0.12);
            if (big) {
                what = std::string(dir) + " spread of rounds (max/min)";
                bench::Figure(what.c_str(), bench::Spread(m.rate), "x", "", bench::Goal::AtMost, 1.5);
            }
            what = std::string(dir) + " daemon CPU per MB";
            bench::Figure(what.c_str(), bench::Median(m.cpu_ms_per_mb), "ms", bench::Rounds(m.cpu_ms_per_mb, 2),
                          bench::Goal::AtMost, d == 0 ? 6.0 : 5.0);
        }
    }
    std::printf(" connections into the stack at once, TCP_WND 65535, all together\n");
    for (int c = 0; c < 3; ++c) {
        if (!bench::AllValid(many[c])) status = 1;
        char what[64];
        std::snprintf(what, sizeof what, "%d connection(s)", kConnections[c]);
        bench::Figure(what, bench::Median(many[c]), "MB/s", bench::Rounds(many[c]), bench::Goal::None, 0);
    }
    std::vector<double> sixteen_to_four;
    // Indexes 1 and 2 are the runs with 4 and 16 connections; a target of 1.0 asks that sixteen
    // together move at least as much as four.
    for (int r = 0; r < kRounds; ++r) sixteen_to_four.push_back(many[1][r] > 0 ? many[2][r] / many[1][r] : -1);
    bench::Figure("16 connections / 4 connections", bench::Median(sixteen_to_four), "x",
                  bench::Rounds(sixteen_to_four, 2), bench::Goal::AtLeast, 1.0);
    std::printf(" the daemon at rest\n");
    bench::Figure("idle daemon CPU (6 s)", idle_pct, "%", "", bench::Goal::AtMost, 1.0);
    // Missed targets are only counted in the text; the exit status reflects failed requests and
    // failed transfers of the stack.
    std::printf("bench_tcp: %d target(s) missed\n", bench::Missed());
    return status;
}
