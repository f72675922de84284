// The link against a scripted authenticating peer (python3 with hashlib)
// over a socket pair: PAP, then CHAP with a re-challenge of the opened link.
// Everything on the line is captured and dissected by tshark.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/common/ipdef.h"
#include "dialer/link/link_trace.h"
#include "dialer/link/ppp_link.h"
#include "tests/unit/link/fake_line.h"
#include "tests/unit/link/ppp_capture.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives python3 the
// test's own environment.
extern char** environ;

namespace {

using linktest::Bytes;
using linktest::SocketLine;

// The defaults describe a run that failed: RunPeer returns them unchanged when setup fails, and
// peer_status stays -1 unless the script exits normally.
struct Session {
    std::string peer_output;
    int peer_status = -1;
    bool went_up = false;
    std::string status_at_end;  // the step that took the link out of lsUp
    std::uint16_t came_up = 0;
    std::uint32_t address = 0, gateway = 0;
    std::uint16_t online_mtu = 0;
    std::vector<SocketLine::Frame> frames;
};

std::vector<std::string> trace;
void Collect(std::string_view line) { trace.emplace_back(line); }

// Starts the script on one end of a socket pair, polls the link on the other until it has been up
// and gone down again, then collects the script's exit status and output. A 20-second limit bounds
// the polling.
Session RunPeer(const std::string& mode) {
    Session s;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return s;
    int out[2];
    if (pipe(out) != 0) return s;
    const std::string script = std::string(QUENLO_SOURCE_DIR) + "/tests/unit/link/ppp_peer.py";
    // The descriptor is inherited under the same number, so the script can be told it as decimal
    // text.
    const std::string fd = std::to_string(sv[1]);
    const char* argv[] = {"python3", script.c_str(), fd.c_str(), mode.c_str(), "alice", "s3cret-of-alice", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child must not hold our end of the pair, or closing it here would never look like a
    // hangup to the script.
    posix_spawn_file_actions_addclose(&actions, sv[0]);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends. An open out[1] here would keep the read
    // loop at the bottom from ever seeing end of file.
    close(sv[1]);
    close(out[1]);
    if (rc != 0) {
        close(sv[0]);
        close(out[0]);
        return s;
    }
    {
        // The peer's socket end is blocking for the script; ours is not.
        SocketLine line(sv[0]);
        auto del = [](TPppLink* l) {
            l->DONE();
            delete l;
        };
        // Declared after line, so it is destroyed first and DONE still runs with a live line under
        // it.
        std::unique_ptr<TPppLink, decltype(del)> link(new TPppLink(&line), del);
        // The same name and password are passed to the script in argv; a change to one side needs
        // the other changed too.
        link->user_name = ShortString("alice");
        link->password = ShortString("s3cret-of-alice");
        link->ATTACH();
        link->START();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until && line.CALL_STATE() == csConnected) {
            line.WaitReadable(10);
            link->BEGINPOLL();
            // The layers come up in different polls, so the bits are gathered with OR. The read
            // stands before the break below so that the last poll counts too.
            s.came_up |= link->TAKE_CAME_UP();
            if (link->link_state == lsUp && !s.went_up) {
                s.went_up = true;
                std::uint32_t mtu = 0;
                // Both mtu results are discarded; the value the test checks comes from ONLINE_MTU.
                link->GET_DRIVER(s.address, mtu, s.gateway, mtu);
                s.online_mtu = link->ONLINE_MTU();
            }
            // went_up keeps the states before the first lsUp from being taken for the end of the
            // session.
            if (s.went_up && link->link_state != lsUp) {
                // The peer's Terminate-Request brings LCP down: the end of the session.
                s.status_at_end = link->status_text.str();
                for (int i = 0; i < 5; ++i) link->BEGINPOLL();  // the Terminate-Ack goes out
                break;
            }
        }
        // Copied here because line, which owns the frames, ends with this block.
        s.frames = line.frames;
    }
    // The script ends by itself after the Terminate-Ack; a bounded wait, then kill.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            s.peer_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        usleep(10000);
    }
    if (s.peer_status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) s.peer_output.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    return s;
}

void CheckCapture(const Session& s, const std::string& name, const char* auth_name) {
    // A failed ASSERT returns from this function, so a nearly empty capture is not passed on to be
    // dissected.
    ASSERT_GT(s.frames.size(), 8u);
    quenlo_test::CheckPppCapture(s.frames, name, {"PPP Link Control Protocol", "PPP IP Control Protocol", auth_name});
}

TEST(PppPeer, PapLogin) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    trace.clear();
    LINK_TRACE::SET_SINK(Collect);
    // Both the sink and these bits are global, so they are reset right after the run to keep later
    // tests untraced.
    LINK_TRACE::WORD = LINK_TRACE::TRACE_PPP | LINK_TRACE::TRACE_COMMS;
    const Session s = RunPeer("pap");
    LINK_TRACE::WORD = 0;
    LINK_TRACE::SET_SINK(nullptr);
    bool dumped = false;
    for (const std::string& line : trace) {
        // C023 is the PAP protocol number. Without proof that such a frame was dumped, the
        // password checks below would also pass on an empty trace.
        dumped = dumped || line.rfind("SND[C023]", 0) == 0;
        // The start of the password as hex: four characters with spaces between the bytes, then
        // three without.
        EXPECT_EQ(line.find("73 33 63 72"), std::string::npos) << "the password in a trace: " << line;
        EXPECT_EQ(line.find("733363"), std::string::npos) << line;
    }
    EXPECT_TRUE(dumped) << "the PAP request was dumped, masked";
    EXPECT_EQ(s.peer_status, 0) << s.peer_output;
    EXPECT_EQ(s.peer_output, "OK pap ipcp\n");
    EXPECT_TRUE(s.went_up);
    // Equality, not a mask test: a CHAP bit here would fail too.
    EXPECT_EQ(s.came_up, CAME_UP_LCP | CAME_UP_PAP | CAME_UP_IPCP);
    EXPECT_EQ(ipdef::IP_STR(s.address).str(), "192.0.2.2");
    EXPECT_EQ(ipdef::IP_STR(s.gateway).str(), "192.0.2.1");
    EXPECT_EQ(s.status_at_end, "LCP down");
    EXPECT_EQ(s.online_mtu, 1400) << "no more than the peer's MRU";
    // Placed after the other checks, so they still run on a machine without tshark.
    TSHARK_OR_SKIP();
    CheckCapture(s, "pap", "PPP Password Authentication Protocol");
}

TEST(PppPeer, ChapLoginStaysUpAcrossReChallenge) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const Session s = RunPeer("chap");
    EXPECT_EQ(s.peer_status, 0) << s.peer_output;
    // The script's line names both challenges, so a run that ended before the second one cannot
    // pass.
    EXPECT_EQ(s.peer_output, "OK chap1 ipcp chap2\n");
    EXPECT_TRUE(s.went_up);
    EXPECT_EQ(s.status_at_end, "LCP down") << "only the peer's Terminate-Request ended the link";
    EXPECT_EQ(s.came_up, CAME_UP_LCP | CAME_UP_CHAP | CAME_UP_IPCP);
    TSHARK_OR_SKIP();
    CheckCapture(s, "chap", "PPP Challenge Handshake Authentication Protocol");
}

}  // namespace
