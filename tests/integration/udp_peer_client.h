// The stack's client side of the UDP peer tests: Winsock calls behind plain
// types, kept apart because the client library's header and the system's
// socket headers name the same things.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace udp_client {

using Bytes = std::vector<std::uint8_t>;

struct From {
    std::string address;
    std::uint8_t port[2] = {};  // as it lies in the socket address
};

// A non-blocking socket of the type (2 datagram, 3 raw); 0 when refused.
std::uint32_t Open(int type, int protocol);
// 0, or the Winsock error.
int Bind(std::uint32_t s, const char* address, std::uint16_t port);
// The bytes sent, or -(the Winsock error).
int SendTo(std::uint32_t s, const Bytes& data, const char* address, std::uint16_t port);
// One datagram, waiting up to `limit`; false when none came.
bool Receive(std::uint32_t s, Bytes& data, From* from, std::chrono::milliseconds limit);
void Close(std::uint32_t s);
int LastError();

}  // namespace udp_client
