// TCP bulk throughput over the TAP adapter between a client of the stack and
// the Linux kernel (a python3 source or sink in the stack's namespace), both
// directions, at the default TCP settings and at a 65535-byte window, beside
// Linux to Linux between two namespaces over a veth pair, measured the same
// way (at the receiver, first byte to end) in the same run.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "winsock/winsock.h"

namespace {

using namespace std::chrono_literals;
namespace ws = wsock32;

constexpr double kSeconds = 2.0;   // each transfer
constexpr int kTries = 3;          // transfers per figure; the best counts (the machine is shared)
constexpr int kChunk = 65535;      // bytes per receive call of the client (the most one returns)
constexpr int kSendChunk = 1 << 20;  // bytes per send call (the most the device stages at once)
const char* const kTapLinux = "192.0.2.1";
const char* const kVethServer = "198.51.100.2";

std::string Peer() { return std::string(QUENLO_BENCH_DIR) + "/tcp_peer.py"; }

std::vector<std::string> PeerArgs(const std::string& ns, const char* mode, const char* address, int port) {
    return bench::InNetns(ns, {"python3", Peer(), mode, address, std::to_string(port), std::to_string(kSeconds)});
}

// "bytes N seconds T" in MB/s (10^6 bytes), -1 when it is not that.
double Rate(const std::string& line) {
    unsigned long long bytes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "bytes %llu seconds %lf", &bytes, &seconds) != 2 || seconds <= 0) return -1;
    return static_cast<double>(bytes) / seconds / 1e6;
}

ws::SOCKET Connect(const char* address, int port) {
    ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    if (s == ws::INVALID_SOCKET) return s;
    ws::sockaddr_in to{};
    to.sin_family = ws::AF_INET;
    to.sin_port = ws::htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = ws::inet_addr(address);
    if (ws::connect(s, reinterpret_cast<const ws::sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "connect to %s:%d: error %d\n", address, port, ws::WSAGetLastError());
        ws::closesocket(s);
        return ws::INVALID_SOCKET;
    }
    return s;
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
        if (total == 0) first = bench::Clock::now();
        total += static_cast<std::uint64_t>(n);
    }
    const auto last = bench::Clock::now();
    ws::closesocket(s);
    peer.Wait(10s);
    return total ? static_cast<double>(total) / bench::Seconds(first, last) / 1e6 : -1;
}

// The stack's client sends, Linux receives.
double StackOut(const std::string& ns, int port) {
    bench::Child peer(PeerArgs(ns, "server-sink", kTapLinux, port));
    if (peer.Line(10s) != "ready") return -1;
    ws::SOCKET s = Connect(kTapLinux, port);
    if (s == ws::INVALID_SOCKET) return -1;
    std::vector<char> buf(kSendChunk, 0x5a);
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
    ws::shutdown(s, 1);
    while (ws::recv(s, buf.data(), kChunk, 0) > 0) {
    }
    ws::closesocket(s);
    double rate = Rate(peer.Line(30s));
    peer.Wait(10s);
    return ok ? rate : -1;
}

template <class F>
double Best(F transfer) {
    double best = -1;
    for (int i = 0; i < kTries; ++i) best = std::max(best, transfer());
    return best;
}

// Linux to Linux over the veth pair: the server in b, the client in a.
double Veth(const std::string& a, const std::string& b, bool into, int port) {
    bench::Child server(PeerArgs(b, into ? "server-source" : "server-sink", kVethServer, port));
    if (server.Line(10s) != "ready") return -1;
    bench::Child client(PeerArgs(a, into ? "client-sink" : "client-source", kVethServer, port));
    double rate = Rate(into ? client.Line(30s) : server.Line(30s));
    client.Wait(10s);
    server.Wait(10s);
    return rate;
}

struct Params {
    std::uint32_t mss = 0, wnd = 0, rtomax = 0;
};

bool GetParams(Params& p) {
    return ws::SockIo(1028, reinterpret_cast<std::uint64_t>(&p.mss), reinterpret_cast<std::uint64_t>(&p.wnd),
                      reinterpret_cast<std::uint64_t>(&p.rtomax)).result == 0;
}

bool SetParams(const Params& p) { return ws::SockIo(1027, p.mss, p.wnd, p.rtomax).result == 0; }

void Row(const char* what, double stack, double linux_rate, double target) {
    std::printf("  %-34s stack %8.1f MB/s   linux veth %8.1f MB/s   ratio %5.3f", what, stack, linux_rate,
                linux_rate > 0 ? stack / linux_rate : 0.0);
    if (target > 0) std::printf("   (target >= %.0f MB/s: %s)", target, stack >= target ? "met" : "SHORT");
    std::printf("\n");
}

}  // namespace

// bench_tcp: the whole table. bench_tcp WINDOW into|out: one transfer of
// the stack at that window, for profiling.
int main(int argc, char** argv) {
    alarm(240);
    ws::WSADATA data;
    ws::WSAStartup(ws::MAKEWORD(1, 1), &data);
    const std::string stack_ns = bench::Setting("BENCH_NS_STACK");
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
    const std::string ns_a = bench::Setting("BENCH_NS_A");
    const std::string ns_b = bench::Setting("BENCH_NS_B");
    int port = 5001;
    const double veth_into = Best([&] { return Veth(ns_a, ns_b, true, port++); });
    const double veth_out = Best([&] { return Veth(ns_a, ns_b, false, port++); });
    struct Setting {
        const char* name;
        std::uint32_t wnd;
        double into_target, out_target;
    } settings[] = {{"default", defaults.wnd, 0, 0}, {"TCP_WND 65535", 65535, 170, 210}};
    int status = 0;
    std::printf("TCP bulk over TAP (1500-byte frames), best of %d transfers of %.0f s, MB = 10^6 bytes\n", kTries,
                kSeconds);
    for (const auto& s : settings) {
        Params p = defaults;
        p.wnd = s.wnd;
        if (!SetParams(p)) {
            std::fprintf(stderr, "request 1027 failed\n");
            status = 1;
            break;
        }
        const double into = Best([&] { return StackInto(stack_ns, port++); });
        const double out = Best([&] { return StackOut(stack_ns, port++); });
        std::string label = std::string(s.name) + " (TCP_WND " + std::to_string(p.wnd) + ")";
        std::printf(" %s\n", label.c_str());
        Row("into the stack (Linux -> stack)", into, veth_into, s.into_target);
        Row("out of the stack (stack -> Linux)", out, veth_out, s.out_target);
        if (into < 0 || out < 0) status = 1;
    }
    SetParams(defaults);
    return status;
}
