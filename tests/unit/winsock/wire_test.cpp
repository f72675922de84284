// The resolver's DNS messages and the BOOTP messages, without a network.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "winsock/bootpwire.h"
#include "winsock/dnswire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dns = wsock32::dns;
namespace bootp = wsock32::bootp;

// A reply to BuildQuery(id, "www.example.test", type) with the given answers
// appended (each a full resource record).
Bytes Reply(std::uint16_t id, std::uint16_t type, std::uint8_t rcode, std::uint16_t count, const Bytes& answers) {
    // The query already holds the header, the question and the id, so only the bytes that make it
    // a reply change: 24 sets the response bit beside recursion desired, and 25 sets recursion
    // available with the rcode in the low four bits.
    Bytes m = dns::BuildQuery(id, "www.example.test", type);
    m[2] = 0x81;
    m[3] = static_cast<std::uint8_t>(0x80 | rcode);
    // Byte 7 is the low half of the answer count; byte 6 stays 0 from the query, so count has to
    // stay below 256. It is independent of what answers holds.
    m[7] = static_cast<std::uint8_t>(count);
    m.insert(m.end(), answers.begin(), answers.end());
    return m;
}
// A record owned by the question's name (a pointer to offset 12).
Bytes Record(std::uint16_t type, const Bytes& data) {
    // After the pointer come type, class 1 (IN), a TTL of 60 and the data length, all big-endian.
    // The length's high byte is fixed at 0, so data must be shorter than 256 bytes.
    Bytes r = {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60,
               0, static_cast<std::uint8_t>(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(DnsWire, QueryNamesAndLimits) {
    // The trailing dot must not add an empty label: the name is encoded as 3 www, 7 example, 4
    // test and one closing 0, then type 28 and class 1.
    Bytes q = dns::BuildQuery(0xBEEF, "www.example.test.", dns::kTypeAaaa);
    const Bytes want = {0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l',
                        'e', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1};
    EXPECT_EQ(q, want);
    // An empty label would encode as a 0 byte, which ends the name early. A label may have 63
    // bytes at most, because the two top bits of its length byte mark a compression pointer.
    EXPECT_TRUE(dns::BuildQuery(1, "a..b", 1).empty());
    EXPECT_TRUE(dns::BuildQuery(1, std::string(64, 'a') + ".test", 1).empty());
    EXPECT_FALSE(dns::BuildQuery(1, std::string(63, 'a') + ".test", 1).empty());
    EXPECT_TRUE(dns::BuildQuery(1, "", 1).empty());
    const std::uint8_t v4[4] = {192, 0, 2, 80};
    EXPECT_EQ(dns::ReverseName(v4), "80.2.0.192.in-addr.arpa");
    std::uint8_t v6[16];
    inet_pton(AF_INET6, "2001:db8::1", v6);
    // An IPv6 reverse name has one label for each of the 32 nibbles, lowest first, so the final
    // byte 01 becomes "1.0".
    EXPECT_EQ(dns::ReverseName(v6), "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

TEST(DnsWire, RepliesGoodBadAndHostile) {
    dns::Reply r;
    Bytes ok = Reply(7, dns::kTypeA, 0, 3,
                     [] {
                         Bytes a = Record(5, {3, 'w', 'w', 'w', 0xC0, 16});  // a CNAME first: skipped
                         Bytes b = Record(dns::kTypeA, {192, 0, 2, 80});
                         Bytes c = Record(dns::kTypeA, {192, 0, 2, 81, 0});  // wrong length: skipped
                         a.insert(a.end(), b.begin(), b.end());
                         a.insert(a.end(), c.begin(), c.end());
                         return a;
                     }());
    ASSERT_EQ(dns::ParseReply(ok, 7, dns::kTypeA, &r), dns::ParseResult::kOk);
    ASSERT_EQ(r.addresses.size(), 1u);
    EXPECT_EQ(r.addresses[0], (Bytes{192, 0, 2, 80}));
    EXPECT_EQ(r.canonical, "www.example.test");

    EXPECT_EQ(dns::ParseReply(ok, 8, dns::kTypeA, &r), dns::ParseResult::kNotOurs);
    EXPECT_EQ(dns::ParseReply(ok, 7, dns::kTypeAaaa, &r), dns::ParseResult::kNotOurs);
    Bytes query = dns::BuildQuery(7, "www.example.test", dns::kTypeA);
    EXPECT_EQ(dns::ParseReply(query, 7, dns::kTypeA, &r), dns::ParseResult::kNotOurs) << "a query is no reply";
    Bytes nx = Reply(9, dns::kTypeA, dns::kRcodeNameError, 0, {});
    // A name error is still a well-formed reply: the parse result covers the message, and the
    // server's verdict is in rcode.
    ASSERT_EQ(dns::ParseReply(nx, 9, dns::kTypeA, &r), dns::ParseResult::kOk);
    EXPECT_EQ(r.rcode, dns::kRcodeNameError);

    // Every cut of a good reply is malformed or incomplete, never read past.
    for (std::size_t n = 0; n < ok.size(); ++n) {
        Bytes cut(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(dns::ParseReply(cut, 7, dns::kTypeA, &r), dns::ParseResult::kOk) << n;
    }
    // A name pointing at itself ends as malformed.
    Bytes loop = Reply(3, dns::kTypePtr, 0, 1, Record(dns::kTypePtr, {0xC0, 0}));
    // The pointer's own offset is known only once the message is built: 34 bytes of header and
    // question plus 12 of record header give 46, so the data becomes C0 2E.
    const std::size_t data = loop.size() - 2;
    loop[data] = static_cast<std::uint8_t>(0xC0 | (data >> 8));
    loop[data + 1] = static_cast<std::uint8_t>(data);
    EXPECT_EQ(dns::ParseReply(loop, 3, dns::kTypePtr, &r), dns::ParseResult::kMalformed);
    // A PTR target through a pointer to the question.
    Bytes ptr = Reply(4, dns::kTypePtr, 0, 1, Record(dns::kTypePtr, {0xC0, 12}));
    ASSERT_EQ(dns::ParseReply(ptr, 4, dns::kTypePtr, &r), dns::ParseResult::kOk);
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0], "www.example.test");
}

TEST(BootpWire, RequestAndReplyOptions) {
    // inet_addr answers in network byte order, so the value's bytes in memory can be compared with
    // the message directly.
    const std::uint32_t client = inet_addr("192.0.2.2");
    Bytes q = bootp::BuildRequest(0x01020304, client);
    ASSERT_EQ(q.size(), bootp::kMessageSize);
    EXPECT_EQ(q[0], 1);
    // The transaction id goes out big-endian: 0x01020304 puts 1 in byte 4 and 4 in byte 7. Byte
    // 236 starts the four-byte option cookie.
    EXPECT_EQ(q[4], 1);
    EXPECT_EQ(q[7], 4);
    EXPECT_EQ(std::memcmp(&q[12], &client, 4), 0);
    EXPECT_EQ(q[236], 99);

    Bytes r = q;
    // Keeping the first 240 bytes preserves the id and the cookie while dropping whatever follows,
    // so the options below start right after the cookie.
    r.resize(240);
    r[0] = 2;
    const std::uint32_t yours = inet_addr("192.0.2.9");
    std::memcpy(&r[16], &yours, 4);
    // The leading 0 is a pad option, which has no length byte. Option 6 carries two addresses in
    // its 8 bytes, and 255 ends the list.
    const Bytes opts = {0, 1, 4, 255, 255, 255, 0, 3, 4, 192, 0, 2, 1, 6, 8, 192, 0, 2, 53, 192, 0, 2, 54,
                        15, 3, 'l', 'a', 'b', 255};
    r.insert(r.end(), opts.begin(), opts.end());
    bootp::Config c;
    ASSERT_TRUE(bootp::ParseReply(r, 0x01020304, &c));
    EXPECT_EQ(c.your_address, yours);
    EXPECT_EQ(c.netmask, inet_addr("255.255.255.0"));
    EXPECT_EQ(c.router, inet_addr("192.0.2.1"));
    ASSERT_EQ(c.dns.size(), 2u);
    EXPECT_EQ(c.dns[1], inet_addr("192.0.2.54"));
    EXPECT_EQ(c.domain, "lab");
    EXPECT_FALSE(bootp::ParseReply(r, 0x01020305, &c));
    EXPECT_FALSE(bootp::ParseReply(q, 0x01020304, &c)) << "a request is no reply";
    // The reply has 240 + 29 = 269 bytes; 261 leave 21 option bytes, which stop after six of the
    // eight data bytes that option 6 announces.
    Bytes cut = r;
    cut.resize(r.size() - 8);  // inside the domain option's data
    EXPECT_FALSE(bootp::ParseReply(cut, 0x01020304, &c));
}

}  // namespace
