// The demo client: reads the stack's banner back from the trace ring and
// shows a few requests, then follows the trace for a bounded time.
//   zelk_demo [SECONDS]
//   zelk_demo --tap NAME ADDRESS MASK   adds the TAP adapter NAME as an NDIS
//                                       interface (kind 1) with that address and
//                                       traces ARP and IP
//   zelk_demo --trace                   prints what the trace ring holds
//   zelk_demo --tcp ADDRESS PORT LINE   connects through the stack, sends LINE,
//                                       ends its sending side and prints the
//                                       answer read to the end
//   zelk_demo --udp ADDRESS PORT LINE   sends LINE in a datagram through the
//                                       stack and prints the answer
//   zelk_demo --autoconf NAME PREFIX    turns on IPv6 autoconfiguration of the
//                                       adapter NAME and prints the address a
//                                       router's /64 PREFIX (four groups) forms
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "winsock/device.h"
#include "winsock/winsock.h"

namespace {

volatile sig_atomic_t stop = 0;
void OnInt(int) { stop = 1; }

std::uint64_t Addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// Drains the trace ring in chunks of 255 bytes, as the manager does.
std::string DrainTrace() {
    std::string text;
    char chunk[255];
    for (;;) {
        auto r = wsock32::SockIo(2002, Addr(chunk), sizeof chunk);
        if (r.result <= 0) break;
        text.append(chunk, static_cast<std::size_t>(r.result));
    }
    return text;
}

void Show(const char* what, wsock32::Result r) {
    printf("  %-44s result %d, error %d\n", what, r.result, r.error);
}

void PrintMac(const std::uint8_t mac[6]) {
    printf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int Unreachable() {
    fprintf(stderr, "zelk_demo: %s\n", wsock32::LastTransportError().c_str());
    return 1;
}

// Request 1016 for a kind-1 interface, 1005 for its address, 2000 for the trace word.
int AddTap(const char* name, const char* address, const char* mask) {
    DrainTrace();  // what came before is not part of this
    std::uint8_t text[256] = {};
    std::size_t n = std::strlen(name);
    if (n > 255) n = 255;
    text[0] = static_cast<std::uint8_t>(n);
    std::memcpy(text + 1, name, n);
    auto added = wsock32::SockIo(1016, Addr(text), 1, 32);
    if (added.result == -1 && !wsock32::LastTransportError().empty()) return Unreachable();
    printf("  %-44s result %d, error %d\n", "1016 add NDIS adapter (kind 1)", added.result, added.error);
    if (added.result < 1) {
        printf("trace ring: %s", DrainTrace().c_str());
        return 1;
    }
    auto slot = static_cast<std::uint64_t>(added.result);
    Show("1005 set address", wsock32::SockIo(1005, slot, wsock32::inet_addr(address), wsock32::inet_addr(mask), 0, 1500));
    std::uint8_t mac[6] = {};
    Show("1008 adapter MAC", wsock32::SockIo(1008, slot, Addr(mac)));
    printf("  %-44s ", "  MAC");
    PrintMac(mac);
    printf("\n");
    // TRACE_ARP | TRACE_IP | TRACE_TCP
    Show("2000 set TRACE to 0x002A", wsock32::SockIo(2000, 0x002A));
    printf("trace ring: %s", DrainTrace().c_str());
    return 0;
}

// A socket whose receives wait at most 10 s; INVALID_SOCKET (said why) if none.
wsock32::SOCKET TimedSocket(int type, int protocol) {
    namespace ws = wsock32;
    ws::SOCKET s = ws::socket(ws::AF_INET, type, protocol);
    if (s == ws::INVALID_SOCKET) {
        if (!ws::LastTransportError().empty())
            Unreachable();
        else
            printf("  socket failed, error %d\n", ws::WSAGetLastError());
        return s;
    }
    std::int32_t ms = 10000;
    ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    return s;
}

wsock32::sockaddr_in Peer(const char* address, const char* port) {
    wsock32::sockaddr_in to{};
    to.sin_family = wsock32::AF_INET;
    to.sin_port = (wsock32::htons)(static_cast<std::uint16_t>(std::atoi(port)));
    to.sin_addr.s_addr = wsock32::inet_addr(address);
    return to;
}

// One TCP exchange through the stack; every wait in it is bounded (the
// connect by the stack's connect time-out, the reads by SO_RCVTIMEO).
int TcpExchange(const char* address, const char* port, const char* line) {
    wsock32::WSADATA data;
    wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data);
    namespace ws = wsock32;
    ws::SOCKET s = TimedSocket(ws::SOCK_STREAM, ws::IPPROTO_TCP);
    if (s == ws::INVALID_SOCKET) return 1;
    ws::sockaddr_in to = Peer(address, port);
    if (ws::connect(s, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) != 0) {
        printf("  connect to %s:%s failed, error %d\n", address, port, ws::WSAGetLastError());
        ws::closesocket(s);
        return 1;
    }
    ws::sockaddr_in me{};
    int len = sizeof me;
    ws::getsockname(s, reinterpret_cast<ws::sockaddr*>(&me), &len);
    printf("  connected from %s:%u to %s:%s\n", ws::inet_ntoa(me.sin_addr), (ws::ntohs)(me.sin_port), address, port);
    fflush(stdout);  // in order with what the peer prints meanwhile
    std::string out = std::string(line) + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        int n = ws::send(s, out.data() + done, static_cast<int>(out.size() - done), 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ws::shutdown(s, 1);
    printf("  sent:     %s\n", line);
    fflush(stdout);
    std::string answer;
    char buf[512];
    for (int i = 0; i < 1000 && answer.size() < 65536; ++i) {
        int n = ws::recv(s, buf, sizeof buf, 0);
        if (n < 0) printf("  receive failed, error %d\n", ws::WSAGetLastError());
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    printf("  received: %s\n", answer.c_str());
    ws::closesocket(s);
    return answer.empty() ? 1 : 0;
}

// One datagram out and its answer back; the wait is bounded by SO_RCVTIMEO.
int UdpExchange(const char* address, const char* port, const char* line) {
    wsock32::WSADATA data;
    wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data);
    namespace ws = wsock32;
    ws::SOCKET s = TimedSocket(ws::SOCK_DGRAM, ws::IPPROTO_UDP);
    if (s == ws::INVALID_SOCKET) return 1;
    ws::sockaddr_in to = Peer(address, port);
    const int length = static_cast<int>(std::strlen(line));
    if (ws::sendto(s, line, length, 0, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) != length) {
        printf("  sendto %s:%s failed, error %d\n", address, port, ws::WSAGetLastError());
        ws::closesocket(s);
        return 1;
    }
    ws::sockaddr_in me{};
    int len = sizeof me;
    ws::getsockname(s, reinterpret_cast<ws::sockaddr*>(&me), &len);
    printf("  sent from %s:%u to %s:%s: %s\n", ws::inet_ntoa(me.sin_addr), (ws::ntohs)(me.sin_port), address, port,
           line);
    fflush(stdout);
    char buf[1500];
    ws::sockaddr_in from{};
    int from_len = sizeof from;
    int n = ws::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<ws::sockaddr*>(&from), &from_len);
    ws::closesocket(s);
    if (n < 0) {
        printf("  no answer, error %d\n", ws::WSAGetLastError());
        return 1;
    }
    std::string answer(buf, static_cast<std::size_t>(n));
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    printf("  received from %s:%u: %s\n", ws::inet_ntoa(from.sin_addr), (ws::ntohs)(from.sin_port), answer.c_str());
    return answer.empty() ? 1 : 0;
}

// Request 1018 over the slots until one holds the adapter NAME; 0 if none.
std::uint64_t SlotOf(const char* name) {
    for (std::uint64_t slot = 1; slot < 64; ++slot) {
        std::int32_t kind = 0;
        std::uint8_t text[256] = {};
        if (wsock32::SockIo(1018, slot, Addr(&kind), Addr(text)).result != 0) continue;
        if (std::string(reinterpret_cast<char*>(text + 1), text[0]) == name) return slot;
    }
    return 0;
}

// Request 1046 turns autoconfiguration on: the stack forms its link-local
// address, solicits a router and forms PREFIX + the EUI-64 identifier of its
// MAC (U/L bit inverted) from the advertisement.
int Autoconf(const char* name, const char* prefix) {
    const std::uint64_t slot = SlotOf(name);
    if (slot == 0) {
        if (!wsock32::LastTransportError().empty()) return Unreachable();
        printf("  no adapter %s\n", name);
        return 1;
    }
    std::uint8_t mac[6] = {};
    if (wsock32::SockIo(1008, slot, Addr(mac)).result != 0) return 1;
    Show("1046 IPv6 autoconfiguration on", wsock32::SockIo(1046, slot, 1));
    printf("  the router's prefix %s::/64 forms %s:%02x%02x:%02xff:fe%02x:%02x%02x\n", prefix, prefix, mac[0] ^ 0x02,
           mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--tap") == 0) return AddTap(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "--tcp") == 0) return TcpExchange(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "--udp") == 0) return UdpExchange(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--autoconf") == 0) return Autoconf(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--trace") == 0) {
        std::string trace = DrainTrace();
        if (trace.empty() && !wsock32::LastTransportError().empty()) return Unreachable();
        printf("%s", trace.c_str());
        return 0;
    }
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    signal(SIGINT, OnInt);

    std::string trace = DrainTrace();
    if (trace.empty() && !wsock32::LastTransportError().empty()) {
        fprintf(stderr, "zelk_demo: %s\n", wsock32::LastTransportError().c_str());
        return 1;
    }
    printf("trace ring: %s", trace.c_str());

    printf("requests:\n");
    Show("1015 open handles", wsock32::SockIo(1015));
    Show("2000 set TRACE to 0x0208", wsock32::SockIo(2000, 0x0208));
    Show("2001 TRACE", wsock32::SockIo(2001));
    char text[256] = "\x0dhello, stack!";
    Show("1014 put shared text \"hello, stack!\"", wsock32::SockIo(1014, Addr(text)));
    char back[256] = {};
    Show("1013 get shared text", wsock32::SockIo(1013, Addr(back)));
    printf("  %-44s \"%.*s\"\n", "  shared text read back", back[0], back + 1);
    Show("1020 increment shared counter", wsock32::SockIo(1020));
    Show("1004 next automatic port", wsock32::SockIo(1004));
    std::uint32_t m[4] = {};
    Show("1034 notification, 200 ms time-out", wsock32::SockIo(1034, Addr(&m[0]), Addr(&m[1]),
                                                               Addr(&m[2]), Addr(&m[3]), 200));
    Show("1011 slot 0 (no such slot)", wsock32::SockIo(1011, 0, Addr(&m[0])));
    Show("1011 slot 1 into an unmapped address", wsock32::SockIo(1011, 1, 8));
    Show("0 unserved number", wsock32::SockIo(0));

    printf("following the trace for %d s (Ctrl-C ends it):\n", seconds);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int tick = 0;
    while (!stop && std::chrono::steady_clock::now() < end) {
        std::string line = "demo tick " + std::to_string(++tick) + "\r\n";
        wsock32::SockIo(2003, Addr(line.data()), line.size());
        std::string t = DrainTrace();
        if (!t.empty()) printf("  trace: %s", t.c_str());
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
