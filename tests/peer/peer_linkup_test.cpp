// The dialer program end to end: `linkup`, started as its own process for a
// dial-up interface of a daemon of the test's own, dials through a scripted
// Hayes modem on a pty that bridges to the guest's line, logs in to pppd
// with the stored user and password, and brings the interface online; a
// client of the stack then moves data to the guest's echo server through the
// stack, the dialer's pump and its link. The session log records the
// session with what crossed the line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/dialup_session.h"
#include "tests/peer/scripted_modem.h"
#include "tests/unit/win32/pty_pair.h"

namespace quenlo_test {
namespace {

namespace ws = wsock32;
using namespace std::chrono_literals;

[[maybe_unused]] const bool registered = (GuestEnvironment::Add("peer_mode=ppp", kSessionLine), true);

// Interface states the dialer and the stack agree on.
constexpr int kOnline = 1, kFreed = 2, kOnDemand = 6;
// Dial options.
constexpr uint8_t kLoginOnLoad = 1, kLoginOnActivity = 3;

constexpr const char* kProfile = "Peer line";
// pppd asks for PAP with the secret of user "dialer".
constexpr const char* kPppSetup = "peer_mode=ppp peer_secret=dialer:test-only peer_ppp=require-pap";

uint32_t Ip(const char* dotted) {
    wsock32::sockaddr_in a = In(dotted, 0);
    return a.sin_addr.s_addr;
}

// One line of the session log, split at its blanks.
struct LogLine {
    std::vector<std::string> words;
};

std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        LogLine l;
        std::istringstream words(text);
        for (std::string w; words >> w;) l.words.push_back(w);
        lines.push_back(std::move(l));
    }
    return lines;
}

class LinkupPeer : public DialupSessionTest {
protected:
    void SetUp() override {
        DialupSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The daemon's interface is the dialer's to claim: free, as a new
        // interface is.
        ASSERT_EQ(ws::SetInterfaceState(slot_, 0), 0);
        home_ = root_.path() + "/home";
        std::filesystem::create_directories(home_);
        log_path_ = root_.path() + "/dialer.log";
        ASSERT_TRUE(modem_pty_.ok());
        // The dialer's one line device: the scripted modem's pty.
        std::ofstream(home_ + "/tapi-lines") << "hayes " << modem_pty_.path() << " Peer modem\n";
        // A profile of its own, made current, holding the dialer's settings.
        ASSERT_EQ(ws::save_profile(ShortString(kProfile)), 0);
        ASSERT_EQ(ws::load_profile(ShortString(kProfile)), 0);
        ASSERT_EQ(ws::set_globalsetting_i(ShortString("logging"), 1), 0);
        ASSERT_EQ(ws::set_globalsetting_s(ShortString("dialerlogfilename"), ShortString(log_path_)), 0);
        ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("loginoption"), 0), 0);
        ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("slip_ppp"), 0), 0);
        ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("ipv6_enabled"), 0), 0);
        ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("show-dialer"), 0), 0);
    }

    // The guest's peer for the case (pppd unless told otherwise) and the
    // host end of its line, for the modem's bridge.
    void OpenGuest(const std::string& setup = kPppSetup) {
        ASSERT_TRUE(guest_->Configure(setup)) << guest_->Console();
        guest_fd_ = guest_->OpenLine();
        ASSERT_GE(guest_fd_, 0) << guest_->pty_path();
        // What the last case's peer wrote is still in the line.
        uint8_t stale[4096];
        for (int i = 0; i < 1000 && ::read(guest_fd_, stale, sizeof stale) > 0; ++i) {
        }
    }

    void TearDown() override {
        if (dialer_ > 0) {
            kill(dialer_, SIGTERM);
            const Exit e = WaitExit(dialer_, 30s);
            if (!e.exited && e.signal == 0) KillAndReap(dialer_);
            dialer_ = -1;
        }
        if (HasFailure()) std::printf("--- linkup output:\n%s\n", ReadFile(root_.path() + "/linkup.out").c_str());
        modem_.reset();
        if (guest_fd_ >= 0) ::close(guest_fd_);
        guest_fd_ = -1;
        DialupSessionTest::TearDown();
    }

    void SetDialer(const std::string& phones, uint8_t auto_redial, int max_redials, uint8_t dial_option) {
        ASSERT_EQ(ws::SetDialerSettings(slot_, ShortString("dialer"), ShortString("test-only"), ShortString(phones),
                                        1, auto_redial, max_redials, dial_option, 0),
                  0);
    }

    void StartModem(ModemScript script) {
        ASSERT_NO_FATAL_FAILURE(OpenGuest());
        StartModemOnGuest(std::move(script));
    }
    void StartModemOnGuest(ModemScript script) {
        script.bridge_fd = guest_fd_;
        modem_ = std::make_unique<ScriptedModem>(modem_pty_.master(), std::move(script));
    }

    // The real program, headless, for the interface and the profile (its
    // blank written as "~"); its output goes to a file for a failure's report.
    void StartDialer() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const std::string slot = std::to_string(slot_), profile = "-profile=Peer~line";
        const std::string out = root_.path() + "/linkup.out";
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(out_fd, 0);
        const char* argv[] = {LINKUP_PATH, slot.c_str(), profile.c_str(), nullptr};
        dialer_ = fork();
        if (dialer_ == 0) {
            ::dup2(out_fd, 1);
            ::dup2(out_fd, 2);
            ::execv(LINKUP_PATH, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out_fd);
        ASSERT_GT(dialer_, 0);
    }

    // Ends the program as a session's end does; it must free the interface.
    void StopDialer() {
        ASSERT_GT(dialer_, 0);
        kill(dialer_, SIGTERM);
        const Exit e = WaitExit(dialer_, 30s);
        if (!e.exited && e.signal == 0) KillAndReap(dialer_);
        dialer_ = -1;
        EXPECT_TRUE(e.exited) << "signal " << e.signal;
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(ws::GetInterfaceState(slot_), 0);
    }

    // Waits (bounded) for the interface state, while the dialer runs.
    bool WaitState(int state, std::chrono::seconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ws::GetInterfaceState(slot_) == state) return true;
            if (dialer_ > 0 && waitpid(dialer_, nullptr, WNOHANG) == dialer_) {
                dialer_ = -1;
                ADD_FAILURE() << "linkup ended";
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The dial commands the modem was given, in order.
    std::vector<std::string> Dials() const {
        std::vector<std::string> dials;
        for (const std::string& c : modem_->Commands())
            if (c.rfind("ATD", 0) == 0) dials.push_back(c);
        return dials;
    }

    // Checks the log's last session: a start line for the number and a
    // finish line with the profile and interface, a well-formed length and
    // the four counters: bytes read and bytes written at least `bytes` each,
    // and frames in and out, at least one full frame's worth of them.
    void CheckLoggedSession(const std::string& number, uint64_t bytes) {
        const std::vector<LogLine> log = ReadLog(log_path_);
        ASSERT_FALSE(log.empty()) << "no session log at " << log_path_;
        const std::string tag = "[" + std::string(kProfile).substr(0, 4);  // "[Peer" "line:N]"
        const std::string where = "line:" + std::to_string(slot_) + "]";
        for (const LogLine& l : log) {
            ASSERT_GE(l.words.size(), 6u);
            EXPECT_EQ(l.words[2], tag);
            EXPECT_EQ(l.words[3], where);
        }
        // The connect's start line and the hang-up's finish line, both for
        // the number that answered.
        ASSERT_GE(log.size(), 2u);
        const LogLine& start = log[log.size() - 2];
        EXPECT_EQ(start.words[4], number);
        EXPECT_EQ(start.words[5], "start");
        const LogLine& last = log.back();
        EXPECT_EQ(last.words[4], number);
        ASSERT_EQ(last.words.size(), 11u);
        EXPECT_EQ(last.words[5], "finish") << "a hang-up that is not final";
        const std::string& length = last.words[6];
        ASSERT_EQ(length.size(), 12u) << length;
        EXPECT_EQ(length.substr(0, 4), "000-");
        EXPECT_GE(std::stoull(last.words[7]), bytes) << "bytes read";
        EXPECT_GE(std::stoull(last.words[8]), bytes) << "bytes written";
        EXPECT_GE(std::stoull(last.words[9]), bytes / 1500) << "frames in";
        EXPECT_GE(std::stoull(last.words[10]), bytes / 1500) << "frames out";
    }

    std::string home_, log_path_;
    PtyPair modem_pty_;
    int guest_fd_ = -1;
    std::unique_ptr<ScriptedModem> modem_;
    pid_t dialer_ = -1;
};

// Started for its interface with "dial on load", the dialer dials at once;
// the modem's first answer decides the way to the online link.
struct ConnectCase {
    const char* name;
    const char* first_result;
    std::vector<std::string> later;
    std::vector<std::string> dials;  // the dial commands expected
};

class LinkupDials : public LinkupPeer, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(LinkupDials, ComesOnlineAndCarriesData) {
    const ConnectCase& c = GetParam();
    ModemScript script;
    script.dial_result = c.first_result;
    script.later_results = c.later;
    ASSERT_NO_FATAL_FAILURE(StartModem(script));
    ASSERT_NO_FATAL_FAILURE(SetDialer("5550100;5550199", 1, 3, kLoginOnLoad));
    ASSERT_NO_FATAL_FAILURE(StartDialer());
    ASSERT_TRUE(WaitState(kOnline)) << "state " << ws::GetInterfaceState(slot_) << "\n" << guest_->Console();
    EXPECT_EQ(Dials(), c.dials);
    // The link's address is the one pppd assigned; its gateway the guest.
    uint32_t address = 0, netmask = 0, gateway = 0;
    int mtu = 0;
    ASSERT_EQ(ws::GetInterfaceSettings(slot_, &address, &netmask, &gateway, &mtu), 0);
    EXPECT_EQ(address, Ip(kHostIp));
    EXPECT_EQ(gateway, Ip(kGuestIp));
    ASSERT_NO_FATAL_FAILURE(EchoChecked(kBulk, 7));
    ASSERT_NO_FATAL_FAILURE(StopDialer());
    CheckLoggedSession(c.dials.back().substr(4), kBulk);
}

INSTANTIATE_TEST_SUITE_P(
    Modem, LinkupDials,
    ::testing::Values(ConnectCase{"Connect", "CONNECT 115200", {}, {"ATDT5550100"}},
                      ConnectCase{"BusyThenConnect", "BUSY", {"CONNECT 115200"}, {"ATDT5550100", "ATDT5550199"}}),
    [](const ::testing::TestParamInfo<ConnectCase>& i) { return std::string(i.param.name); });

// A call the far end never answers, with no redial: one dial, then the dialer
// gives the interface up for good and stays running.
TEST_F(LinkupPeer, NoCarrierWithoutRedialGivesUp) {
    ModemScript script;
    script.dial_result = "NO CARRIER";
    ASSERT_NO_FATAL_FAILURE(StartModem(script));
    ASSERT_NO_FATAL_FAILURE(SetDialer("5550100", 0, 1, kLoginOnLoad));
    ASSERT_NO_FATAL_FAILURE(StartDialer());
    // Only a final hang-up leaves the interface in this state.
    ASSERT_TRUE(WaitState(kFreed, 60s)) << "state " << ws::GetInterfaceState(slot_);
    EXPECT_EQ(Dials(), std::vector<std::string>{"ATDT5550100"});
    ASSERT_NO_FATAL_FAILURE(StopDialer());
    // The attempt's start, and its end as a final hang-up.
    const std::vector<LogLine> log = ReadLog(log_path_);
    ASSERT_FALSE(log.empty());
    ASSERT_GE(log.back().words.size(), 6u);
    EXPECT_EQ(log.back().words[5], "fail");
}

// Dial on demand: started for its interface with "login on activity", the
// dialer arms it and waits; the first frame a client sends makes it dial, and
// the client's connection goes through once the link is up.
TEST_F(LinkupPeer, DialOnDemand) {
    ModemScript script;
    ASSERT_NO_FATAL_FAILURE(StartModem(script));
    ASSERT_NO_FATAL_FAILURE(SetDialer("5550100", 1, 3, kLoginOnActivity));
    // Until the link gives it its own, the interface's address and route are
    // the ones stored.
    ASSERT_EQ(ws::SetInterfaceSettings(slot_, Ip(kHostIp), Ip("255.255.255.0"), Ip(kGuestIp), 1500), 0);
    ASSERT_NO_FATAL_FAILURE(StartDialer());
    ASSERT_TRUE(WaitState(kOnDemand, 30s)) << "state " << ws::GetInterfaceState(slot_);
    EXPECT_TRUE(Dials().empty()) << "dialled before any traffic";
    ASSERT_NO_FATAL_FAILURE(EchoChecked(kBulk / 4, 11));
    EXPECT_EQ(ws::GetInterfaceState(slot_), kOnline);
    EXPECT_EQ(Dials(), std::vector<std::string>{"ATDT5550100"});
    ASSERT_NO_FATAL_FAILURE(StopDialer());
    CheckLoggedSession("5550100", kBulk / 4);
}

// SLIP with a scripted login: the modem's terminal server asks for the user
// and password and announces the address, which the script reads; the
// dialer takes it for the link, and slattach's SLIP carries the data.
TEST_F(LinkupPeer, SlipWithALoginScript) {
    ASSERT_NO_FATAL_FAILURE(OpenGuest("peer_mode=slip"));
    ModemScript script;
    script.login_prompts = {"\r\nlogin: ", "password: "};
    script.after_login = "\r\nSLIP session from 192.0.2.1 to 192.0.2.2 beginning\r\n";
    ASSERT_NO_FATAL_FAILURE(StartModemOnGuest(script));
    const std::string login = root_.path() + "/login slip.cmd";
    std::ofstream(login) << "input 20 ogin:\n"
                            "output $username\\r\n"
                            "input 20 assword:\n"
                            "output $password\\r\n"
                            "input 20 to\n"
                            "address 20\n"
                            "display \"address \" $ip\n";
    ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("slip_ppp"), 1), 0);
    ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("cslip"), 0), 0);
    ASSERT_EQ(ws::set_interfacesetting_i(slot_, ShortString("loginoption"), 2), 0);
    ASSERT_EQ(ws::set_interfacesetting_s(ShortString(login), slot_, ShortString("login-script")), 0);
    ASSERT_NO_FATAL_FAILURE(SetDialer("5550100", 0, 1, kLoginOnLoad));
    ASSERT_NO_FATAL_FAILURE(StartDialer());
    ASSERT_TRUE(WaitState(kOnline, 60s)) << "state " << ws::GetInterfaceState(slot_) << "\n" << guest_->Console();
    EXPECT_EQ(modem_->LoginAnswers(), (std::vector<std::string>{"dialer", "test-only"}));
    uint32_t address = 0, netmask = 0, gateway = 0;
    int mtu = 0;
    ASSERT_EQ(ws::GetInterfaceSettings(slot_, &address, &netmask, &gateway, &mtu), 0);
    EXPECT_EQ(address, Ip(kHostIp)) << "the address the script read";
    ASSERT_NO_FATAL_FAILURE(EchoChecked(kBulk, 13));
    ASSERT_NO_FATAL_FAILURE(StopDialer());
    CheckLoggedSession("5550100", kBulk);
}

}  // namespace
}  // namespace quenlo_test
