// A program written against the client library: one UDP datagram sent
// through the stack to an echo service, and its answer read back.
//
//   build/default/examples/udp_echo ADDRESS PORT [TEXT]
//
// It reaches the zelk_nt daemon under $QUENLO_ROOT (default /run/quenlo); the
// stack needs an interface on ADDRESS's network (tools/run-demo shows how).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winsock/winsock.h"

namespace ws = wsock32;

namespace {

int Fail(const char* call) {
    // A daemon that cannot be reached says why; the stack's own errors are
    // Winsock error numbers.
    const std::string why = ws::LastTransportError();
    std::fprintf(stderr, "udp_echo: %s failed, error %d%s%s\n", call, ws::WSAGetLastError(), why.empty() ? "" : ": ",
                 why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: udp_echo ADDRESS PORT [TEXT]\n");
        return 2;
    }
    const char* text = argc > 3 ? argv[3] : "hello through the stack";
    ws::sockaddr_in to{};
    to.sin_family = ws::AF_INET;
    to.sin_port = ws::htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    to.sin_addr.s_addr = ws::inet_addr(argv[1]);
    if (to.sin_addr.s_addr == ws::INADDR_NONE) {
        std::fprintf(stderr, "udp_echo: %s is not a dotted IPv4 address\n", argv[1]);
        return 2;
    }

    // Winsock 1.1 is negotiated first; without it the socket calls answer
    // WSANOTINITIALISED.
    ws::WSADATA data{};
    if (const int e = ws::WSAStartup(ws::MAKEWORD(1, 1), &data); e != 0) {
        ws::WSASetLastError(e);
        return Fail("WSAStartup");
    }
    ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, ws::IPPROTO_UDP);
    if (s == ws::INVALID_SOCKET) return Fail("socket");
    // A receive waits at most 5 s.
    const std::int32_t ms = 5000;
    ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);

    const int n = static_cast<int>(std::strlen(text));
    if (ws::sendto(s, text, n, 0, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) != n) return Fail("sendto");
    // The stack gave the socket an address and port when it sent.
    ws::sockaddr_in me{};
    int len = sizeof me;
    if (ws::getsockname(s, reinterpret_cast<ws::sockaddr*>(&me), &len) == ws::SOCKET_ERROR) return Fail("getsockname");
    std::printf("sent from port %u\n", ws::ntohs(me.sin_port));
    char buf[512];
    ws::sockaddr_in from{};
    int from_len = sizeof from;
    const int got = ws::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<ws::sockaddr*>(&from), &from_len);
    if (got == ws::SOCKET_ERROR) return Fail("recvfrom");
    std::printf("received \"%.*s\" from %s:%u\n", got, buf, ws::inet_ntoa(from.sin_addr), ws::ntohs(from.sin_port));
    ws::closesocket(s);
    ws::WSACleanup();
    return 0;
}
