// Small helpers for code that calls the client library's Winsock functions.
#pragma once

#include <cstdint>
#include <cstring>

#include "winsock/winsock.h"

namespace quenlo_test {

// An IPv4 socket address from dotted text and a port in host order.
inline wsock32::sockaddr_in In(const char* address, std::uint16_t port) {
    wsock32::sockaddr_in a{};
    a.sin_family = wsock32::AF_INET;
    a.sin_port = wsock32::htons(port);
    a.sin_addr.s_addr = wsock32::inet_addr(address);
    return a;
}

inline wsock32::sockaddr* Sa(wsock32::sockaddr_in& a) { return reinterpret_cast<wsock32::sockaddr*>(&a); }

// An IPv6 socket address from its 16 bytes and a port in host order.
inline wsock32::sockaddr_in6 In6(const std::uint8_t address[16], std::uint16_t port) {
    wsock32::sockaddr_in6 a{};
    a.sin6_family = wsock32::AF_INET6;
    a.sin6_port = (wsock32::htons)(port);
    std::memcpy(a.sin6_addr.s6_addr, address, 16);
    return a;
}

inline wsock32::sockaddr* Sa(wsock32::sockaddr_in6& a) { return reinterpret_cast<wsock32::sockaddr*>(&a); }

}  // namespace quenlo_test
