// IPv6 header compression for TCP and UDP flows in the manner of RFC 2507,
// with the PPP protocol numbers of RFC 2509. The link keeps a state, but no
// negotiation turns it on and no frame is compressed with it; there is no
// decompressor.
#pragma once

#include <cstdint>

namespace ipv6hc {

constexpr int CONTEXTS = 16;

// Results and the PPP protocol each would go out as.
constexpr int IPHC_NONE = 0;
constexpr int IPHC_FULL_HEADER = 1;     // 0x0061
constexpr int IPHC_COMPRESSED_TCP = 2;  // 0x0063
constexpr int IPHC_COMPRESSED_TCP_NODELTA = 3;  // 0x2063
constexpr int IPHC_COMPRESSED_UDP = 4;  // 0x0065
std::uint16_t IPHC_PROTOCOL(int result);

struct IPHC_CONTEXT {
    IPHC_CONTEXT* next = nullptr;
    std::uint8_t saved[100] = {};   // IPv6 header, then the TCP or UDP header
    std::uint8_t transport = 40;    // where the transport header begins
    std::uint8_t header_length = 0;
    std::uint8_t id = 0;
    std::uint16_t generation = 0;   // 0: never used
};

class IPHC_STATE {
public:
    IPHC_STATE();
    void RESET();
    // data/length: an IPv6 datagram. For results 1 to 4, data and length
    // move past its headers and prefix/prefix_length is what goes in front.
    int IPHC_COMPRESS(const std::uint8_t*& data, std::int32_t& length, std::int32_t& prefix_length,
                      const std::uint8_t*& prefix);

    IPHC_CONTEXT* head = nullptr;
    IPHC_CONTEXT transmit[CONTEXTS];
    IPHC_CONTEXT receive[CONTEXTS];
    std::uint8_t output[104] = {};
    std::uint8_t toss = 1;
};

}  // namespace ipv6hc
