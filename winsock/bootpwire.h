// BOOTP messages: the request the client library sends for a link, and the
// configuration read from a reply within its bounds (with the vendor
// options of the magic cookie 99.130.83.99).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wsock32::bootp {

inline constexpr std::size_t kMessageSize = 300;

// addresses are in network byte order, as the stack's
std::vector<std::uint8_t> BuildRequest(std::uint32_t xid, std::uint32_t client_address);

struct Config {
    std::uint32_t your_address = 0;
    std::uint32_t netmask = 0;   // 0: not given
    std::uint32_t router = 0;    // 0: not given
    std::vector<std::uint32_t> dns;
    std::string domain;
};
// False for anything but a BOOTREPLY of this xid, cut short or malformed.
bool ParseReply(std::span<const std::uint8_t> message, std::uint32_t xid, Config* config);

}  // namespace wsock32::bootp
