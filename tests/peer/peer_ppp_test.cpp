// The PPP link against pppd in the peer guest, through the stack: the link
// negotiates with pppd (LCP, PAP or CHAP-MD5 against pppd's secrets, IPCP
// with Van Jacobson compression and the address pppd assigns, IPV6CP), the
// pump carries its frames to a daemon's dial-up interface, and a client of
// the stack exchanges data with the guest's echo server. Built twice: over
// the virtio console (a megabyte) and over the UART (less, at 115200 bit/s).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peer/dialup_session.h"
#include "dialer/link/ppp_link.h"
#include "tests/unit/link/ppp_capture.h"

namespace quenlo_test {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool registered = (GuestEnvironment::Add("peer_mode=ppp", kSessionLine), true);

constexpr uint8_t kConfigureRequest = 1, kTerminateRequest = 5, kTerminateAck = 6, kProtocolReject = 8;
constexpr uint8_t kChallenge = 1, kSuccess = 3;
constexpr uint16_t kVjCompressed = 0x002D, kVjUncompressed = 0x002F, kIp = 0x0021;

struct Seen {
    uint8_t direction;  // 1 sent by the link, 0 from pppd
    PppPacket packet;
};

std::vector<Seen> Packets(const std::vector<LineFrame>& frames) {
    std::vector<Seen> out;
    for (const LineFrame& f : frames)
        if (auto p = ParsePpp(PppFrame{f.fcs_ok, f.bytes})) out.push_back({f.direction, *p});
    return out;
}

// Packets of a direction and protocol, and of a control code when one is given.
std::size_t Count(const std::vector<Seen>& seen, uint8_t direction, uint16_t protocol, int code = -1) {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
        return s.direction == direction && s.packet.protocol == protocol &&
               (code < 0 || (!s.packet.info.empty() && s.packet.info[0] == code));
    }));
}

// The frames that failed their FCS, by number and direction. The first from
// the guest may: the line was opened in the middle of whatever came before.
std::string BadFrames(const std::vector<LineFrame>& frames) {
    std::string bad;
    bool first_from_guest = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool excused = frames[i].direction == 0 && first_from_guest;
        if (frames[i].direction == 0) first_from_guest = false;
        if (!frames[i].fcs_ok && !excused)
            bad += " #" + std::to_string(i) + (frames[i].direction ? " sent" : " received");
    }
    return bad;
}

class PppSession : public DialupSessionTest {
protected:
    // pppd with the secret of user "dialer" and the extra options given
    // (commas for blanks); the link with that user's credentials.
    void StartPpp(const std::string& pppd_options, bool ipv6 = true) {
        std::string setup = "peer_mode=ppp peer_secret=dialer:test-only";
        if (!pppd_options.empty()) setup += " peer_ppp=" + pppd_options;
        console_from_ = guest_->Console().size();
        ASSERT_NO_FATAL_FAILURE(OpenLine(setup, GuestSerialLine::Framing::kHdlc));
        link_ = new TPppLink(line_.get());
        ASSERT_NE(link_, nullptr);
        link_->user_name = ShortString("dialer");
        link_->password = ShortString("test-only");
        IPV6_ENABLED = ipv6 ? 1 : 0;
        link_->ATTACH();
        link_->START();
        TPppLink* l = link_;
        LinkSession s;
        s.link = l;
        s.up = [l] { return l->link_state == lsUp; };
        s.failed = [l] { return l->link_state == lsFailed || l->link_state == lsIdle; };
        s.online_mtu = [l] { return l->ONLINE_MTU(); };
        s.take_ipv6_up = [l](uint8_t id[8]) {
            if (!l->ipv6_up) return false;
            std::memcpy(id, l->interface_id, 8);
            l->ipv6_up = 0;
            return true;
        };
        StartPump(std::move(s));
    }

    void EndLink() override {
        Release(link_);
        IPV6_ENABLED = 0;
    }

    // The dial engine's hang-up: the link stops, one poll, the call drops.
    void HangUp() {
        pump_->With([&] {
            link_->STOP();
            link_->BEGINPOLL();
            line_->Hangup();
            return 0;
        });
    }

    // The guest's console since this case set pppd up shows `text`.
    bool ConsoleShows(const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string c = guest_->Console();
            if (c.size() > console_from_ && c.find(text, console_from_) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    uint16_t CameUp() {
        return pump_->With([&] { return link_->came_up; });
    }

    TPppLink* link_ = nullptr;
    std::size_t console_from_ = 0;
};

TEST_F(PppSession, ChapLoginCarriesBulkAndHangsUp) {
    // pppd's own interface identifier is ::1: the guest is fe80::1 on the link.
    ASSERT_NO_FATAL_FAILURE(StartPpp("+ipv6,ipv6,::1,require-chap,lcp-echo-interval,1,lcp-echo-failure,3"));
    ASSERT_TRUE(WaitOnline()) << pump_->With([&] { return link_->status_text.str() + " / " + link_->failure_text.str(); });
    ASSERT_TRUE(pump_->WaitFor([&] { return link_->came_up & CAME_UP_IPV6CP; }, 20s));
    EXPECT_EQ(CameUp(), CAME_UP_LCP | CAME_UP_CHAP | CAME_UP_IPCP | CAME_UP_IPV6CP);

    // What the stack was given: the address pppd assigned, pppd's as gateway.
    EXPECT_EQ(ExpectOnlineInterface(), 1500);
    EXPECT_TRUE(pump_->With([&] { return link_->vj_send && link_->vj_receive; })) << "VJ agreed both ways";

    ASSERT_NO_FATAL_FAILURE(EchoChecked(kBulk, 1));

    // IPv6: pppd took the identifier IPV6CP offered for our link-local
    // address, the stack's autoconfiguration forms that address, and TCP
    // over IPv6 reaches the guest's echo server at its link-local address.
    char ll[64];
    const uint8_t* id = link_->interface_id;
    std::snprintf(ll, sizeof ll, "remote LL address fe80::%02x%02x:%02x%02x:%02x%02x:%02x%02x", id[0], id[1], id[2],
                  id[3], id[4], id[5], id[6], id[7]);
    EXPECT_TRUE(ConsoleShows(ll, 5s)) << ll;
    uint8_t ours[16] = {0xFE, 0x80};
    std::memcpy(ours + 8, id, 8);
    ASSERT_TRUE(pump_->WaitFor(
        [&] {
            uint8_t first[16] = {}, gateway[16] = {}, autoconfig = 0;
            uint32_t length = 0;
            return wsock32::GetInterfaceIp6(slot_, first, &length, gateway, &autoconfig) == 0 &&
                   std::memcmp(first, ours, 16) == 0;
        },
        10s))
        << "the stack's link-local address";
    const uint8_t guest_link_local[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_NO_FATAL_FAILURE(EchoChecked(kBulk / 4, 2, guest_link_local));

    const std::vector<Seen> seen = Packets(pump_->Frames());
    EXPECT_GT(Count(seen, 1, kVjCompressed), kBulk / 4096) << "compressed TCP headers from the link";
    EXPECT_GT(Count(seen, 0, kVjCompressed), kBulk / 4096) << "and from pppd";
    EXPECT_GT(Count(seen, 1, 0x0057), 0u) << "IPv6 datagrams from the stack";
    EXPECT_GT(Count(seen, 0, 0x0057), 0u) << "and from the guest";
    EXPECT_EQ(BadFrames(pump_->Frames()), "");

    // The hang-up: the link stops without a goodbye (LCP goes down, no
    // Terminate-Request) and the line drops; pppd finds the link dead by its
    // echo requests and ends.
    HangUp();
    pump_->Stop();
    EXPECT_EQ(link_->link_state, lsIdle);
    EXPECT_EQ(link_->failure_text.str(), "connection lost");
    EXPECT_EQ(wsock32::GetInterfaceState(slot_), 5);
    EXPECT_TRUE(ConsoleShows("No response to 3 echo-requests", 30s));
    EXPECT_TRUE(ConsoleShows("QUENLO-PEER pppd ended", 30s));
}

TEST_F(PppSession, PeerEndsTheLink) {
    // pppd ends the link by itself two seconds after IPCP is up.
    ASSERT_NO_FATAL_FAILURE(StartPpp("+ipv6,require-pap,maxconnect,2"));
    ASSERT_TRUE(WaitOnline());
    EXPECT_TRUE(CameUp() & CAME_UP_PAP);
    ASSERT_TRUE(pump_->WaitFor([&] { return pump_->dropped(); }, 30s));
    EXPECT_EQ(pump_->With([&] { return link_->status_text.str(); }), "LCP down");
    EXPECT_EQ(wsock32::GetInterfaceState(slot_), 5) << "the interface went offline";
    // The link answers pppd's Terminate-Request; pppd ends cleanly.
    ASSERT_TRUE(ConsoleShows("Connection terminated", 20s));
    const std::vector<Seen> seen = Packets(pump_->Frames());
    EXPECT_EQ(Count(seen, 0, PPP_LCP, kTerminateRequest), 1u);
    EXPECT_EQ(Count(seen, 1, PPP_LCP, kTerminateAck), 1u);
    EXPECT_EQ(Count(seen, 1, PPP_LCP, kTerminateRequest), 0u);
    EXPECT_TRUE(ConsoleShows("QUENLO-PEER pppd ended", 20s));
}

// ---- One table of pppd set-ups

struct PppdSetup {
    const char* name;
    const char* pppd;  // extra pppd options, commas for blanks
    bool ipv6;         // IPV6CP runs on our side
    std::size_t bulk;  // bytes to echo
    std::vector<std::string> capture;  // protocols the dissection must name; empty: no capture
};

class PppSetups : public PppSession, public ::testing::WithParamInterface<PppdSetup> {};

TEST_P(PppSetups, LinkCarriesTheEcho) {
    const PppdSetup& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPpp(c.pppd, c.ipv6));
    ASSERT_TRUE(WaitOnline());
    const std::string name = c.name;
    if (name == "RequireChapRechallenges") {
        // Re-challenges every 5 s: the link answers each and stays up.
        ASSERT_TRUE(pump_->WaitFor([&] { return Count(Packets(line_->frames()), 0, PPP_CHAP, kSuccess) >= 3; }, 40s));
    }
    ASSERT_NO_FATAL_FAILURE(EchoChecked(c.bulk, 3));
    EXPECT_FALSE(pump_->With([&] { return pump_->dropped(); })) << "the link stayed up";

    const std::vector<LineFrame> frames = pump_->Frames();
    const std::vector<Seen> seen = Packets(frames);
    const int mtu = ExpectOnlineInterface();

    if (name == "RequirePap") {
        EXPECT_TRUE(CameUp() & CAME_UP_PAP);
        EXPECT_EQ(Count(seen, 0, PPP_PAP, 2), 1u) << "one Authenticate-Ack";
    } else if (name == "RequireChapRechallenges") {
        EXPECT_TRUE(CameUp() & CAME_UP_CHAP);
        EXPECT_GE(Count(seen, 0, PPP_CHAP, kChallenge), 3u);
        EXPECT_EQ(Count(seen, 0, PPP_CHAP, 4), 0u) << "no CHAP Failure";
    } else if (name == "NoIpv6AtThePeer") {
        // pppd without +ipv6 rejects the protocol: IPv4 carries on.
        bool rejected = false;
        for (const Seen& s : seen)
            if (s.direction == 0 && s.packet.protocol == PPP_LCP && s.packet.info.size() >= 6 &&
                s.packet.info[0] == kProtocolReject && s.packet.info[4] == 0x80 && s.packet.info[5] == 0x57)
                rejected = true;
        EXPECT_TRUE(rejected) << "a Protocol-Reject of IPV6CP";
        EXPECT_FALSE(CameUp() & CAME_UP_IPV6CP);
    } else if (name == "Mru576") {
        EXPECT_EQ(mtu, 576) << "the smaller of our MTU and the peer's MRU";
        // No datagram toward pppd exceeds its MRU.
        std::size_t largest = 0;
        for (const Seen& s : seen)
            if (s.direction == 1 && (s.packet.protocol == kIp || s.packet.protocol == kVjUncompressed ||
                                     s.packet.protocol == kVjCompressed))
                largest = std::max(largest, s.packet.info.size());
        EXPECT_LE(largest, 576u);
        EXPECT_GT(largest, 500u) << "full-sized segments were sent";
    } else if (name == "PeerVjWithoutSlotCompression") {
        // pppd asks for VJ with Comp-Slot-Id 0 and the link acknowledges it:
        // whatever it compresses must carry its connection number (the C bit
        // of the change mask). pppd also naks the link's own VJ option down
        // to Comp-Slot-Id 0, and such a Nak switches the link's VJ off: its
        // datagrams then go out as plain IP.
        bool acked = false;
        for (const Seen& s : seen)
            if (s.direction == 1 && s.packet.protocol == PPP_IPCP && !s.packet.info.empty() && s.packet.info[0] == 2)
                if (auto opts = ConfigOptions(s.packet.info))
                    for (auto& [type, value] : *opts)
                        if (type == 2 && value.size() == 4 && value[0] == 0x00 && value[1] == 0x2D && value[3] == 0)
                            acked = true;
        EXPECT_TRUE(acked) << "pppd's VJ option with Comp-Slot-Id 0, acknowledged";
        EXPECT_TRUE(pump_->With([&] { return link_->vj_send && !link_->vj_send_slot_compress && !link_->vj_wanted; }));
        for (const Seen& s : seen)
            if (s.direction == 1 && s.packet.protocol == kVjCompressed) {
                ASSERT_FALSE(s.packet.info.empty());
                EXPECT_TRUE(s.packet.info[0] & 0x40) << "change mask " << int(s.packet.info[0]);
            }
        EXPECT_GT(Count(seen, 1, kIp), 10u);
        EXPECT_EQ(Count(seen, 1, kVjCompressed) + Count(seen, 1, kVjUncompressed), 0u);
        EXPECT_EQ(Count(seen, 0, kVjCompressed) + Count(seen, 0, kVjUncompressed), 0u);
    }

    EXPECT_EQ(BadFrames(frames), "");
    if (!c.capture.empty()) {
        // The control protocols' frames: tshark's TCP analysis has no
        // business with a capture of a link.
        std::vector<LineFrame> control;
        for (const LineFrame& f : frames)
            if (auto p = ParsePpp(PppFrame{f.fcs_ok, f.bytes}); p && p->protocol >= 0x8000) control.push_back(f);
        TSHARK_OR_SKIP();
        CheckPppCapture(control, name, c.capture);
    }
}

const std::string kLcp = "PPP Link Control Protocol", kIpcp = "PPP IP Control Protocol";

INSTANTIATE_TEST_SUITE_P(
    Pppd, PppSetups,
    ::testing::Values(
        PppdSetup{"RequirePap", "+ipv6,require-pap", true, 16 << 10,
              {kLcp, kIpcp, "PPP Password Authentication Protocol", "PPP IPv6 Control Protocol"}},
        PppdSetup{"RequireChapRechallenges", "+ipv6,require-chap,chap-interval,5", true, 16 << 10,
              {kLcp, kIpcp, "PPP Challenge Handshake Authentication Protocol"}},
        PppdSetup{"NoIpv6AtThePeer", "noipv6", true, 16 << 10, {}},
        PppdSetup{"Mru576", "mru,576", false, kBulk, {}},
        PppdSetup{"PeerVjWithoutSlotCompression", "novjccomp", false, 64 << 10, {}}),
    [](const ::testing::TestParamInfo<PppdSetup>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quenlo_test
