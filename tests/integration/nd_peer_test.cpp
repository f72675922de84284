// Neighbour discovery and stateless autoconfiguration against the Linux
// kernel over a TAP adapter, with radvd in the test's namespace advertising
// 2001:db8:1::/64: the stack forms the prefix with the EUI-64 identifier of
// its MAC, Linux reaches that address, replies toward an off-link address go
// through the router that advertised, and tshark dissects every
// neighbour-discovery message the stack sent without expert complaints.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/netns.h"

using namespace quenlo_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLinux6 = "2001:db8:1::1";
// Linux's own address off every prefix the stack knows: only a default route
// can carry a reply to it.
constexpr const char* kOffLink = "2001:db8:99::5";
constexpr std::uint16_t kTraceIpv6 = 0x8000;
constexpr const char* kRadvd = "/usr/sbin/radvd";

class NdPeer : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QUENLO_REQUIRE(access(kRadvd, X_OK) == 0 ? "" : "needs radvd");
    }

    // The stack's address from the prefix: its MAC as a modified EUI-64
    // identifier, the universal/local bit inverted.
    std::string ExpectedAddress() const {
        unsigned m[6] = {};
        EXPECT_EQ(std::sscanf(stack_mac_.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]), 6);
        std::uint8_t a[16] = {0x20, 0x01, 0x0D, 0xB8, 0x00, 0x01, 0x00, 0x00};
        const unsigned id[8] = {m[0] ^ 0x02u, m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
        for (int i = 0; i < 8; ++i) a[8 + i] = static_cast<std::uint8_t>(id[i]);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, a, text, sizeof text);
        return text;
    }

    // Linux's link-local address on the TAP device, once usable.
    std::string LinuxLinkLocal() const {
        for (int i = 0; i < 100; ++i) {
            Output o = InNs({"ip", "-6", "-o", "addr", "show", "dev", kTap, "scope", "link"});
            std::size_t at = o.text.find("inet6 ");
            if (o.code == 0 && at != std::string::npos && o.text.find("tentative") == std::string::npos) {
                std::string rest = o.text.substr(at + 6);
                return rest.substr(0, rest.find('/'));
            }
            std::this_thread::sleep_for(100ms);
        }
        return "";
    }
};

struct Row {
    std::vector<std::string> f;
    const std::string& operator[](std::size_t i) const {
        static const std::string none;
        return i < f.size() ? f[i] : none;
    }
};

TEST_F(NdPeer, AdvertisedPrefixFormsAnAddressLinuxReachesAndTheRouterCarriesOffLinkReplies) {
    ASSERT_NO_FATAL_FAILURE(Must(ns_->In({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"})));  // radvd asks for it
    ASSERT_NO_FATAL_FAILURE(
        Must(ns_->In({"sysctl", "-q", "-w", "net.ipv6.conf." + std::string(kTap) + ".accept_dad=0"})));
    ASSERT_NO_FATAL_FAILURE(
        Must({"ip", "-n", ns_->name(), "addr", "add", std::string(kLinux6) + "/64", "dev", kTap, "nodad"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "addr", "add", std::string(kOffLink) + "/128", "dev", "lo"}));
    const std::string router = LinuxLinkLocal();
    ASSERT_FALSE(router.empty()) << InNs({"ip", "-6", "addr"}).text;
    ASSERT_EQ(wsock32::SockIo(2000, kTraceIpv6).result, 0);

    Capture capture(*ns_, kTap, "icmp6", root_.path() + "/nd.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();
    ASSERT_TRUE(MarkIcmpv6(capture)) << capture.Log();

    const std::string conf = root_.path() + "/radvd.conf";
    const std::string pid = root_.path() + "/radvd.pid";
    {
        std::ofstream out(conf);
        out << "interface " << kTap << " {\n"
            << "  AdvSendAdvert on;\n"
            << "  MinRtrAdvInterval 3;\n"
            << "  MaxRtrAdvInterval 4;\n"
            << "  prefix 2001:db8:1::/64 {\n"
            << "    AdvOnLink on;\n"
            << "    AdvAutonomous on;\n"
            << "  };\n"
            << "};\n";
    }
    Background radvd(ns_->In({kRadvd, "-n", "-C", conf, "-p", pid, "-m", "stderr"}), root_.path() + "/radvd.log");
    struct stat st {};
    for (int i = 0; i < 100 && stat(pid.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(stat(pid.c_str(), &st), 0) << radvd.Log();

    // Autoconfiguration on: the link-local address, a router solicitation,
    // and from the answer the global address.
    ASSERT_EQ(wsock32::SockIo(1046, static_cast<std::uint64_t>(slot_), 1).result, 0);
    const std::string address = ExpectedAddress();
    Output ping;
    for (int i = 0; i < 30; ++i) {
        ping = InNs({"/bin/ping", "-6", "-n", "-c", "1", "-W", "1", address}, 10s);
        if (ping.code == 0) break;
    }
    ASSERT_EQ(ping.code, 0) << "Linux cannot reach " << address << "\n" << ping.text << "\n" << radvd.Log();

    // The reply to an off-link source leaves through the router heard.
    Output off = InNs({"/bin/ping", "-6", "-n", "-c", "2", "-W", "2", "-I", kOffLink, address}, 20s);
    EXPECT_EQ(off.code, 0) << off.text;
    EXPECT_NE(off.text.find("2 received"), std::string::npos) << off.text;

    // The capture may stop a moment behind the wire: it ends once it holds
    // both replies (or after a bound, and the checks below tell what is missing).
    for (int i = 0; i < 50; ++i) {
        Output seen = RunCommand({"tshark", "-n", "-r", capture.path(), "-Y",
                                  "icmpv6.type == 129 && ipv6.dst == " + std::string(kOffLink), "-T", "fields", "-e",
                                  "frame.number"});
        int frames = 0;
        for (const std::string& line : Split(seen.text, '\n'))
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ++frames;
        if (frames >= 2) break;
        std::this_thread::sleep_for(200ms);
    }
    radvd.Interrupt();
    Output fields = capture.Fields({"eth.src", "eth.dst", "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.nd.ns.target_address",
                                    "icmpv6.nd.na.target_address", "icmpv6.nd.na.flag.s", "icmpv6.opt.linkaddr",
                                    "icmpv6.checksum.status", "_ws.expert.severity", "_ws.expert.message", "ipv6.hlim"});
    ASSERT_EQ(fields.code, 0) << fields.text;
    std::vector<Row> rows;
    for (const std::string& line : Split(fields.text, '\n'))
        if (!line.empty()) rows.push_back({Split(line, '|')});

    int solicits = 0, routers = 0, adverts = 0, replies = 0;
    for (const Row& r : rows) {
        if (r[0] != stack_mac_) continue;
        const std::string& type = r[4];
        if (type == "133" || type == "135" || type == "136") {
            // Our own neighbour discovery: one hop, a good checksum, our MAC in the option, nothing to remark.
            EXPECT_EQ(r[12], "255") << fields.text;
            EXPECT_EQ(r[9], "1") << "checksum status of type " << type << "\n" << fields.text;
            EXPECT_EQ(r[8], stack_mac_) << fields.text;
            EXPECT_EQ(r[10], "") << "expert: " << r[11] << "\n" << fields.text;
        }
        if (type == "133") {
            ++routers;
            EXPECT_EQ(r[1], "33:33:00:00:00:02");
            EXPECT_EQ(r[3], "ff02::2");
        } else if (type == "135" && r[5] == router) {
            ++solicits;
        } else if (type == "136" && r[6] == address) {
            ++adverts;
            EXPECT_EQ(r[1], linux_mac_);
            EXPECT_EQ(r[7], "1") << "solicited";
        } else if (type == "129" && r[3] == kOffLink) {
            ++replies;
            EXPECT_EQ(r[1], linux_mac_) << "to the router's MAC";
            EXPECT_EQ(r[2], address);
        }
    }
    EXPECT_GE(routers, 1) << fields.text;
    EXPECT_GE(solicits, 1) << "the router's link-local address resolved\n" << fields.text;
    EXPECT_GE(adverts, 1) << fields.text;
    EXPECT_EQ(replies, 2) << fields.text;
}

}  // namespace
