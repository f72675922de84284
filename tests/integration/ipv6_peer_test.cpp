// The Linux kernel as an IPv6 peer of the stack over a TAP adapter, in a
// network namespace of the test's own: Linux pings the stack and the stack
// pings Linux (through a raw ICMPv6 socket), with static global addresses and
// with link-local ones, in whole datagrams and in fragments both ways.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/ipv6_helpers.h"
#include "tests/integration/netns.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLinux6 = "2001:db8:1::1";
constexpr const char* kStack6 = "2001:db8:1::2";
// The stack's interface identifier, and the link-local address autoconfiguration forms from it.
constexpr std::uint8_t kStackId[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x53, 0x02};
constexpr const char* kStackLinkLocal = "fe80::200:5eff:fe00:5302";

const char* const kDamage[] = {"wrong data byte", "DUP!", "BAD CHECKSUM", "truncated"};

// An ICMPv6 echo request whose data is a pattern of `data` bytes.
std::vector<std::uint8_t> EchoRequest(const std::string& source, const std::string& destination,
                                      std::uint16_t ident, std::uint16_t sequence, std::size_t data) {
    std::vector<std::uint8_t> d(data);
    for (std::size_t i = 0; i < data; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return Echo6(128, source, destination, ident, sequence, d);
}

class Ipv6Peer : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(AddLinuxIpv6(kLinux6));
        linux_link_local_ = LinuxLinkLocal();
        ASSERT_FALSE(linux_link_local_.empty());
        ASSERT_EQ(wsock32::SockIo(1044, static_cast<std::uint64_t>(slot_), Addr(kStackId)).result, 0);
    }

    void SetStatic() {
        auto address = A6(kStack6), none = A6("::");
        ASSERT_EQ(wsock32::SockIo(1033, static_cast<std::uint64_t>(slot_), Addr(address.data()), 64,
                                  Addr(none.data()), 0)
                      .result,
                  0);
    }
    void SetLinkLocal() {
        // Autoconfiguration forms the link-local address; nothing answers its router solicitation.
        ASSERT_EQ(wsock32::SockIo(1033, static_cast<std::uint64_t>(slot_), 0, 0, 0, 1).result, 0);
        std::uint8_t first[16] = {};
        std::uint32_t length = 0;
        std::uint8_t gateway[16], autoconfig = 0;
        ASSERT_EQ(wsock32::SockIo(1032, static_cast<std::uint64_t>(slot_), Addr(first), Addr(&length), Addr(gateway),
                                  Addr(&autoconfig))
                      .result,
                  0);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, first, text, sizeof text);
        ASSERT_STREQ(text, kStackLinkLocal);
    }

    std::string LinuxLinkLocal() const {
        Output o = InNs({"ip", "-6", "-o", "addr", "show", "dev", kTap, "scope", "link"});
        std::size_t at = o.text.find("fe80::");
        if (at == std::string::npos) return "";
        std::size_t end = o.text.find('/', at);
        return o.text.substr(at, end - at);
    }

    void LinuxPings(const std::string& destination, const std::vector<std::string>& extra, const std::string& expect) {
        std::vector<std::string> args = {"/bin/ping", "-6", "-n", "-c", "3", "-W", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(destination);
        Output o = InNs(args);
        std::string problems;
        if (o.code != 0) problems += "exit status " + std::to_string(o.code) + "\n";
        if (o.text.find("3 packets transmitted, 3 received") == std::string::npos) problems += "not every reply\n";
        if (o.text.find(expect) == std::string::npos) problems += "missing \"" + expect + "\"\n";
        for (const char* d : kDamage)
            if (o.text.find(d) != std::string::npos) problems += "damaged reply: \"" + std::string(d) + "\"\n";
        EXPECT_TRUE(problems.empty()) << problems << CommandText(ns_->In(args)) << "\n" << o.text;
    }

    // Echo requests from the stack's raw ICMPv6 socket; their answers are
    // counted from the capture.
    void StackPings(const std::string& source, const std::string& destination, std::uint16_t ident,
                    std::size_t data) {
        std::int32_t s = wsock32::SockIo(17, 23, 3, 58).result;
        ASSERT_GE(s, 0);
        std::uint8_t to[24] = {23, 0};
        auto d = A6(destination);
        std::memcpy(to + 8, d.data(), 16);
        for (std::uint16_t seq = 1; seq <= 3; ++seq) {
            std::vector<std::uint8_t> m = EchoRequest(source, destination, ident, seq, data);
            auto r = wsock32::SockIo(14, static_cast<std::uint64_t>(s), Addr(m.data()), m.size(), 0, Addr(to), sizeof to);
            EXPECT_EQ(r.result, static_cast<std::int32_t>(m.size())) << "error " << r.error;
            std::this_thread::sleep_for(300ms);
        }
        wsock32::SockIo(3, static_cast<std::uint64_t>(s));
    }

    std::string linux_link_local_;
};

struct Lines {
    std::vector<std::string> all;
    int Count(const std::string& text) const {
        int n = 0;
        for (const auto& l : all)
            if (l == text) ++n;
        return n;
    }
};

Lines FieldLines(Capture& capture, const std::vector<std::string>& fields, const std::string& filter) {
    Output o = capture.Fields(fields, filter);
    EXPECT_EQ(o.code, 0) << o.text;
    Lines l;
    for (auto& line : Split(o.text, '\n'))
        if (!line.empty()) l.all.push_back(line);
    return l;
}

TEST_F(Ipv6Peer, StaticAddressesBothWaysWholeAndInFragments) {
    ASSERT_NO_FATAL_FAILURE(SetStatic());
    Capture capture(*ns_, kTap, "ip6", root_.path() + "/static.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();
    ASSERT_TRUE(MarkIpv6(capture)) << capture.Log();

    // 3000 data bytes travel as three fragments each way over the 1500-byte MTU.
    LinuxPings(kStack6, {}, std::string("64 bytes from ") + kStack6 + ": icmp_seq=1 ttl=64 ");
    LinuxPings(kStack6, {"-s", "3000"}, std::string("3008 bytes from ") + kStack6 + ": icmp_seq=1 ");
    StackPings(kStack6, kLinux6, 0x5101, 56);
    StackPings(kStack6, kLinux6, 0x5102, 3000);

    // As tshark reassembles them: type, identifier and length of the echo
    // messages, and the fragments the stack sent.
    Lines echoes = FieldLines(capture, {"ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.echo.identifier"},
                              "icmpv6.type == 128 || icmpv6.type == 129");
    int replies = 0;
    for (const auto& l : echoes.all)
        if (l.rfind(std::string(kStack6) + "|" + kLinux6 + "|129|", 0) == 0) ++replies;
    EXPECT_EQ(replies, 6) << "the stack's replies to Linux";
    EXPECT_EQ(echoes.Count(std::string(kLinux6) + "|" + kStack6 + "|129|0x5101"), 3) << capture.path();
    EXPECT_EQ(echoes.Count(std::string(kLinux6) + "|" + kStack6 + "|129|0x5102"), 3) << capture.path();
    EXPECT_EQ(echoes.Count(std::string(kStack6) + "|" + kLinux6 + "|128|0x5102"), 3) << capture.path();
    Output fragments = RunCommand({"tshark", "-n", "-r", capture.path(), "-o", "ipv6.defragment:FALSE", "-T", "fields",
                                   "-e", "ipv6.fraghdr.offset", "-e", "ipv6.fraghdr.more", "-Y",
                                   std::string("ipv6.src == ") + kStack6 + " && ipv6.fraghdr"});
    EXPECT_EQ(fragments.code, 0) << fragments.text;
    Lines pieces;
    for (auto& line : Split(fragments.text, '\n'))
        if (!line.empty()) pieces.all.push_back(line);
    // Replies to three 3008-byte requests and three requests of our own: 1448,
    // 1448 and 112 bytes each, at offsets in 8-byte units.
    EXPECT_EQ(pieces.Count("0\t1"), 6) << fragments.text;
    EXPECT_EQ(pieces.Count("181\t1"), 6) << fragments.text;
    EXPECT_EQ(pieces.Count("362\t0"), 6) << fragments.text;
}

TEST_F(Ipv6Peer, LinkLocalAddressesBothWays) {
    ASSERT_NO_FATAL_FAILURE(SetLinkLocal());
    Capture capture(*ns_, kTap, "ip6", root_.path() + "/link.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();
    ASSERT_TRUE(MarkIpv6(capture)) << capture.Log();

    LinuxPings(std::string(kStackLinkLocal) + "%" + kTap, {}, std::string("64 bytes from ") + kStackLinkLocal);
    LinuxPings(std::string(kStackLinkLocal) + "%" + kTap, {"-s", "3000"}, std::string("3008 bytes from ") + kStackLinkLocal);
    StackPings(kStackLinkLocal, linux_link_local_, 0x5201, 56);

    Lines echoes = FieldLines(capture, {"ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.echo.identifier"},
                              "icmpv6.type == 129");
    EXPECT_EQ(echoes.Count(linux_link_local_ + "|" + kStackLinkLocal + "|129|0x5201"), 3) << capture.path();
    int replies = 0;
    for (const auto& l : echoes.all)
        if (l.rfind(std::string(kStackLinkLocal) + "|" + linux_link_local_ + "|129|", 0) == 0) ++replies;
    std::string listed;
    for (const auto& l : echoes.all) listed += l + "\n";
    EXPECT_EQ(replies, 6) << "the stack's replies to Linux:\n" << listed;
}

// Linux pings groups over the link: the stack answers the all-nodes group and
// the solicited-node group of its own address, and stays quiet for groups it
// has not joined. Each group gets its own data size, so the capture tells the
// replies apart.
TEST_F(Ipv6Peer, EchoToAGroupIsAnsweredOnlyWhenJoined) {
    ASSERT_NO_FATAL_FAILURE(SetLinkLocal());
    Capture capture(*ns_, kTap, "ip6", root_.path() + "/groups.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();
    ASSERT_TRUE(MarkIpv6(capture)) << capture.Log();
    struct Case {
        const char* group;
        int data;
        bool answered;
    };
    const Case cases[] = {{"ff02::1", 10, true},
                          {"ff02::1:ff00:5302", 11, true},  // the stack's solicited-node group
                          {"ff02::2", 12, false},           // routers
                          {"ff02::1:ff00:5303", 13, false},
                          {"ff02::1:3", 14, false}};
    for (const Case& c : cases)
        InNs({"/bin/ping", "-6", "-n", "-c", "2", "-i", "0.2", "-W", "1", "-s", std::to_string(c.data),
              std::string(c.group) + "%" + kTap});
    Lines replies = FieldLines(capture, {"ipv6.plen"},
                               std::string("icmpv6.type == 129 && ipv6.src == ") + kStackLinkLocal);
    for (const Case& c : cases)
        EXPECT_EQ(replies.Count(std::to_string(8 + c.data)), c.answered ? 2 : 0) << c.group << " " << capture.path();
}

}  // namespace
