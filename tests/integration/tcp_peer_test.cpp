// TCP against the Linux kernel over a TAP adapter: the daemon runs inside a
// network namespace of the test's own, client processes forked from the test
// make the Winsock calls, and Linux's own sockets (python3, nc) are the peers.
// Opens both ways, a megabyte each way with half-closes, a refused connect,
// a peer without TCP options but MSS, a slow reader, both directions at once
// from two threads, resets that end blocked calls, a crowd beyond the
// backlog, a run of connections that must leave nothing behind, a client
// killed in a blocked receive, a SYN flood at four listeners, and loss
// inside the stack's IP layer (the daemon's QUENLO_TEST_IP_LOSS seam).
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Before the system's network headers, whose macros would take its names.
#include "winsock/winsock.h"
namespace {
constexpr int kAfInet = wsock32::AF_INET;
constexpr int kStream = wsock32::SOCK_STREAM;
constexpr int kTcp = wsock32::IPPROTO_TCP;
}  // namespace
#include "tests/integration/peer_client.h"
#include "tests/integration/winsock_helpers.h"
#include "tests/integration/netns.h"

using namespace quenlo_test;
using namespace std::chrono_literals;
namespace ws = wsock32;

namespace {

// The Linux side: one program, its part chosen by the first argument.
//   MODE PORT [ARG] [MSS]   (ARG "-" when the mode takes none; MSS 0 = the default)
const char* const kLinuxPeer = R"PY(
import hashlib, socket, sys
LINUX, STACK = '192.0.2.1', '192.0.2.2'
mode, port = sys.argv[1], int(sys.argv[2])
arg = sys.argv[3] if len(sys.argv) > 3 else '-'
mss = int(sys.argv[4]) if len(sys.argv) > 4 else 0
def say(*a): print(*a, flush=True)
def tune(s):
    if mss: s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
def listener():
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); tune(l)
    l.bind((LINUX, port)); l.listen(16); l.settimeout(120); say('listening'); return l
def accept(l):
    c, _ = l.accept(); c.settimeout(120); return c
def connect():
    c = socket.socket(); tune(c); c.settimeout(120); c.connect((STACK, port)); return c
def to_end(c):
    parts = []
    while True:
        b = c.recv(65536)
        if not b: return b''.join(parts)
        parts.append(b)
def digest(b): return '%d %s' % (len(b), hashlib.sha256(b).hexdigest())
def exchange(c):
    c.sendall(arg.encode() + b'\n'); c.shutdown(socket.SHUT_WR)
    say('got', to_end(c).decode().strip()); c.close()
if mode == 'exchange-server': exchange(accept(listener()))
elif mode == 'exchange-client': exchange(connect())
elif mode == 'sink':
    # The stack sends and shuts its side; the answer follows the end of its data.
    c = accept(listener()); d = digest(to_end(c)); say('got', d)
    c.sendall(d.encode() + b'\n'); c.close()
elif mode == 'source':
    # Linux sends and shuts its side first, then reads the stack's answer to the end.
    c = connect(); c.sendall(open(arg, 'rb').read()); c.shutdown(socket.SHUT_WR)
    say('reply', to_end(c).decode().strip()); c.close()
elif mode == 'serve':
    l = listener()
    for i in range(int(arg)):
        c = accept(l); to_end(c); c.close()
    say('served', arg)
elif mode == 'visit':
    for i in range(int(arg)):
        c = connect(); c.sendall(b'visit'); c.shutdown(socket.SHUT_WR); to_end(c); c.close()
    say('visited', arg)
elif mode == 'hold':
    c = accept(listener()); say('accepted')
    try:
        say('eof' if not c.recv(16) else 'data')
    except ConnectionResetError:
        say('reset')
elif mode == 'reset':
    # A small receive buffer, a pause, then an abortive close: Linux sends a reset.
    import struct, time
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    l.bind((LINUX, port)); l.listen(4); l.settimeout(120); say('listening')
    c = accept(l); say('accepted'); time.sleep(float(arg))
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close(); say('reset sent')
elif mode == 'duplex':
    # Sends the file and reads at the same time, each to its end.
    import threading
    c = accept(listener())
    def send():
        c.sendall(open(arg, 'rb').read()); c.shutdown(socket.SHUT_WR)
    t = threading.Thread(target=send); t.start()
    d = digest(to_end(c)); t.join(); say('got', d); c.close()
elif mode == 'crowd':
    # ARG connections at once, each sending its number and reading the answer to the end.
    import threading
    good = []
    def one(i):
        try:
            c = connect(); c.sendall(b'%d' % i); c.shutdown(socket.SHUT_WR)
            if to_end(c) == b'ok %d' % i: good.append(i)
            c.close()
        except OSError as e:
            say('connection', i, e)
    ts = [threading.Thread(target=one, args=(i,)) for i in range(int(arg))]
    for t in ts: t.start()
    for t in ts: t.join()
    say('crowd', len(good))
elif mode == 'echo':
    c = accept(listener()); say('accepted')
    while True:
        b = c.recv(4096)
        if not b: break
        c.sendall(b)
    say('echo done')
)PY";

constexpr const char* kLinux = "192.0.2.1";
constexpr const char* kStack = "192.0.2.2";

// ---- The stack's side, in a client process: each returns "" or what went wrong.

std::string Connect(std::uint16_t port, ws::SOCKET& s) {
    s = ws::socket(kAfInet, kStream, kTcp);
    if (s == ws::INVALID_SOCKET) return Err("socket");
    ws::sockaddr_in to = In(kLinux, port);
    return ws::connect(s, Sa(to), sizeof to) == 0 ? "" : Err("connect");
}

std::string Listen(std::uint16_t port, ws::SOCKET& s) {
    s = ws::socket(kAfInet, kStream, kTcp);
    if (s == ws::INVALID_SOCKET) return Err("socket");
    ws::sockaddr_in at = In(kStack, port);
    if (ws::bind(s, Sa(at), sizeof at) != 0) return Err("bind");
    return ws::listen(s, 5) == 0 ? "" : Err("listen");
}

std::string Accept(ws::SOCKET listener, ws::SOCKET& s) {
    ws::sockaddr_in from{};
    int len = sizeof from;
    s = ws::accept(listener, Sa(from), &len);
    if (s == ws::INVALID_SOCKET) return Err("accept");
    if (len != 16 || from.sin_addr.s_addr != ws::inet_addr(kLinux)) return "accept gave another peer address";
    return "";
}

// A client process running `body`; its lines come back over a pipe.
class Child {
public:
    explicit Child(const std::function<std::string(Child&)>& body) {
        int p[2];
        if (pipe(p) != 0) return;
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            fd_ = p[1];
            std::string why = body(*this);
            Say(why.empty() ? "passed" : "FAILED: " + why);
            ws::CloseProcessDevice();
            _exit(why.empty() ? 0 : 1);
        }
        close(p[1]);
        lines_.Take(p[0]);
    }
    ~Child() { KillAndReap(pid_); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // In the child.
    void Say(const std::string& line) const {
        std::string l = line + "\n";
        if (write(fd_, l.data(), l.size()) < 0) _exit(3);
    }
    // In the parent: the next line ("" at the end or after the time limit).
    std::string Line(std::chrono::milliseconds limit = 60s) {
        std::string line;
        if (!lines_.Next(line, limit)) return "";
        text_ += line + "\n";
        return line;
    }
    // Waits for its last line; true when it passed.
    bool Passed(std::chrono::milliseconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string last;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::string l = Line(left);
            if (l.empty()) break;
            last = l;
            if (l == "passed" || l.rfind("FAILED", 0) == 0) break;
        }
        Exit e = WaitExit(pid_, 10s);
        pid_ = -1;
        return last == "passed" && e.exited && e.code == 0;
    }
    void Kill() { KillAndReap(pid_); }
    pid_t pid() const { return pid_; }
    const std::string& Text() const { return text_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;  // in the child: the pipe's write end
    LineReader lines_;
    std::string text_;
};

// The sockets the stack lists (request 1000): descriptor and TCP state.
struct Listed {
    std::uint32_t descriptor;
    std::uint8_t state;
};
std::vector<Listed> SocketList() {
    std::vector<Listed> out;
    for (std::uint32_t i = 0; i < 300; ++i) {
        std::uint8_t entry[65];
        if (ws::SockIo(1000, i, reinterpret_cast<std::uint64_t>(entry)).result != 0) break;
        Listed l{};
        std::memcpy(&l.descriptor, entry, 4);
        l.state = entry[64];
        out.push_back(l);
    }
    return out;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

std::size_t ThreadsOf(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

class TcpPeer : public TapPeerTest {
protected:
    // The daemon's environment for this test (the loss seam), set before it starts.
    virtual const char* Loss() const { return nullptr; }

    void SetUp() override {
        if (Loss()) setenv("QUENLO_TEST_IP_LOSS", Loss(), 1);
        TapPeerTest::SetUp();
        unsetenv("QUENLO_TEST_IP_LOSS");
        if (IsSkipped() || HasFatalFailure()) return;
        // Linux learns the stack (and the stack Linux) before the first SYN.
        Output ping = InNs({"/bin/ping", "-n", "-c", "1", "-W", "3", kStack});
        ASSERT_EQ(ping.code, 0) << ping.text;
    }

    // The Linux side, started in the background in the namespace.
    std::unique_ptr<Background> Peer(const std::vector<std::string>& args) const { return PythonPeer(kLinuxPeer, args); }
    std::unique_ptr<Background> PeerListening(const std::vector<std::string>& args) {
        auto p = Peer(args);
        EXPECT_TRUE(p->WaitFor("listening")) << p->Log();
        return p;
    }

    // `size` pseudo-random bytes in a file of the root folder.
    std::string DataFile(const std::string& name, std::size_t size, unsigned seed) const {
        std::mt19937 gen(seed);
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        return TapPeerTest::DataFile(name, data);
    }

    // What Linux's digest line names: "SIZE SHA256" of the file.
    static std::string DigestOf(const std::string& path) {
        return std::to_string(std::filesystem::file_size(path)) + " " + Sha256(path);
    }

    // A capture of TCP on the TAP device. tshark reports a moment before it
    // captures, so the exchange waits until a mark (an echo of the stack) has
    // been seen in the capture.
    struct TcpCapture {
        std::string pcap;
        std::unique_ptr<Background> tshark;
    };
    std::unique_ptr<TcpCapture> StartCapture(const std::string& name) {
        auto c = std::make_unique<TcpCapture>();
        c->pcap = root_.path() + "/" + name;
        c->tshark = std::make_unique<Background>(
            ns_->In({"tshark", "-n", "-l", "-P", "-i", kTap, "-f", "tcp or icmp", "-a", "duration:600", "-w",
                     c->pcap}),
            c->pcap + ".log");
        EXPECT_TRUE(c->tshark->WaitFor("Capturing on")) << c->tshark->Log();
        EXPECT_TRUE(Mark(*c, "56")) << c->tshark->Log();
        return c;
    }
    // An echo of the stack with `size` data bytes, once the capture shows it.
    bool Mark(TcpCapture& c, const std::string& size) {
        const std::string reply = "ICMP " + std::to_string(42 + std::stoi(size)) + " Echo (ping) reply";
        for (int i = 0; i < 30; ++i) {
            InNs({"/bin/ping", "-n", "-c", "1", "-W", "1", "-s", size, kStack}, 10s);
            if (c.tshark->WaitFor(reply, 1s)) return true;
        }
        return false;
    }
    // Stops the capture, once a last mark shows that it has taken in all
    // before it; the TCP frames as tshark dissects them, one vector of field
    // values per frame (display_filter narrows them further).
    std::vector<std::vector<std::string>> Frames(TcpCapture& c, const std::vector<std::string>& fields,
                                                 const std::string& display_filter = "tcp") {
        EXPECT_TRUE(Mark(c, "77")) << c.tshark->Log();
        c.tshark->Interrupt();
        return FieldLists(c.pcap, fields, display_filter);
    }
    static std::string Text(const std::vector<std::vector<std::string>>& frames, std::size_t limit = 60) {
        std::string s;
        for (std::size_t i = 0; i < frames.size() && i < limit; ++i) {
            for (const auto& v : frames[i]) s += v + " ";
            s += "\n";
        }
        return s;
    }

    // Stack → Linux: the stack connects, sends the file, shuts its sending
    // side, and reads Linux's answer to the end.
    void Upload(const std::string& path, std::uint16_t port, const std::string& mss = "0", bool one_send = false) {
        auto linux_side = PeerListening({"sink", std::to_string(port), "-", mss});
        const std::string expect = DigestOf(path) + "\n";
        Child child([&](Child&) {
            std::string data = ReadFile(path);
            ws::SOCKET s;
            std::string why = Connect(port, s);
            if (why.empty() && one_send) {
                int n = ws::send(s, data.data(), static_cast<int>(data.size()), 0);
                if (n != static_cast<int>(data.size()))
                    why = "one blocking send took " + std::to_string(n) + " of " + std::to_string(data.size());
            } else if (why.empty()) {
                why = SendAll(s, data);
            }
            if (why.empty() && ws::shutdown(s, 1) != 0) why = Err("shutdown");
            // Sending is shut: a further send fails at once (not connected
            // any more when Linux has already answered and closed).
            if (why.empty()) {
                int n = ws::send(s, "x", 1, 0);
                int e = ws::WSAGetLastError();
                if (n != -1 || (e != ws::WSAESHUTDOWN && e != ws::WSAENOTCONN))
                    why = "send after shutdown gave " + std::to_string(n) + ", error " + std::to_string(e);
            }
            std::string answer;
            if (why.empty()) why = RecvToEnd(s, answer);
            if (why.empty() && answer != expect)
                why = "Linux answered \"" + answer + "\"";
            if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
            return why;
        });
        EXPECT_TRUE(child.Passed(180s)) << child.Text();
        EXPECT_TRUE(linux_side->WaitFor("got " + DigestOf(path), 30s)) << linux_side->Log();
    }

    // Linux → stack: Linux connects to the stack's listener, sends the file
    // and shuts its sending side; the stack reads to the end, answers with the
    // byte count and closes.
    void Download(const std::string& path, std::uint16_t port, const std::string& mss = "0", int chunk = 65536,
                  int pause_ms = 0) {
        const std::string got = path + ".received";
        Child child([&](Child& me) {
            ws::SOCKET l, s;
            std::string why = Listen(port, l);
            me.Say(why.empty() ? "listening" : "not listening");
            if (why.empty()) why = Accept(l, s);
            std::string data;
            if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            if (why.empty()) why = RecvToEnd(s, data, 4u << 20, chunk);
            if (why.empty()) {
                FILE* f = fopen(got.c_str(), "wb");
                if (f) {
                    fwrite(data.data(), 1, data.size(), f);
                    fclose(f);
                }
                why = SendAll(s, "stack got " + std::to_string(data.size()) + "\n");
            }
            if (why.empty() && ws::closesocket(s) != 0) why = Err("closesocket");
            if (ws::closesocket(l) != 0 && why.empty()) why = Err("closesocket of the listener");
            return why;
        });
        ASSERT_EQ(child.Line(30s), "listening") << child.Text();
        auto linux_side = Peer({"source", std::to_string(port), path, mss});
        EXPECT_TRUE(child.Passed(180s)) << child.Text();
        const std::string size = std::to_string(std::filesystem::file_size(path));
        EXPECT_TRUE(linux_side->WaitFor("reply stack got " + size, 30s)) << linux_side->Log();
        EXPECT_EQ(Sha256(got), Sha256(path));
    }

    // Waits until the stack lists no socket at all.
    void ExpectNoSocketLeft() {
        EXPECT_TRUE(Eventually([] { return SocketList().empty(); }, 60s))
            << SocketList().size() << " sockets listed, the first in state "
            << (SocketList().empty() ? -1 : SocketList()[0].state);
    }
};

TEST_F(TcpPeer, ActiveAndPassiveOpensWithNcAndPython) {
    // Each side sends a line, shuts its sending side and reads the other's to the end.
    struct Case {
        const char* what;
        bool stack_connects;
        bool nc;
    };
    const Case cases[] = {
        {"the stack connects to nc", true, true},
        {"nc connects to the stack", false, true},
        {"the stack connects to python", true, false},
        {"python connects to the stack", false, false},
    };
    std::uint16_t port = 7001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++port;
        const std::string from_linux = std::string("hello from linux, ") + c.what;
        const std::string from_stack = std::string("hello from the stack, ") + c.what;
        std::vector<std::string> linux_cmd;
        if (c.nc) {
            std::string nc = "echo '" + from_linux + "' | nc -n -v -N " +
                             (c.stack_connects ? std::string("-l ") + kLinux : std::string(kStack)) + " " +
                             std::to_string(port);
            linux_cmd = ns_->In({"sh", "-c", nc});
        }
        std::unique_ptr<Background> linux_side;
        if (c.stack_connects) {
            if (c.nc) {
                linux_side = std::make_unique<Background>(linux_cmd, root_.path() + "/nc" + std::to_string(port));
                ASSERT_TRUE(linux_side->WaitFor("Listening on")) << linux_side->Log();
            } else {
                linux_side = PeerListening({"exchange-server", std::to_string(port), from_linux});
            }
        }
        Child child([&](Child& me) {
            ws::SOCKET s, l = ws::INVALID_SOCKET;
            std::string why;
            if (c.stack_connects) {
                why = Connect(port, s);
            } else {
                why = Listen(port, l);
                me.Say(why.empty() ? "listening" : "not listening");
                if (why.empty()) why = Accept(l, s);
            }
            if (why.empty()) why = SendAll(s, from_stack + "\n");
            if (why.empty() && ws::shutdown(s, 1) != 0) why = Err("shutdown");
            std::string got;
            if (why.empty()) why = RecvToEnd(s, got);
            if (why.empty() && got != from_linux + "\n") why = "got \"" + got + "\"";
            if (why.empty() && ws::closesocket(s) != 0) why = Err("closesocket");
            if (l != ws::INVALID_SOCKET && ws::closesocket(l) != 0 && why.empty()) why = Err("closesocket");
            return why;
        });
        if (!c.stack_connects) {
            ASSERT_EQ(child.Line(30s), "listening") << child.Text();
            if (c.nc)
                linux_side = std::make_unique<Background>(linux_cmd, root_.path() + "/nc" + std::to_string(port));
            else
                linux_side = Peer({"exchange-client", std::to_string(port), from_linux});
        }
        EXPECT_TRUE(child.Passed()) << child.Text();
        if (c.nc) {
            Exit e = linux_side->Wait(30s);
            EXPECT_TRUE(e.exited && e.code == 0) << linux_side->Log();
            EXPECT_NE(linux_side->Log().find(from_stack), std::string::npos) << linux_side->Log();
        } else {
            EXPECT_TRUE(linux_side->WaitFor("got " + from_stack, 30s)) << linux_side->Log();
        }
    }
    ExpectNoSocketLeft();
}

// Both half-closes: the stack shuts first and reads Linux's answer to the
// end; Linux shuts first and the stack reads to the end, then answers.
TEST_F(TcpPeer, OneMegabyteEachWayWithHalfCloses) {
    const std::string data = DataFile("megabyte", 1 << 20, 1);
    Upload(data, 7101);
    Download(data, 8101);
    ExpectNoSocketLeft();
}

// The dispatcher stages a send 1 MiB at a time; a blocking send of more
// still moves every byte before it returns.
TEST_F(TcpPeer, OneBlockingSendLongerThanAStageMovesItAll) {
    const std::string data = DataFile("three", 3 << 20, 9);
    Upload(data, 7151, "0", true);
    ExpectNoSocketLeft();
}

TEST_F(TcpPeer, RefusedConnectIsAnsweredByResetAndReported) {
    auto capture = StartCapture("refused.pcap");
    Child child([&](Child&) {
        ws::SOCKET s = ws::socket(kAfInet, kStream, kTcp);
        if (s == ws::INVALID_SOCKET) return Err("socket");
        ws::sockaddr_in to = In(kLinux, 7999);
        if (ws::connect(s, Sa(to), sizeof to) != -1) return std::string("connect succeeded");
        if (ws::WSAGetLastError() != ws::WSAECONNREFUSED) return Err("connect (other than refused)");
        if (ws::send(s, "x", 1, 0) != -1 || ws::WSAGetLastError() != ws::WSAENOTCONN)
            return Err("send on the refused socket (not WSAENOTCONN)");
        return ws::closesocket(s) == 0 ? "" : Err("closesocket");
    });
    EXPECT_TRUE(child.Passed()) << child.Text();
    auto frames = Frames(*capture, {"ip.src", "tcp.flags.syn", "tcp.flags.ack", "tcp.flags.reset", "tcp.seq_raw",
                                    "tcp.ack_raw"},
                         "tcp.port == 7999");
    // The stack's SYN with sequence number s, and Linux's RST+ACK acknowledging s + 1.
    std::vector<std::uint32_t> syns;
    std::vector<std::uint32_t> reset_acks;
    for (const auto& f : frames) {
        if (f[0] == kStack && f[1] == "1" && f[2] == "0") syns.push_back(static_cast<std::uint32_t>(std::stoul(f[4])));
        if (f[0] == kLinux && f[1] == "0" && f[2] == "1" && f[3] == "1")
            reset_acks.push_back(static_cast<std::uint32_t>(std::stoul(f[5])));
    }
    ASSERT_EQ(syns.size(), 1u) << Text(frames);
    ASSERT_EQ(reset_acks.size(), 1u) << Text(frames);
    EXPECT_EQ(reset_acks[0], syns[0] + 1) << Text(frames);
    ExpectNoSocketLeft();
}

// Linux without SACK, timestamps and window scaling: its SYN and SYN-ACK
// carry the MSS option alone, here 536, and the stack keeps to it both ways.
TEST_F(TcpPeer, PeerWithOnlyTheMssOption) {
    for (const char* knob : {"net.ipv4.tcp_sack=0", "net.ipv4.tcp_timestamps=0", "net.ipv4.tcp_window_scaling=0"})
        ASSERT_NO_FATAL_FAILURE(Must(ns_->In({"sysctl", "-q", "-w", knob})));
    const std::string data = DataFile("quarter", 256 << 10, 2);
    auto capture = StartCapture("mss.pcap");
    Upload(data, 7201, "536");
    Download(data, 8201, "536");
    auto frames = Frames(*capture, {"ip.src", "tcp.flags.syn", "tcp.hdr_len", "tcp.options.mss_val", "tcp.len"});
    int linux_syns = 0;
    int stack_syns = 0;
    int largest = 0;
    for (const auto& f : frames) {
        if (f[1] == "1") {
            (f[0] == kLinux ? linux_syns : stack_syns) += 1;
            // 24 bytes: the MSS option and nothing else, from either side.
            EXPECT_EQ(f[2], "24") << Text({f});
            if (f[0] == kLinux) {
                EXPECT_EQ(f[3], "536") << Text({f});
            }
        }
        if (f[0] == kStack && !f[4].empty()) largest = std::max(largest, std::stoi(f[4]));
    }
    EXPECT_EQ(linux_syns, 2) << Text(frames);
    EXPECT_EQ(stack_syns, 2) << Text(frames);
    EXPECT_EQ(largest, 536) << "the stack's largest segment";
    ExpectNoSocketLeft();
}

// The receiving application lags: the stack's window fills and closes while
// nobody reads, then reopens piece by piece as small reads drain it.
TEST_F(TcpPeer, SlowReaderClosesAndReopensTheWindow) {
    const std::string data = DataFile("slow", 256 << 10, 4);
    Download(data, 8601, "0", 700, 1500);
    ExpectNoSocketLeft();
}

// One connection, a megabyte each way at once: one thread of the client sends
// while another receives on the same socket.
TEST_F(TcpPeer, FullDuplexMegabyteFromTwoThreads) {
    const std::string data = DataFile("duplex", 1 << 20, 5);
    const std::string got = data + ".received";
    const std::string expect = DigestOf(data);
    auto linux_side = PeerListening({"duplex", "7701", data});
    Child child([&](Child&) {
        ws::SOCKET s;
        std::string why = Connect(7701, s);
        if (!why.empty()) return why;
        const std::string out = ReadFile(data);
        std::string sent_why, in;
        std::thread sender([&] {
            sent_why = SendAll(s, out);
            if (sent_why.empty() && ws::shutdown(s, 1) != 0) sent_why = Err("shutdown");
        });
        why = RecvToEnd(s, in);
        sender.join();
        if (why.empty()) why = sent_why;
        FILE* f = fopen(got.c_str(), "wb");
        if (f) {
            fwrite(in.data(), 1, in.size(), f);
            fclose(f);
        }
        if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
        return why;
    });
    EXPECT_TRUE(child.Passed(180s)) << child.Text();
    EXPECT_TRUE(linux_side->WaitFor("got " + expect, 30s)) << linux_side->Log();
    EXPECT_EQ(Sha256(got), Sha256(data));
    ExpectNoSocketLeft();
}

// Linux resets the connection while the stack's client is blocked: in a
// receive, which fails with WSAECONNRESET, and in a send into a full window,
// which ends; later calls find the connection gone.
TEST_F(TcpPeer, ResetByLinuxEndsBlockedCalls) {
    struct Case {
        const char* what;
        bool in_send;
    };
    const Case cases[] = {{"receive", false}, {"send", true}};
    std::uint16_t port = 7800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto linux_side = PeerListening({"reset", std::to_string(++port), "1.0"});
        Child child([&](Child&) {
            ws::SOCKET s;
            std::string why = Connect(port, s);
            if (!why.empty()) return why;
            if (c.in_send) {
                // Far more than Linux's 4 KB buffer and the windows take: the send blocks until the reset.
                std::string big(4 << 20, 'r');
                std::size_t done = 0;
                int n = 0;
                for (int i = 0; i < 1000 && done < big.size(); ++i) {
                    n = ws::send(s, big.data() + done, static_cast<int>(std::min<std::size_t>(big.size() - done, 1 << 20)), 0);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                int e = ws::WSAGetLastError();
                if (n != -1 || (e != ws::WSAECONNRESET && e != ws::WSAENOTCONN))
                    why = "the send ended with " + std::to_string(n) + ", error " + std::to_string(e);
                if (done >= big.size()) why = "everything was sent to a peer that read nothing";
            } else {
                char buf[64];
                int n = ws::recv(s, buf, sizeof buf, 0);
                if (n != -1 || ws::WSAGetLastError() != ws::WSAECONNRESET)
                    why = "the receive ended with " + std::to_string(n) + ", error " +
                          std::to_string(ws::WSAGetLastError());
                if (why.empty() && (ws::recv(s, buf, sizeof buf, 0) != -1 || ws::WSAGetLastError() != ws::WSAENOTCONN))
                    why = Err("a second receive (not WSAENOTCONN)");
            }
            if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
            return why;
        });
        EXPECT_TRUE(child.Passed(60s)) << child.Text();
        EXPECT_TRUE(linux_side->WaitFor("reset sent", 30s)) << linux_side->Log();
    }
    ExpectNoSocketLeft();
}

// More connections at once than the listener's backlog of five: SYNs beyond
// it go unanswered until Linux tries again, and every one is served.
TEST_F(TcpPeer, CrowdBeyondTheBacklog) {
    constexpr int kCrowd = 16;
    Child child([&](Child& me) {
        ws::SOCKET l;
        std::string why = Listen(8901, l);
        me.Say(why.empty() ? "listening" : "not listening");
        for (int i = 0; i < kCrowd && why.empty(); ++i) {
            ws::SOCKET s;
            std::string got;
            why = Accept(l, s);
            if (why.empty()) why = RecvToEnd(s, got);
            if (why.empty()) why = SendAll(s, "ok " + got);
            if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
        }
        if (ws::closesocket(l) != 0 && why.empty()) why = Err("closesocket of the listener");
        return why;
    });
    ASSERT_EQ(child.Line(30s), "listening") << child.Text();
    auto crowd = Peer({"crowd", "8901", std::to_string(kCrowd)});
    EXPECT_TRUE(child.Passed(120s)) << child.Text();
    EXPECT_TRUE(crowd->WaitFor("crowd " + std::to_string(kCrowd), 60s)) << crowd->Log();
    ExpectNoSocketLeft();
}

TEST_F(TcpPeer, TwoHundredConnectionsInARowLeaveNoSocket) {
    constexpr int kEach = 100;
    // The stack connects and closes first (its FIN leads), then Linux
    // connects and closes first while the stack reads to the end.
    auto server = PeerListening({"serve", "7301", std::to_string(kEach)});
    Child child([&](Child& me) {
        for (int i = 0; i < kEach; ++i) {
            ws::SOCKET s;
            std::string why = Connect(7301, s);
            if (why.empty()) why = SendAll(s, "call " + std::to_string(i));
            if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
            if (!why.empty()) return "connection " + std::to_string(i) + ": " + why;
        }
        ws::SOCKET l;
        std::string why = Listen(8301, l);
        me.Say(why.empty() ? "listening" : "not listening");
        for (int i = 0; i < kEach && why.empty(); ++i) {
            ws::SOCKET s;
            std::string got;
            why = Accept(l, s);
            if (why.empty()) why = RecvToEnd(s, got);
            if (why.empty() && got != "visit") why = "got \"" + got + "\"";
            if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
            if (!why.empty()) why = "accepted connection " + std::to_string(i) + ": " + why;
        }
        if (ws::closesocket(l) != 0 && why.empty()) why = Err("closesocket of the listener");
        return why;
    });
    ASSERT_EQ(child.Line(120s), "listening") << child.Text();
    auto visitor = Peer({"visit", "8301", std::to_string(kEach)});
    EXPECT_TRUE(child.Passed(180s)) << child.Text();
    EXPECT_TRUE(server->WaitFor("served " + std::to_string(kEach), 60s)) << server->Log();
    EXPECT_TRUE(visitor->WaitFor("visited " + std::to_string(kEach), 60s)) << visitor->Log();
    // Closed in the background, every connection finishes and is freed; the
    // daemon's exit status at the end says every pool block came back.
    ExpectNoSocketLeft();
}

// SYNs from addresses that never answer, with fresh ports and numbers each
// round, until the stop file appears (60 s at most).
//   IFACE STACK_MAC PER_ROUND PORT,PORT,... STOP_FILE
const char* const kSynFlood = R"PY(
import logging, os, random, sys, time
logging.getLogger('scapy.runtime').setLevel(logging.ERROR)
from scapy.all import Ether, IP, TCP, conf
iface, mac, n, ports, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), [int(p) for p in sys.argv[4].split(',')], sys.argv[5]
s = conf.L2socket(iface=iface)
end, rounds, sent = time.time() + 60, 0, 0
while time.time() < end and not os.path.exists(stop):
    for i in range(n):
        s.send(Ether(dst=mac) / IP(src='203.0.113.%d' % random.randint(1, 254), dst='192.0.2.2') /
               TCP(sport=random.randint(1024, 65535), dport=ports[i % len(ports)], flags='S',
                   seq=random.getrandbits(32)))
    sent += n; rounds += 1
    if rounds == 1: print('flooding', flush=True)
print('stopped', sent, flush=True)
)PY";

// A SYN flood at four listeners of one process, from addresses that never
// complete a handshake: the half-open children never hold more than a quarter
// of the socket list, other processes still make sockets, a Linux client
// connects to a flooded listener meanwhile, and once the listeners' process
// has gone the list drains.
TEST_F(TcpPeer, SynFloodAtFourListenersLeavesRoomForEveryoneElse) {
    const std::uint16_t ports[] = {7501, 7502, 7503, 7504};
    Child server([&](Child& me) {
        ws::SOCKET l[4];
        for (int i = 0; i < 4; ++i)
            if (std::string why = Listen(ports[i], l[i]); !why.empty()) return why;
        me.Say("listening");
        ws::SOCKET s;
        std::string got;
        std::string why = Accept(l[0], s);
        if (why.empty()) why = RecvToEnd(s, got);
        if (why.empty()) why = SendAll(s, "stack got " + got);
        if (ws::closesocket(s) != 0 && why.empty()) why = Err("closesocket");
        me.Say(why.empty() ? "served" : "FAILED: " + why);
        // The listeners stay, held by an accept no flooded SYN completes, until the test kills this process.
        ws::accept(l[1], nullptr, nullptr);
        return std::string("the accept returned");
    });
    ASSERT_EQ(server.Line(30s), "listening") << server.Text();
    // The answers to the flood go to Linux as the gateway, which drops them:
    // one neighbour entry serves them all, as for a remote flood.
    ASSERT_EQ(ws::SockIo(1005, static_cast<std::uint64_t>(slot_), inet_addr(kStack), inet_addr("255.255.255.0"),
                         inet_addr(kLinux), 1500).result, 0);
    const std::string stop = root_.path() + "/stop-flood";
    auto flood = PythonPeer(kSynFlood, {kTap, stack_mac_, "500", "7501,7502,7503,7504", stop});
    ASSERT_TRUE(flood->WaitFor("flooding", 60s)) << flood->Log();
    auto half_open = [] {
        std::size_t n = 0;
        for (const Listed& l : SocketList()) n += l.state == 3;
        return n;
    };
    std::size_t most = half_open();
    auto client = Peer({"exchange-client", "7501", "through the flood"});
    Child other([&](Child&) {
        std::vector<ws::SOCKET> made;
        for (int i = 0; i < 32; ++i) {
            ws::SOCKET s = ws::socket(kAfInet, kStream, kTcp);
            if (s == ws::INVALID_SOCKET) return Err("socket") + " (socket " + std::to_string(i) + ")";
            made.push_back(s);
        }
        for (ws::SOCKET s : made) ws::closesocket(s);
        return std::string();
    });
    EXPECT_TRUE(other.Passed(60s)) << other.Text();
    EXPECT_TRUE(Eventually([&] {
        most = std::max(most, half_open());
        return client->WaitFor("got stack got through the flood", 5ms);
    }, 60s)) << client->Log();
    most = std::max(most, half_open());
    EXPECT_EQ(server.Line(30s), "served") << server.Text();
    FILE* f = fopen(stop.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(flood->WaitFor("stopped", 60s)) << flood->Log();
    EXPECT_GT(most, 0u) << "the flood never reached the stack";
    EXPECT_LE(most, 64u) << "half-open children beyond a quarter of the socket list";
    server.Kill();
    ExpectNoSocketLeft();
}

// A client killed inside a blocked receive: its connection is reset, its
// socket and its worker go, and another process's connection works on.
TEST_F(TcpPeer, ClientKilledInABlockedReceive) {
    auto echo = PeerListening({"echo", "7401"});
    ws::SOCKET mine;
    ASSERT_EQ(Connect(7401, mine), "");
    ASSERT_TRUE(echo->WaitFor("accepted")) << echo->Log();
    const pid_t daemon = daemon_->pid();
    const std::size_t threads_before = ThreadsOf(daemon);

    auto hold = PeerListening({"hold", "7402"});
    Child child([&](Child& me) {
        ws::SOCKET s;
        std::string why = Connect(7402, s);
        me.Say(why.empty() ? "connected" : why);
        char buf[16];
        ws::recv(s, buf, sizeof buf, 0);
        return std::string("the receive returned");
    });
    ASSERT_EQ(child.Line(30s), "connected") << child.Text();
    ASSERT_TRUE(hold->WaitFor("accepted")) << hold->Log();
    ASSERT_EQ(SocketList().size(), 2u);
    // Its call is blocked once it waits for the daemon's answer.
    ASSERT_TRUE(WaitBlockedIn(child.pid(), {SYS_recvfrom, SYS_recvmsg}, 30s)) << "the child never blocked in its receive";
    child.Kill();

    EXPECT_TRUE(hold->WaitFor("reset", 30s)) << "Linux saw no reset:\n" << hold->Log();
    EXPECT_TRUE(Eventually([&] { return SocketList().size() == 1; })) << SocketList().size();
    ASSERT_FALSE(SocketList().empty());
    EXPECT_EQ(SocketList()[0].descriptor, mine);
    EXPECT_EQ(SocketList()[0].state, 4) << "established";
    EXPECT_TRUE(Eventually([] { return ws::SockIo(1015).result == 1; })) << "only this process holds the device";
    EXPECT_TRUE(Eventually([&] { return ThreadsOf(daemon) <= threads_before; }))
        << ThreadsOf(daemon) << " threads, " << threads_before << " before the child";

    const std::string line = "still here\n";
    ASSERT_EQ(SendAll(mine, line), "");
    std::string back;
    char buf[64];
    for (int i = 0; i < 100 && back.size() < line.size(); ++i) {
        int n = ws::recv(mine, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << ws::WSAGetLastError();
        back.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, line);
    ASSERT_EQ(ws::shutdown(mine, 1), 0);
    EXPECT_EQ(RecvToEnd(mine, back), "");
    EXPECT_EQ(ws::closesocket(mine), 0);
    EXPECT_TRUE(echo->WaitFor("echo done", 30s)) << echo->Log();
    ExpectNoSocketLeft();
}

// 2% of the TCP datagrams dropped inside the stack's IP layer, both ways.
class TcpPeerLossy : public TcpPeer {
protected:
    const char* Loss() const override { return "2,7"; }
};

TEST_F(TcpPeerLossy, ConnectionsSurviveTwoPercentLoss) {
    const std::string data = DataFile("lossy", 1 << 20, 3);
    auto capture = StartCapture("loss.pcap");
    Upload(data, 7501);
    Download(data, 8501);
    auto frames = Frames(*capture, {"ip.src"}, "tcp.analysis.retransmission");
    int from_stack = 0;
    int from_linux = 0;
    for (const auto& f : frames) (f[0] == kStack ? from_stack : from_linux) += 1;
    // Each side resends what the other's IP layer (or its own) dropped.
    EXPECT_GT(from_stack, 0) << Text(frames);
    EXPECT_GT(from_linux, 0) << Text(frames);
    EXPECT_NE(daemon_->ErrorText().find("dropping 2% of TCP datagrams"), std::string::npos) << daemon_->ErrorText();
    ExpectNoSocketLeft();
}

}  // namespace
