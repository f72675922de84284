// The IPv6 header compressor: which datagrams it takes, full headers first,
// compressed headers for a known flow.
#include <gtest/gtest.h>

#include <vector>

#include "dialer/link/ipv6hc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace ipv6hc;

// The addresses and the destination port are fixed, so next_header and port alone tell one flow
// from another; seq matters for TCP only.
Bytes Datagram(std::uint8_t next_header, std::uint8_t port, std::uint32_t seq, std::size_t data) {
    const std::size_t transport = next_header == 6 ? 20 : 8;
    Bytes b(40 + transport + data, 0);
    b[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header: TCP with 10 bytes of data gives 20 + 10 = 30.
    b[4] = static_cast<std::uint8_t>((transport + data) >> 8);
    b[5] = static_cast<std::uint8_t>(transport + data);
    b[6] = next_header;
    b[7] = 64;
    b[8] = 0x20, b[9] = 0x01, b[10] = 0x0D, b[11] = 0xB8, b[23] = 1;
    b[24] = 0x20, b[25] = 0x01, b[26] = 0x0D, b[27] = 0xB8, b[39] = 2;
    b[40 + 1] = port;
    b[40 + 3] = 80;
    if (next_header == 6) {
        b[40 + 4] = static_cast<std::uint8_t>(seq >> 24);
        b[40 + 5] = static_cast<std::uint8_t>(seq >> 16);
        b[40 + 6] = static_cast<std::uint8_t>(seq >> 8);
        b[40 + 7] = static_cast<std::uint8_t>(seq);
        // 0x50 is a header of five 32-bit words, the 20 bytes reserved above, and 0x10 is the ACK
        // flag.
        b[40 + 12] = 0x50;
        b[40 + 13] = 0x10;
    }
    return b;
}

// IPHC_COMPRESS moves data and rest past the headers it replaced, so rest ends as the count of
// bytes to send after prefix. With no prefix, n stays 0 and prefix becomes empty.
int Compress(IPHC_STATE& s, const Bytes& d, Bytes& prefix, std::int32_t& rest) {
    const std::uint8_t* data = d.data();
    rest = static_cast<std::int32_t>(d.size());
    std::int32_t n = 0;
    const std::uint8_t* p = nullptr;
    const int r = s.IPHC_COMPRESS(data, rest, n, p);
    prefix.assign(p, p + n);
    return r;
}

TEST(Ipv6HeaderCompression, FlowsAndResults) {
    IPHC_STATE s;
    Bytes prefix;
    std::int32_t rest = 0;
    // Next header 58 is ICMPv6, neither TCP nor UDP; the 30 bytes after it are shorter than an
    // IPv6 header.
    EXPECT_EQ(Compress(s, Datagram(58, 1, 0, 8), prefix, rest), IPHC_NONE);
    EXPECT_EQ(Compress(s, Bytes(30, 0x60), prefix, rest), IPHC_NONE);

    EXPECT_EQ(Compress(s, Datagram(6, 1, 100, 10), prefix, rest), IPHC_FULL_HEADER);
    // The 40 + 20 header bytes go out whole, with the context and generation in place of the IPv6
    // length.
    EXPECT_EQ(prefix.size(), 60u);
    EXPECT_EQ(prefix[4], 15) << "a new flow takes the last context";
    EXPECT_EQ(prefix[5], 1) << "generation 1";
    EXPECT_EQ(rest, 10);
    EXPECT_EQ(Compress(s, Datagram(6, 1, 110, 10), prefix, rest), IPHC_COMPRESSED_TCP);
    // Context 15, the flag for a changed sequence number, the TCP checksum (zero in this
    // datagram), then the difference 110 - 100 = 10.
    EXPECT_EQ(prefix, (Bytes{15, 0x08, 0, 0, 10}));
    EXPECT_EQ(IPHC_PROTOCOL(IPHC_COMPRESSED_TCP), 0x0063);

    EXPECT_EQ(Compress(s, Datagram(17, 2, 0, 5), prefix, rest), IPHC_FULL_HEADER);
    EXPECT_EQ(Compress(s, Datagram(17, 2, 0, 5), prefix, rest), IPHC_COMPRESSED_UDP);
    EXPECT_EQ(prefix.size(), 4u);
    EXPECT_EQ(prefix[1], 2) << "the generation grows";
}

}  // namespace
