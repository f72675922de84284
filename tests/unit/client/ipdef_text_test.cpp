// Address text against glibc's inet_pton and inet_ntop, and the checksum
// against a plain sum.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/common/ipdef.h"

namespace {

std::string S(const ShortString& s) { return s.str(); }

using ipdef::IPV6_ADDR;

std::uint32_t pton4(const char* text) {
    std::uint32_t a = 0;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

IPV6_ADDR pton6(const char* text) {
    IPV6_ADDR a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

std::string ntop6(const IPV6_ADDR& a) {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
}

std::string hex6(const IPV6_ADDR& a) {  // for failure messages
    std::string s;
    for (std::uint8_t b : a) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
}

// The plain sum of RFC 1071: 16-bit words in memory order, the carries
// folded back after every addition, an odd last byte padded with zero.
std::uint16_t PlainChecksum(std::uint16_t seed, const std::vector<std::uint8_t>& data) {
    std::uint32_t sum = seed;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        std::uint8_t pair[2] = {data[i], i + 1 < data.size() ? data[i + 1] : std::uint8_t{0}};
        std::uint16_t w;
        std::memcpy(&w, pair, 2);
        sum += w;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

std::string InMemory(std::uint16_t v) {
    std::uint8_t b[2];
    std::memcpy(b, &v, 2);
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", b[0], b[1]);
    return text;
}

TEST(ClientChecksum, KnownValuesAndAPlainSum) {
    const std::uint8_t header[] = {0x45, 0x00, 0x00, 0x1C};
    EXPECT_EQ(InMemory(ipdef::CALC_CHECKSUM(0, header, 4)), "BA E3");
    EXPECT_EQ(InMemory(ipdef::CALC_CHECKSUM(0, header, 3)), "BA FF");
    EXPECT_EQ(ipdef::CALC_CHECKSUM(0, header, 0), 0xFFFF);

    std::mt19937 rng(1071);
    for (int round = 0; round < 400; ++round) {
        std::vector<std::uint8_t> data(rng() % 1600);
        // Every fourth buffer is all 0xFF, the most carries there are.
        for (auto& b : data) b = round % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
        const std::uint16_t seed = round % 3 == 0 ? 0 : static_cast<std::uint16_t>(rng());
        ASSERT_EQ(ipdef::CALC_CHECKSUM(seed, data), PlainChecksum(seed, data))
            << "length " << data.size() << " seed " << seed;
    }
    // A buffer holding its own checksum sums to zero.
    std::vector<std::uint8_t> packet = {0x45, 0, 0, 0x54, 0x12, 0x34, 0x40, 0, 0x40, 0x01, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    const std::uint16_t c = ipdef::CALC_CHECKSUM(0, packet);
    std::memcpy(&packet[10], &c, 2);
    EXPECT_EQ(ipdef::CALC_CHECKSUM(0, packet), 0);
}

TEST(ClientAddressText, Ipv4AgainstGlibc) {
    struct Case {
        const char* text;
        const char* as;  // what glibc reads for the same address
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3"},  {"10.1", "10.1.0.0"},       {"300.1.1.1", "44.1.1.1"},
        {"192.0.2.1x", "192.0.2.1"}, {"1.2.3.4.5", "1.2.3.4"}, {"x1.2.3.4", "0.0.0.0"},
        {"", "0.0.0.0"},           {"1..2", "1.0.2.0"},        {"65537.2.3.4", "1.2.3.4"},  // 16-bit parts
        {"255.255.255.255", "255.255.255.255"},
    };
    for (const Case& c : cases) EXPECT_EQ(ipdef::STR_IP(c.text), pton4(c.as)) << c.text;

    EXPECT_EQ(S(ipdef::IP_STR1(pton4("10.0.0.1"))), "10.0.0.1       ");
    EXPECT_EQ(S(ipdef::IP_STR1(pton4("203.0.113.255"))), "203.0.113.255  ");

    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t a = static_cast<std::uint32_t>(rng());
        char text[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &a, text, sizeof text), nullptr);
        ASSERT_EQ(S(ipdef::IP_STR(a)), text);
        ASSERT_EQ(ipdef::STR_IP(text), a) << text;
    }
}

TEST(ClientAddressText, Ipv6TextForms) {
    struct Case {
        const char *address, *text;
    };
    const Case cases[] = {
        {"fe80::211:22ff:fe33:4455", "FE80::211:22FF:FE33:4455"},
        {"::", "::"},
        {"::1", "::1"},
        {"::ffff:1.2.3.4", "::FFFF:1.2.3.4"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"::ffff:0.0.0.1", "0:0:0:0:0:FFFF::1"},  // no dotted form for 1, and the later run wins
        {"2001:db8:0:0:1:0:0:1", "2001:DB8:0:0:1:0:0:1"},  // runs of two are written out
        {"1:0:0:0:2:0:0:3", "1:0:0:0:2::3"},               // a later run replaces the first
        {"1:0:0:0:2:0:3:0", "1:0:0:0:2::3:0"},             // a single after a single does not
        {"2001:db8::", "2001:DB8::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    };
    for (const Case& c : cases) EXPECT_EQ(S(ipdef::IP_STR_V6(pton6(c.address))), c.text) << c.address;

    EXPECT_EQ(S(ipdef::IP_STR_V6_COMPAT(pton6("::ffff:10.0.0.1"))), "10.0.0.1");
    EXPECT_EQ(S(ipdef::IP_STR_V6_COMPAT(pton6("::10.0.0.1"))), "::10.0.0.1");
    EXPECT_TRUE(ipdef::IS_MAPPED_V4(pton6("::ffff:10.0.0.1")));
    EXPECT_FALSE(ipdef::IS_MAPPED_V4(pton6("1::ffff:10.0.0.1")));
    EXPECT_FALSE(ipdef::IS_MAPPED_V4(pton6("::fffe:10.0.0.1")));
}

TEST(ClientAddressText, Ipv6ReadLikeGlibc) {
    const char* valid[] = {
        "::1", "::", "::ffff:10.0.0.1", "1::2", "2001:db8::1", "fe80::211:22ff:fe33:4455",
        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8", "::1.2.3.4",
        "64:ff9b::192.0.2.1", "2001:DB8::A", "0001:0002:0003:0004:0005:0006:0007:0008",
        "1:2:3:4:5:6:192.0.2.33", "::ffff:1.2.3.4", "ffff::", "fe80::1:2",
        "2001:db8:1::2", "1:2:3::7:8", "::ffff:255.255.255.255",
    };
    for (const char* text : valid)
        EXPECT_EQ(hex6(ipdef::STR_IP_V6(text)), hex6(pton6(text))) << text;

    // Texts glibc refuses are read as far as they go.
    struct Bad {
        const char *text, *as;
    };
    const Bad bad[] = {
        {"", "::"},
        {"zz", "::"},
        {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8"},   // a ninth group is not read
        {"12345::1", "2345::1"},                   // a group keeps its low 16 bits
        {"1::2::3", "1::2"},                       // a second "::" ends it
        {":::", "::"},
        {"1.2.3.4.5", "::1.2.3.4"},                // dotted tail, four parts
        {"gggg::1", "::"},
        {"1:2:3:4:5:6::7:8", "1:2:3:4:5:6:7:8"},   // groups stop when eight were read
        {"::ffff:300.1.1.1", "::ffff:44.1.1.1"},
    };
    for (const Bad& b : bad) {
        IPV6_ADDR refused{};
        EXPECT_NE(inet_pton(AF_INET6, b.text, refused.data()), 1) << b.text << " is not a bad text";
        EXPECT_EQ(hex6(ipdef::STR_IP_V6(b.text)), hex6(pton6(b.as))) << b.text;
    }

    EXPECT_EQ(hex6(ipdef::STR_IP_V6_COMPAT("")), hex6(pton6("::")));
    EXPECT_EQ(hex6(ipdef::STR_IP_V6_COMPAT("10.0.0.1")), hex6(pton6("::ffff:10.0.0.1")));
    EXPECT_EQ(hex6(ipdef::STR_IP_V6_COMPAT("2001:db8::7")), hex6(pton6("2001:db8::7")));
}

// Random addresses, dense in zero groups and in the IPv4 forms: our text is
// read back by glibc, glibc's text by us, and each form by the other side.
TEST(ClientAddressText, Ipv6RoundTripsAgainstGlibc) {
    std::mt19937 rng(6);
    for (int i = 0; i < 4000; ++i) {
        IPV6_ADDR a{};
        for (int g = 0; g < 8; ++g) {
            const std::uint32_t pick = rng() % 4;
            const std::uint16_t v = pick < 2 ? 0 : pick == 2 ? 1 : static_cast<std::uint16_t>(rng());
            a[2 * g] = static_cast<std::uint8_t>(v >> 8);
            a[2 * g + 1] = static_cast<std::uint8_t>(v);
        }
        if (i % 5 == 0) {  // IPv4-mapped or -compatible
            std::fill(a.begin(), a.begin() + 10, 0);
            a[10] = a[11] = (i % 10 == 0) ? 0xFF : 0;
        }
        const ShortString ours = ipdef::IP_STR_V6(a);
        IPV6_ADDR back{};
        ASSERT_EQ(inet_pton(AF_INET6, ours.str().c_str(), back.data()), 1) << ours.str();
        ASSERT_EQ(hex6(back), hex6(a)) << ours.str();
        ASSERT_LE(ours.size(), 40u);
        ASSERT_EQ(hex6(ipdef::STR_IP_V6(ours)), hex6(a)) << ours.str();
        const std::string theirs = ntop6(a);
        ASSERT_EQ(hex6(ipdef::STR_IP_V6(ShortString(theirs))), hex6(a)) << theirs;
        ASSERT_TRUE(ipdef::EQUAL_V6(ipdef::STR_IP_V6(ours), a));
    }
}

// Junk of address characters: never read beyond the text, and where glibc
// takes a text, the same address.
TEST(ClientAddressText, Ipv6JunkText) {
    static constexpr char kAlphabet[] = "0123456789abcdefABCDEF::::..xg ";
    std::mt19937 rng(255);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text(rng() % 48, ' ');
        for (char& c : text) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
        const IPV6_ADDR ours = ipdef::STR_IP_V6(ShortString(text));
        IPV6_ADDR theirs{};
        if (inet_pton(AF_INET6, text.c_str(), theirs.data()) == 1) {
            ++accepted;
            ASSERT_EQ(hex6(ours), hex6(theirs)) << text;
        }
    }
    const std::string full(255, ':');
    EXPECT_EQ(hex6(ipdef::STR_IP_V6(ShortString(full))), hex6(IPV6_ADDR{}));
    EXPECT_EQ(hex6(ipdef::STR_IP_V6(ShortString(std::string(255, '1')))), hex6(pton6("1111::")));
    EXPECT_GT(accepted, 0) << "glibc took none of the texts: the comparison ran on nothing";
}

TEST(ClientAddressText, ByteComparison) {
    const std::uint8_t a[] = {1, 2, 3, 4};
    const std::uint8_t b[] = {1, 2, 3, 5};
    EXPECT_TRUE(ipdef::BCMP(0, a, b));
    EXPECT_TRUE(ipdef::BCMP(3, a, b));
    EXPECT_FALSE(ipdef::BCMP(4, a, b));
    EXPECT_FALSE(ipdef::BCMP(5, a, a));  // beyond the spans: not equal, not read
}

}  // namespace
