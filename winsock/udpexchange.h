// One datagram out over the stack and the wait for the answer, for the
// library's own look-ups (DNS, BOOTP).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "winsock/blocking.h"

namespace wsock32::udp {

struct Exchange {
    std::vector<std::uint8_t> to;             // the stack's socket address (16 or 24 bytes)
    std::vector<std::uint8_t> message;
    std::uint16_t local_port = 0;             // 0: any
    bool broadcast = false;
    int wait_ms = 2000;
    // Takes a datagram and its sender's socket address; true ends the wait.
    std::function<bool(std::span<const std::uint8_t>, std::span<const std::uint8_t>)> accept;
};

enum class Outcome { kAnswered, kTimedOut, kFailed, kCancelled };
// With the thread's blocking hook between waits of `call`.
Outcome Run(const Exchange& exchange, blocking::Call& call);

// The socket address of an IPv4 (network order) or IPv6 address and port.
std::vector<std::uint8_t> Address4(std::uint32_t address, std::uint16_t port);
std::vector<std::uint8_t> Address6(const std::uint8_t address[16], std::uint16_t port);
// The same host in both socket addresses (family and address; ports aside).
bool SameHost(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace wsock32::udp
