/*
 * Encodes a BOOTP request of fixed size and decodes a reply into a Config. The reply's fixed part
 * is checked first, then the vendor options are walked one by one, each length being tested
 * against the message before its data is read. Addresses are copied bytewise and stay in network
 * byte order, while the xid is written and read with its high byte first.
 */
#include "winsock/bootpwire.h"

#include <cstring>

namespace wsock32::bootp {
namespace {

constexpr std::size_t kVendor = 236;  // after op .. file
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};

std::uint32_t Raw32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);  // kept in network byte order
    return v;
}

}  // namespace

std::vector<std::uint8_t> BuildRequest(std::uint32_t xid, std::uint32_t client_address) {
    std::vector<std::uint8_t> m(kMessageSize, 0);
    m[0] = 1;  // BOOTREQUEST
    m[1] = 1;  // Ethernet-style hardware type; the link has no address of its own
    m[2] = 6;
    for (int i = 0; i < 4; ++i) m[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
    m[10] = 0x80;  // answer by broadcast: the link may have no address yet
    std::memcpy(&m[12], &client_address, 4);
    std::memcpy(&m[kVendor], kCookie, 4);
    // Ends the options right after the cookie; the rest of the 300 bytes stays zero.
    m[kVendor + 4] = 255;
    return m;
}

bool ParseReply(std::span<const std::uint8_t> m, std::uint32_t xid, Config* config) {
    // With 236 bytes present, all the fixed offsets read below are in range.
    if (m.size() < kVendor || m[0] != 2) return false;
    const std::uint32_t got = static_cast<std::uint32_t>(m[4]) << 24 | static_cast<std::uint32_t>(m[5]) << 16 |
                              static_cast<std::uint32_t>(m[6]) << 8 | m[7];
    if (got != xid) return false;
    *config = {};
    config->your_address = Raw32(&m[16]);
    // A reply without the cookie is still accepted, but yields only the address.
    if (m.size() < kVendor + 4 || std::memcmp(&m[kVendor], kCookie, 4) != 0) return true;
    for (std::size_t at = kVendor + 4; at < m.size();) {
        const std::uint8_t code = m[at];
        if (code == 255) break;
        // Code 0 is padding and has no length byte, so it advances by one.
        if (code == 0) {
            ++at;
            continue;
        }
        if (at + 1 >= m.size()) return false;
        const std::size_t len = m[at + 1];
        const std::size_t data = at + 2;
        if (data + len > m.size()) return false;
        if (code == 1 && len == 4) config->netmask = Raw32(&m[data]);
        if (code == 3 && len >= 4) config->router = Raw32(&m[data]);
        // Takes whole addresses only: a length of 10 gives two and ignores the last two bytes.
        if (code == 6)
            for (std::size_t k = 0; k + 4 <= len; k += 4) config->dns.push_back(Raw32(&m[data + k]));
        if (code == 15) config->domain.assign(reinterpret_cast<const char*>(&m[data]), len);
        at = data + len;
    }
    return true;
}

}  // namespace wsock32::bootp
