// The manager's trace and socket pages against a running stack in a
// namespace of the test's own, with Linux as the peer: the trace view and
// the trace file fill while Linux pings the stack with the IP trace on, and
// a connection that Linux's nc holds with a server of another process shows
// in the socket grid; killing its row makes the stack close it, as tshark
// sees: a FIN, or a reset when the server asked its close not to linger.

// Before the system's network headers, whose macros would take its names.
#include "winsock/winsock.h"
namespace {
constexpr int kAfInet = wsock32::AF_INET;
constexpr int kStream = wsock32::SOCK_STREAM;
constexpr int kTcp = wsock32::IPPROTO_TCP;
constexpr int kSolSocket = wsock32::SOL_SOCKET;
constexpr int kSoLinger = wsock32::SO_LINGER;
}  // namespace
#include "tests/integration/winsock_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include "manager/managerviews.h"
#include "tests/integration/netns.h"
#include "tests/unit/manager/views_probe.h"

using namespace quenlo_test;
using namespace std::chrono_literals;
namespace ws = wsock32;
using mgr_test::FindRow;
using mgr_test::PressCell;
using mgr_test::Shot;
using mgr_test::Shows;
using mgr_test::ViewLines;
using mgr_test::WaitFor;

namespace {

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::string> lines;
    std::string text = s.str();
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;  // a line not yet ended is not whole
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// A server of its own process on the stack: accepts one connection on
// `port`, reports its descriptor, and waits in a receive until the socket
// goes. linger_off: SO_LINGER {1, 0} on the accepted socket.
class ServerProcess {
public:
    ServerProcess(std::uint16_t port, bool linger_off) {
        int p[2];
        if (pipe(p) != 0) return;
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            fd_ = p[1];
            _exit(Serve(port, linger_off) ? 0 : 1);
        }
        close(p[1]);
        lines_.Take(p[0]);
    }
    ~ServerProcess() { KillAndReap(pid_); }

    std::string Line(std::chrono::milliseconds limit = 30s) {
        std::string line;
        return lines_.Next(line, limit) ? line : "";
    }

private:
    void Say(const std::string& text) const {
        const std::string l = text + "\n";
        if (write(fd_, l.data(), l.size()) < 0) _exit(3);
    }
    bool Serve(std::uint16_t port, bool linger_off) const {
        ws::WSADATA data;
        if (ws::WSAStartup(ws::MAKEWORD(1, 1), &data) != 0) return Say("no start"), false;
        ws::SOCKET l = ws::socket(kAfInet, kStream, kTcp);
        ws::sockaddr_in at = In("192.0.2.2", port);
        if (ws::bind(l, Sa(at), sizeof at) != 0 || ws::listen(l, 1) != 0) return Say("no listener"), false;
        Say("listening");
        ws::SOCKET c = ws::accept(l, nullptr, nullptr);
        if (c == ws::INVALID_SOCKET) return Say("no accept"), false;
        if (linger_off) {
            ws::linger lg{1, 0};
            if (ws::setsockopt(c, kSolSocket, kSoLinger, reinterpret_cast<const char*>(&lg), sizeof lg) != 0)
                return Say("no linger"), false;
        }
        Say("accepted " + std::to_string(c));
        char buf[64];
        const int n = ws::recv(c, buf, sizeof buf, 0);
        Say("recv " + std::to_string(n) + " " + std::to_string(ws::WSAGetLastError()));
        ws::closesocket(l);
        ws::WSACleanup();
        ws::CloseProcessDevice();
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    LineReader lines_;
};

class ManagerPagesPeer : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        trace_page_ = std::make_unique<QWidget>();
        socket_page_ = std::make_unique<QWidget>();
        views_ = new man1::TManagerViews(stack_, trace_page_.get(), socket_page_.get());
    }
    void TearDown() override {
        // Before the daemon goes: the timer calls the stack.
        views_ = nullptr;
        trace_page_.reset();
        socket_page_.reset();
        TapPeerTest::TearDown();
    }

    void ShowPage(QWidget* page) {
        page->setGeometry(0, 0, 456, 380);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page));
    }

    man1::WinsockStack stack_;
    std::unique_ptr<QWidget> trace_page_;
    std::unique_ptr<QWidget> socket_page_;
    man1::TManagerViews* views_ = nullptr;
};

TEST_F(ManagerPagesPeer, TraceViewAndTraceFileFillWhileLinuxPings) {
    ASSERT_NO_FATAL_FAILURE(ShowPage(views_->TraceOptions));
    const std::string path = root_.path() + "/quenlo.log";
    views_->SetAskTraceFile([&] { return std::optional<std::string>(path); });
    views_->SaveTraceButton->click();
    ASSERT_TRUE(Shows(*views_->MainViewer, "creating trace file " + path));
    mgr_test::ClickBox(views_->IPTrace);
    ASSERT_TRUE(views_->IPTrace->isChecked());

    Background ping(ns_->In({"/bin/ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", kStack}), root_.path() + "/ping.log");
    // Each echo shows as Linux's request and the stack's answer.
    auto echoes = [&](const std::string& from, const std::string& to) {
        int n = 0;
        for (const std::string& l : ViewLines(*views_->MainViewer))
            if (l.find("IP " + from) != std::string::npos && l.find("->" + to) != std::string::npos &&
                l.find(" prot 1 ") != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return echoes(kLinux, kStack) >= 3 && echoes(kStack, kLinux) >= 3; }, 30s))
        << ping.Log();
    Exit e = ping.Wait(30s);
    EXPECT_TRUE(e.exited && e.code == 0) << ping.Log();
    Shot(views_->TraceOptions, "trace_options");

    // Nothing new comes once the switch is off; then the copy ends.
    mgr_test::ClickBox(views_->IPTrace);
    QTest::qWait(300);
    views_->SaveTraceButton->click();
    EXPECT_FALSE(views_->Trace.TraceFileOn);

    // The file holds the lines the view showed from the moment it was made.
    std::vector<std::string> shown = ViewLines(*views_->MainViewer);
    auto from = std::find(shown.begin(), shown.end(), "creating trace file " + path);
    ASSERT_NE(from, shown.end());
    shown.erase(shown.begin(), from + 1);
    const std::vector<std::string> file = FileLines(path);
    ASSERT_GE(file.size(), 6u);
    ASSERT_LE(file.size(), shown.size());
    EXPECT_EQ(file, std::vector<std::string>(shown.begin(), shown.begin() + static_cast<long>(file.size())));
}

class KillSocketPeer : public ManagerPagesPeer, public ::testing::WithParamInterface<bool> {};

TEST_P(KillSocketPeer, TheGridShowsTheConnectionAndKillingItsRowClosesIt) {
    const bool linger_off = GetParam();
    const std::uint16_t port = linger_off ? 7402 : 7401;
    ASSERT_NO_FATAL_FAILURE(ShowPage(views_->SocketStatus));

    Capture capture(*ns_, kTap, "tcp port " + std::to_string(port) + " or icmp", root_.path() + "/kill.pcap");
    ASSERT_TRUE(capture.Started()) << capture.Log();
    // Echoes of the stack that the capture shows by their size: once one has
    // been seen, the capture surely holds all that came before it.
    auto mark = [&](int size) {
        return capture.Mark(
            [this, size] {
                InNs({"/bin/ping", "-n", "-c", "1", "-W", "1", "-s", std::to_string(size), kStack}, 10s);
            },
            "ICMP " + std::to_string(42 + size) + " Echo (ping) reply");
    };
    ASSERT_TRUE(mark(56)) << capture.Log();

    ServerProcess server(port, linger_off);
    ASSERT_EQ(server.Line(), "listening");
    Background nc(ns_->In({"nc", "-n", kStack, std::to_string(port)}), root_.path() + "/nc.log");
    const std::string accepted = server.Line();
    ASSERT_EQ(accepted.rfind("accepted ", 0), 0u) << accepted << nc.Log();
    const std::string descriptor = accepted.substr(9);

    const std::vector<std::pair<int, std::string>> row_cells = {
        {0, descriptor}, {1, "T"}, {2, std::string(kStack) + ":" + std::to_string(port)}, {6, "established"}};
    ASSERT_TRUE(WaitFor([&] { return FindRow(*views_, row_cells) > 0; }, 20s));
    const int row = FindRow(*views_, row_cells);
    EXPECT_EQ(views_->Cell(3, row).rfind(std::string(kLinux) + ":", 0), 0u) << views_->Cell(3, row);
    Shot(views_->SocketStatus, linger_off ? "socket_status_linger" : "socket_status");

    PressCell(*views_, 1, row);
    views_->Killsocket1->trigger();
    EXPECT_TRUE(Shows(*views_->MainViewer, "1 " + std::to_string(row)));
    EXPECT_TRUE(Shows(*views_->MainViewer, "kill socket " + descriptor));
    ASSERT_TRUE(WaitFor([&] { return views_->KillsRunning() == 0; }));
    // The test process administers the stack (root): nothing refused.
    for (const std::string& l : ViewLines(*views_->MainViewer)) EXPECT_EQ(l.find("unable to kill"), std::string::npos) << l;
    // The next ticks show the descriptor gone.
    EXPECT_TRUE(WaitFor([&] { return FindRow(*views_, {{0, descriptor}}) == 0; }, 20s));
    // The server's receive ends; Linux's nc sees the end of the connection.
    EXPECT_EQ(server.Line().rfind("recv ", 0), 0u);
    EXPECT_EQ(nc.Wait(20s).exited, true) << nc.Log();

    ASSERT_TRUE(mark(57)) << capture.Log();
    const std::vector<std::string> fields = {"tcp.srcport", "tcp.flags.fin", "tcp.flags.reset"};
    Output o = capture.Fields(fields, "tcp.srcport == " + std::to_string(port));
    ASSERT_EQ(o.code, 0) << o.text;
    int fins = 0, resets = 0;
    for (const auto& f : FieldRows(o.text, fields, 3)) {
        const auto set = [](const std::string& v) { return v == "1" || v == "True"; };
        fins += set(f.at("tcp.flags.fin")) ? 1 : 0;
        resets += set(f.at("tcp.flags.reset")) ? 1 : 0;
    }
    // Every frame, for a failure's message only.
    auto all = [&] {
        return TsharkFields(capture.path(), {"frame.number", "ip.src", "tcp.srcport", "tcp.dstport", "tcp.flags.str"})
            .text;
    };
    if (linger_off) {
        EXPECT_EQ(fins, 0) << o.text;
        EXPECT_EQ(resets, 1) << o.text << all();
    } else {
        EXPECT_GE(fins, 1) << o.text << all();
        EXPECT_EQ(resets, 0) << o.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Close, KillSocketPeer, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "LingerOffResets" : "DefaultFin"; });

}  // namespace
