// The serial-line peer guest itself: it boots once for this program, the
// kernel's SLIP (plain and compressed) answers a ping written raw on the
// line, and pppd's LCP Configure-Request arrives with good framing and the
// options of each pppd set-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "platform/tapi/line.h"
#include "platform/win32/comm.h"
#include "platform/win32/error.h"
#include "tests/integration/process.h"
#include "tests/peer/guest.h"
#include "tests/peer/guest_environment.h"
#include "tests/peer/scripted_modem.h"
#include "tests/peer/serial_frames.h"
#include "tests/unit/win32/pty_pair.h"

namespace quenlo_test {
namespace {

// Built twice: over the guest's UART and over its virtio console.
#ifdef QUENLO_PEER_VIRTIO
constexpr PeerLine kLine = PeerLine::kVirtio;
#else
constexpr PeerLine kLine = PeerLine::kUart;
#endif

// One guest for the whole program, booted before the first case and shut
// down after the last.
[[maybe_unused]] const bool registered = (GuestEnvironment::Add("peer_mode=slip", kLine), true);

// The cases share one running guest, so each one calls Configure for the peer mode it needs, then
// OpenLine, and keeps the descriptor in line_ for ReadLine and TearDown.
class PeerGuestTest : public ::testing::Test {
protected:
    // gtest constructs the fixture before SetUp, so this runs even when the boot failed. That
    // works because the environment creates its PeerGuest object before it tries to prepare or
    // boot it.
    PeerGuestTest() : guest_(&GuestEnvironment::Guest()) {}

    // A skip or fatal failure here keeps gtest from running the case's body, so the bodies can
    // count on a booted guest.
    void SetUp() override { QUENLO_GUEST_OR_SKIP(); }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when line_ is still -1.
        if (line_ >= 0) ::close(line_);
    }

    // Reads the line into feed until it returns true or the time is up.
    template <class Feed>
    bool ReadLine(Feed feed, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{line_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline on a silent line, so
            // a call overruns its limit by about one slice at most.
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(line_, buf, sizeof buf);
            // A read can end anywhere within a frame, so feed has to keep its decoder across
            // calls.
            if (n > 0 && feed(buf, size_t(n))) return true;
        }
        return false;
    }

    PeerGuest* guest_;
    int line_ = -1;
};

Bytes EchoRequest(uint16_t id, uint16_t seq) {
    Bytes ip = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1};
    Bytes icmp = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    // The payload runs from 0xC0 to 0xDF, so i = 0 gives SLIP's END and i = 27 its ESC (0xDB); an
    // echo that comes back intact shows that escaping works both ways.
    for (int i = 0; i < 32; ++i) icmp.push_back(uint8_t(0xC0 + i));  // SLIP's own bytes among them
    uint16_t c = InternetChecksum(icmp.data(), icmp.size());
    icmp[2] = uint8_t(c >> 8);
    icmp[3] = uint8_t(c);
    uint16_t total = uint16_t(ip.size() + icmp.size());
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    // The header sum covers the total length, so it must come after that is filled in.
    c = InternetChecksum(ip.data(), ip.size());
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
    ip.insert(ip.end(), icmp.begin(), icmp.end());
    return ip;
}

class SlipPing : public PeerGuestTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SlipPing, KernelSlipAnswers) {
    ASSERT_TRUE(guest_->Configure(std::string("peer_mode=") + GetParam())) << guest_->Console();
    line_ = guest_->OpenLine();
    ASSERT_GE(line_, 0);
    const Bytes request = EchoRequest(0x5157, 1);
    // Declared outside the retry loop, so a reply split between two attempts is still put
    // together.
    SlipDecoder slip;
    bool answered = false;
    // Every attempt sends the same id and sequence number, so a late reply to an earlier one also
    // counts.
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        Bytes frame = SlipEncode(request);
        ASSERT_EQ(::write(line_, frame.data(), frame.size()), ssize_t(frame.size()));
        answered = ReadLine(
            [&](const uint8_t* p, size_t n) {
                for (const Bytes& d : slip.Feed(p, n)) {
                    // 28 is the IP header plus the ICMP header. Requiring 0x45 means no IP
                    // options, which fixes the ICMP part at offset 20 for the checks below.
                    if (d.size() < 28 || d[0] != 0x45 || d[9] != 1) continue;  // IPv4 ICMP only
                    // Summed with its checksum field included, an undamaged header gives 0. These
                    // checks are EXPECTs because ASSERT cannot be used in a lambda that returns
                    // bool.
                    EXPECT_EQ(InternetChecksum(d.data(), 20), 0) << "IP header checksum";
                    EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 20), (Bytes{192, 0, 2, 1, 192, 0, 2, 2}));
                    EXPECT_EQ(InternetChecksum(d.data() + 20, d.size() - 20), 0) << "ICMP checksum";
                    EXPECT_EQ(d[20], 0) << "an echo reply";
                    // From offset 24 on come the id, the sequence number and the payload, which a
                    // reply must return unchanged; the type and checksum before them differ.
                    EXPECT_EQ(Bytes(d.begin() + 24, d.end()), Bytes(request.begin() + 24, request.end()));
                    return true;
                }
                return false;
            },
            std::chrono::seconds(2));
    }
    EXPECT_TRUE(answered) << guest_->Console();
}

// CSLIP compresses only TCP headers, so a ping crosses it as plain SLIP and the same decoder
// serves both modes.
INSTANTIATE_TEST_SUITE_P(Modes, SlipPing, ::testing::Values("slip", "cslip"));

struct LcpCase {
    const char* name;
    const char* setup;
    uint8_t option;  // expected in the request
    Bytes value;
    // Checked apart from option and value, so the cases that look for another option also prove
    // that pppd asks for no authentication.
    bool auth;       // an authentication option is there at all
};

class PppRequest : public PeerGuestTest, public ::testing::WithParamInterface<LcpCase> {};

TEST_P(PppRequest, ArrivesFramedWithItsOptions) {
    const LcpCase& c = GetParam();
    ASSERT_TRUE(guest_->Configure(std::string("peer_mode=ppp ") + c.setup)) << guest_->Console();
    line_ = guest_->OpenLine();
    ASSERT_GE(line_, 0);
    HdlcDecoder hdlc;
    std::vector<std::pair<uint8_t, Bytes>> options;
    int bad_fcs = 0;
    bool got = ReadLine(
        [&](const uint8_t* p, size_t n) {
            for (const PppFrame& f : hdlc.Feed(p, n)) {
                if (!f.fcs_ok) {
                    ++bad_fcs;
                    continue;
                }
                auto pkt = ParsePpp(f);
                // Protocol 0xC021 is LCP, and the first byte of its packet is the code, 1 for
                // Configure-Request. Other frames are passed over.
                if (!pkt || pkt->protocol != 0xC021 || pkt->info.empty() || pkt->info[0] != 1) continue;
                auto opts = ConfigOptions(pkt->info);
                EXPECT_TRUE(opts.has_value()) << "well-formed options";
                if (opts) options = *opts;
                // The first request ends the wait. If its options did not parse, the list stays
                // empty and the search below fails too.
                return true;
            }
            return false;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(got) << "no LCP Configure-Request\n" << guest_->Console();
    // Only a frame cut off by opening the line mid-way may fail its check.
    EXPECT_LE(bad_fcs, 1);
    bool found = false, auth = false;
    for (auto& [type, value] : options) {
        if (type == c.option && value == c.value) found = true;
        if (type == 3) auth = true;
    }
    EXPECT_TRUE(found) << "option " << int(c.option);
    EXPECT_EQ(auth, c.auth);
}

// Values are in network byte order: 0xC023 names PAP, 0xC223 with 5 names CHAP with MD5, and
// 0x0240 is 2 * 256 + 64 = 576.
INSTANTIATE_TEST_SUITE_P(
    Setups, PppRequest,
    ::testing::Values(LcpCase{"Plain", "", 2, {0, 0, 0, 0}, false},  // ACCM 0
                      LcpCase{"RequirePap", "peer_ppp=require-pap peer_secret=dialer:test-only", 3, {0xC0, 0x23}, true},
                      LcpCase{"RequireChap", "peer_ppp=require-chap peer_secret=dialer:test-only", 3,
                              {0xC2, 0x23, 0x05}, true},
                      LcpCase{"Mru576", "peer_ppp=mru,576", 1, {0x02, 0x40}, false}),
    [](const ::testing::TestParamInfo<LcpCase>& i) { return std::string(i.param.name); });

bool IsLcpRequest(const PppFrame& f) {
    auto pkt = ParsePpp(f);
    return pkt && pkt->protocol == 0xC021 && !pkt->info.empty() && pkt->info[0] == 1;
}

// Call states in order of arrival. lineOpen gets its address as the callback's instance value, so
// it must outlive the open line.
struct CallStates {
    std::vector<uintptr_t> seen;
};

void LineCallback(uint32_t, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t, uintptr_t) {
    if (message == tapi::LINE_CALLSTATE) reinterpret_cast<CallStates*>(instance)->seen.push_back(p1);
}

// The whole way a dial takes: a TAPI call dials the scripted modem with AT
// commands, the modem connects and bridges to the guest's serial line, and
// pppd's LCP request comes in through the port the call hands out.
TEST_F(PeerGuestTest, DialThroughTheModemReachesPppd) {
    ASSERT_TRUE(guest_->Configure("peer_mode=ppp")) << guest_->Console();
    line_ = guest_->OpenLine();
    ASSERT_GE(line_, 0);
    PtyPair modem_pty;
    ASSERT_TRUE(modem_pty.ok());
    ModemScript script;
    // The modem is a local of this case, so it is gone before TearDown closes this descriptor.
    script.bridge_fd = line_;
    ScriptedModem modem(modem_pty.master(), script);

    const auto home = std::filesystem::temp_directory_path() / ("quenlo-peer-dial-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("QUENLO_HOME", home.c_str(), 1);
    tapi::SetLineDevices({{"Peer modem", modem_pty.path(), tapi::Provider::kHayes}});
    tapi::HLINEAPP app = 0;
    uint32_t devices = 0;
    ASSERT_EQ(tapi::lineInitialize(&app, 0, LineCallback, "QuenloDialler", &devices), 0);
    CallStates states;
    tapi::HLINE line = 0;
    ASSERT_EQ(tapi::lineOpen(app, 0, &line, 0x00010004, 0, reinterpret_cast<uintptr_t>(&states),
                             tapi::LINECALLPRIVILEGE_NONE, 0, nullptr),
              0);
    tapi::HCALL call = 0;
    // A positive result is only the id of an asynchronous request; the connection itself is
    // reported later through LineCallback.
    ASSERT_GT(tapi::lineMakeCall(line, &call, "5550100", 0, nullptr), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Searches the whole history, so a connected state still counts when another has followed it.
    auto has = [&](uintptr_t s) { return std::find(states.seen.begin(), states.seen.end(), s) != states.seen.end(); };
    while (!has(tapi::LINECALLSTATE_CONNECTED) && std::chrono::steady_clock::now() < end) {
        tapi::PumpLineMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(has(tapi::LINECALLSTATE_CONNECTED));

    std::vector<uint8_t> block(24 + 1024, 0);
    auto* vs = reinterpret_cast<tapi::VARSTRING*>(block.data());
    // The caller states the room it offers: 24 bytes for the VARSTRING header and 1024 for the
    // data after it.
    vs->dwTotalSize = uint32_t(block.size());
    ASSERT_EQ(tapi::lineGetID(line, 0, call, tapi::LINECALLSELECT_CALL, vs, "comm/datamodem"), 0);
    win32::HANDLE port;
    // For comm/datamodem the data starts with the port's handle, found through the offset and
    // copied bytewise so that alignment does not matter. The case owns the handle and closes it
    // below.
    std::memcpy(&port, block.data() + vs->dwStringOffset, 4);
    win32::COMMTIMEOUTS t;
    // With both values at MAXDWORD, a read returns at once with the bytes already there, or else
    // waits up to 100 ms for the first one. A quiet line thus gives n = 0 and the loop can check
    // its deadline.
    t.ReadIntervalTimeout = win32::MAXDWORD;
    t.ReadTotalTimeoutMultiplier = win32::MAXDWORD;
    t.ReadTotalTimeoutConstant = 100;
    ASSERT_TRUE(win32::SetCommTimeouts(port, &t));
    win32::OVERLAPPED ov;
    ov.hEvent = win32::CreateEvent(true, false);
    HdlcDecoder hdlc;
    bool got = false;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < end) {
        uint8_t buf[512];
        uint32_t n = 0;
        bool ok = win32::ReadFile(port, buf, sizeof buf, &n, &ov);
        // Waits for a pending read to finish, because buf and ov must stay untouched until then
        // and buf ends with this pass.
        if (!ok && win32::GetLastError() == win32::ERROR_IO_PENDING) ok = win32::GetOverlappedResult(port, &ov, &n, true);
        ASSERT_TRUE(ok);
        for (const PppFrame& f : hdlc.Feed(buf, n)) got = got || IsLcpRequest(f);
    }
    EXPECT_TRUE(got) << guest_->Console();

    tapi::lineDrop(call, nullptr, 0);
    tapi::lineDeallocateCall(call);
    win32::CloseHandle(port);
    win32::CloseHandle(ov.hEvent);
    tapi::lineClose(line);
    tapi::lineShutdown(app);
    tapi::ClearLineDevices();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(home, ec);
    unsetenv("QUENLO_HOME");
}

}  // namespace
}  // namespace quenlo_test
