// The stack's side of the TCP benchmarks: a client socket through the client
// library.
#pragma once

#include <cstdint>
#include <cstdio>

#include "winsock/winsock.h"

namespace bench {

// A connected TCP socket to address:port, INVALID_SOCKET (with a message) when not.
inline wsock32::SOCKET Connect(const char* address, int port) {
    namespace ws = wsock32;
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

}  // namespace bench
