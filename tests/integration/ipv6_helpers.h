// IPv6 addresses as text and bytes, and ICMPv6 echo messages, for the tests
// against Linux. Uses the C library's network headers: include it after the
// client library's.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenlo_test {

inline std::array<std::uint8_t, 16> A6(const std::string& text) {
    std::array<std::uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
    return a;
}

inline std::string Text6(const std::array<std::uint8_t, 16>& a) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

// An ICMPv6 echo message (128 request, 129 reply) with its checksum over the
// pseudo header of source and destination.
inline std::vector<std::uint8_t> Echo6(std::uint8_t type, const std::string& source, const std::string& destination,
                                       std::uint16_t ident, std::uint16_t seq, const std::vector<std::uint8_t>& data) {
    const std::uint8_t head[8] = {type, 0, 0, 0, static_cast<std::uint8_t>(ident >> 8), static_cast<std::uint8_t>(ident),
                                  static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    std::vector<std::uint8_t> m(std::begin(head), std::end(head));
    m.resize(8 + data.size());
    std::copy(data.begin(), data.end(), m.begin() + 8);
    std::uint32_t sum = 0;
    auto add = [&sum](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    };
    auto s = A6(source), d = A6(destination);
    add(s.data(), 16);
    add(d.data(), 16);
    const std::uint8_t tail[8] = {0, 0, static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size()),
                                  0, 0, 0, 58};
    add(tail, 8);
    add(m.data(), m.size());
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto c = static_cast<std::uint16_t>(~sum);
    m[2] = static_cast<std::uint8_t>(c >> 8);
    m[3] = static_cast<std::uint8_t>(c);
    return m;
}

}  // namespace quenlo_test
