// IPv6 sockets of the stack (family 23, 24-byte addresses) against the Linux
// kernel over a TAP adapter, in a network namespace of the test's own: UDP
// both ways, through an on-link prefix and through a route with a gateway,
// fragmented datagrams, a connected UDP socket, the port unreachable that
// Linux's connected socket sees as a refusal; TCP opened actively and
// passively with a megabyte each way checked by SHA-256, and the MSS the
// stack offers from the interface's MTU. The test process is the stack's
// client and makes the Winsock calls; python3 is Linux's side.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The stack's side comes before the system's network headers, whose macros
// would take the client library's names.
#include "tests/integration/peer_client.h"
#include "tests/integration/winsock_helpers.h"
#include "winsock/winsock.h"

namespace stack6 {

namespace ws = wsock32;

using A16 = std::array<std::uint8_t, 16>;

// These constants are taken here, ahead of the system's network headers, so that the tests further
// down can use them without a name that one of those macros would take.
constexpr int kDatagram = ws::SOCK_DGRAM;
constexpr int kStream = ws::SOCK_STREAM;

// A socket address as the stack gave it back.
struct Name {
    // Query gives back a Name with these defaults when its call fails. No real answer has length
    // -1 or family -1, so a comparison with Expected then fails and shows why.
    int length = -1;
    int family = -1;
    std::uint16_t port = 0;  // host order
    A16 address{};
};

using quenlo_test::Err;
using quenlo_test::RecvToEnd;
using quenlo_test::SendAll;

using quenlo_test::Sa;
ws::sockaddr_in6 Sa6(const A16& address, std::uint16_t port) { return quenlo_test::In6(address.data(), port); }

// The length is passed in as the call reported it, not taken from the structure, because the tests
// check that the stack says 24.
Name FromSa(const ws::sockaddr_in6& a, int length) {
    Name n;
    n.length = length;
    n.family = a.sin6_family;
    // The parentheses around the name keep a function-like macro called ntohs from being expanded
    // here.
    n.port = (ws::ntohs)(a.sin6_port);
    std::memcpy(n.address.data(), a.sin6_addr.s6_addr, 16);
    return n;
}

// An IPv6 socket of the type with protocol 0; INVALID_SOCKET when refused.
ws::SOCKET Open(int type) { return ws::socket(ws::AF_INET6, type, 0); }

// Like the other helpers that return a string, it gives an empty one for success and otherwise the
// call's name with the error. A test compares with "" and a failure then prints its reason, as in
// "sendto failed, error 10040".
std::string Bind(ws::SOCKET s, const A16& address, std::uint16_t port) {
    ws::sockaddr_in6 a = Sa6(address, port);
    return ws::bind(s, Sa(a), sizeof a) == 0 ? "" : Err("bind");
}

std::string Connect(ws::SOCKET s, const A16& address, std::uint16_t port) {
    ws::sockaddr_in6 a = Sa6(address, port);
    return ws::connect(s, Sa(a), sizeof a) == 0 ? "" : Err("connect");
}

// getsockname (peer false) or getpeername; the buffer is larger than the
// address so that the length the stack reports is its own.
Name Query(ws::SOCKET s, bool peer) {
    struct {
        ws::sockaddr_in6 a;
        std::uint8_t spare[8];
    } buf{};
    // With a 24-byte address and 8 spare bytes the stack is offered 32. A stack that merely left
    // the length alone would give back 32 and fail the comparison with 24.
    int length = sizeof buf;
    ws::sockaddr* p = reinterpret_cast<ws::sockaddr*>(&buf);
    int r = peer ? ws::getpeername(s, p, &length) : ws::getsockname(s, p, &length);
    return r == 0 ? FromSa(buf.a, length) : Name{};
}

std::string SendTo(ws::SOCKET s, const std::string& data, const A16& address, std::uint16_t port) {
    ws::sockaddr_in6 to = Sa6(address, port);
    int n = ws::sendto(s, data.data(), static_cast<int>(data.size()), 0, Sa(to), sizeof to);
    if (n < 0) return Err("sendto");
    // A datagram goes whole or not at all, so a smaller count is reported as a failure and not
    // followed by a second send.
    return n == static_cast<int>(data.size()) ? "" : "sendto sent " + std::to_string(n);
}

// One datagram, with a receive time-out on the socket.
std::string RecvFrom(ws::SOCKET s, std::string& data, Name& from) {
    // The option takes milliseconds in four bytes, here 20 seconds. It stays set on the socket
    // after the call, so later receives on the same socket have it too.
    const std::int32_t timeout_ms = 20000;
    if (ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), 4) != 0)
        return Err("setsockopt");
    // The largest datagram the tests exchange is 8184 bytes, so 9000 takes any of them whole. A
    // larger test size would need a larger buffer.
    std::vector<char> buf(9000);
    ws::sockaddr_in6 sender{};
    int length = sizeof sender;
    int n = ws::recvfrom(s, buf.data(), static_cast<int>(buf.size()), 0, Sa(sender), &length);
    if (n < 0) return Err("recvfrom");
    data.assign(buf.data(), static_cast<std::size_t>(n));
    from = FromSa(sender, length);
    return "";
}

std::string Send(ws::SOCKET s, const std::string& data) {
    int n = ws::send(s, data.data(), static_cast<int>(data.size()), 0);
    if (n < 0) return Err("send");
    return n == static_cast<int>(data.size()) ? "" : "send sent " + std::to_string(n);
}

// One receive of at most 9000 bytes. It sets no time-out of its own, unlike RecvFrom, and a stream
// may hand over less than was sent, so it suits the datagram tests; the TCP tests use RecvToEnd.
std::string Recv(ws::SOCKET s, std::string& data) {
    std::vector<char> buf(9000);
    int n = ws::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) return Err("recv");
    data.assign(buf.data(), static_cast<std::size_t>(n));
    return "";
}

std::string Listen(ws::SOCKET s) { return ws::listen(s, 5) == 0 ? "" : Err("listen"); }

// On failure s is set to INVALID_SOCKET and from is left as it was. The loopback test relies on
// this when it decides whether there is a connection to serve.
std::string Accept(ws::SOCKET listener, ws::SOCKET& s, Name& from) {
    ws::sockaddr_in6 a{};
    int length = sizeof a;
    s = ws::accept(listener, Sa(a), &length);
    if (s == ws::INVALID_SOCKET) return Err("accept");
    from = FromSa(a, length);
    return "";
}

// The 1 ends sending only. The peer reads to the end of the stream while this socket can still
// receive its answer.
std::string ShutdownSend(ws::SOCKET s) { return ws::shutdown(s, 1) == 0 ? "" : Err("shutdown"); }

std::string Close(ws::SOCKET s) { return ws::closesocket(s) == 0 ? "" : Err("closesocket"); }

// It has to be read straight after the call that failed, since a later call on the same thread may
// replace the code.
int LastError() { return ws::WSAGetLastError(); }

constexpr ws::SOCKET kInvalid = ws::INVALID_SOCKET;
constexpr int kConnRefused = ws::WSAECONNREFUSED;

}  // namespace stack6

#include "tests/integration/ipv6_helpers.h"
#include "tests/integration/netns.h"

namespace quenlo_test {
namespace {

using stack6::A16;
using stack6::Name;

// Both addresses lie in one /64, which makes them neighbours on the link. Linux's address also
// stands as plain text in the Python program, in udp-ask and tcp-serve, so a change here must be
// made there as well.
constexpr const char* kLinux6 = "2001:db8:1::1";
constexpr const char* kStack6 = "2001:db8:1::2";
// An address of Linux's behind the stack's route through Linux as gateway.
constexpr const char* kLinuxRouted = "2001:db8:2::1";
constexpr std::uint8_t kStackId[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x53, 0x02};

// All four fields go into one text, so that a single comparison covers them and a failure shows
// them together, for example "length 24, family 23, [2001:db8:1::2]:5000".
std::string NameText(const Name& n) {
    return "length " + std::to_string(n.length) + ", family " + std::to_string(n.family) + ", [" + Text6(n.address) +
           "]:" + std::to_string(n.port);
}
// The wanted name is built as a Name and printed by NameText too, so both sides of a comparison
// have the same form. The address passes through A6 and Text6 and need not be spelled as Text6
// would print it.
std::string Expected(int length, const std::string& address, std::uint16_t port) {
    Name n;
    n.length = length;
    n.family = 23;
    n.address = A6(address);
    n.port = port;
    return NameText(n);
}

// The same size and seed give the same bytes on every run. With one seed a short pattern is the
// beginning of a longer one, so data that must not be confused needs different seeds. The bytes
// take all values including zero, which is why lengths travel beside the data.
std::string Pattern(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Linux's side: one program, its part chosen by the first argument.
const char* const kLinuxPeer = R"PY(
import hashlib, socket, sys
mode = sys.argv[1]
def say(*a): print(*a, flush=True)
def digest(b): return '%d %s' % (len(b), hashlib.sha256(b).hexdigest())
def udp(address, port):
    u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    u.bind((address, port)); u.settimeout(60); return u
def to_end(c):
    parts = []
    while True:
        b = c.recv(65536)
        if not b: return b''.join(parts)
        parts.append(b)
if mode == 'udp-echo':
    # ADDRESS PORT COUNT: echoes COUNT datagrams to their senders.
    u = udp(sys.argv[2], int(sys.argv[3])); say('ready')
    for i in range(int(sys.argv[4])):
        b, a = u.recvfrom(65536)
        say('from', a[0], a[1], digest(b)); u.sendto(b, a)
    say('echoed')
elif mode == 'udp-ask':
    # ADDRESS PORT SIZE: sends a datagram to the stack and waits for the answer.
    u = udp('2001:db8:1::1', 0)
    data = bytes((i * 7 + 1) & 255 for i in range(int(sys.argv[4])))
    u.sendto(data, (sys.argv[2], int(sys.argv[3])))
    b, a = u.recvfrom(65536)
    say('answer', a[0], a[1], 'same' if b == data[::-1] else 'different', len(b))
elif mode == 'udp-refused':
    # ADDRESS PORT: a connected socket to a port nobody has.
    c = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    c.connect((sys.argv[2], int(sys.argv[3]))); c.settimeout(5); c.send(b'hello')
    try:
        c.recv(100); say('answered')
    except ConnectionRefusedError:
        say('refused')
    except socket.timeout:
        say('timeout')
elif mode == 'tcp-serve':
    # PORT FILE: accepts one connection, reads to the end, answers with FILE.
    l = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(('2001:db8:1::1', int(sys.argv[2]))); l.listen(4); l.settimeout(120); say('listening')
    c, a = l.accept(); c.settimeout(120); say('peer', a[0], a[1])
    say('got', digest(to_end(c)))
    c.sendall(open(sys.argv[3], 'rb').read()); c.close(); say('done')
elif mode == 'tcp-refused':
    # ADDRESS PORT: a connect to a port nobody listens on.
    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM); c.settimeout(20)
    try:
        c.connect((sys.argv[2], int(sys.argv[3]))); say('connected')
    except ConnectionRefusedError:
        say('refused')
    except socket.timeout:
        say('timeout')
elif mode == 'tcp-visit':
    # ADDRESS PORT FILE: connects, sends FILE, shuts its side, reads to the end.
    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM); c.settimeout(120)
    c.connect((sys.argv[2], int(sys.argv[3]))); say('local', c.getsockname()[1])
    c.sendall(open(sys.argv[4], 'rb').read()); c.shutdown(socket.SHUT_WR)
    say('got', digest(to_end(c))); c.close(); say('done')
)PY";

// Adds IPv6 to the TAP link of the base fixture: addresses and a route on both sides, the Python
// peer, a capture whose start and end are marked by pings, and a reader for the stack's socket
// list.
class Ipv6Sockets : public TapPeerTest {
protected:
    void SetUp() override {
        TapPeerTest::SetUp();
        // A failed ASSERT in the base's SetUp returns from that function only. Without this check
        // the steps below would run on a link that was never set up.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(AddLinuxIpv6(kLinux6));
        // The address sits on Linux's loopback device and not on the TAP link, so the stack cannot
        // reach it as a neighbour and has to use its route through the gateway.
        ASSERT_NO_FATAL_FAILURE(
            Must({"ip", "-n", ns_->name(), "-6", "addr", "add", std::string(kLinuxRouted) + "/128", "dev", "lo"}));
        ASSERT_EQ(wsock32::SockIo(1044, static_cast<std::uint64_t>(slot_), Addr(kStackId)).result, 0);
        // The static address with its on-link /64, and a route to Linux's
        // other prefix through Linux.
        A16 address = A6(kStack6), none = A6("::"), prefix = A6("2001:db8:2::"), gateway = A6(kLinux6);
        ASSERT_EQ(wsock32::SockIo(1033, static_cast<std::uint64_t>(slot_), Addr(address.data()), 64,
                                  Addr(none.data()), 0)
                      .result,
                  0);
        // Success is told differently here: the two requests above return 0, while this one must
        // return 1 or more.
        ASSERT_GE(wsock32::SockIo(1039, Addr(prefix.data()), Addr(gateway.data()), 64,
                                  static_cast<std::uint64_t>(slot_))
                      .result,
                  1);
        // Linux and the stack learn each other before the first datagram.
        Output ping = InNs({"/bin/ping", "-6", "-n", "-c", "1", "-W", "10", kStack6});
        // ping ends with 0 only if a reply came, so this also shows that the stack answers on its
        // static address before any test begins.
        ASSERT_EQ(ping.code, 0) << ping.text;
    }

    // The first argument is the mode and the others follow in the order given in that mode's
    // comment. The program flushes every line, so WaitFor can see a step as soon as it is reached.
    std::unique_ptr<Background> Peer(const std::vector<std::string>& args) const { return PythonPeer(kLinuxPeer, args); }

    // Has the same form as digest() in the Python program, the size, a space and the hexadecimal
    // sum. The tests search the peer's log for this text, so the two must change together.
    static std::string Digest(const std::string& data) {
        return std::to_string(data.size()) + " " + Sha256Of(data);
    }
    // Goes through a temporary file because Sha256 works on a path. The file is removed whether or
    // not the write was complete.
    static std::string Sha256Of(const std::string& data) {
        // An array and not a pointer to a literal, because mkstemp writes the name it chose over
        // the X characters.
        char path[] = "/tmp/ipv6-sockets-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return "mkstemp failed";
        bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        close(fd);
        std::string sum = written ? Sha256(path) : "sha256sum failed: short write";
        unlink(path);
        return sum;
    }

    // A capture of TCP and ICMPv6 on the TAP device, which has surely begun
    // once an echo of the stack shows in it.
    std::unique_ptr<Background> StartCapture(const std::string& pcap) {
        // With -w alone tshark prints no packets; -P makes it print them as well, and -l flushes
        // each line. Mark and TcpFrames depend on both, since they look for the echo replies in
        // the log.
        auto c = std::make_unique<Background>(
            ns_->In({"tshark", "-n", "-l", "-P", "-i", kTap, "-f", "tcp or icmp6", "-a", "duration:600", "-w", pcap}),
            pcap + ".log");
        // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The
        // capture is returned even when the check fails.
        EXPECT_TRUE(c->WaitFor("Capturing on")) << c->Log();
        EXPECT_TRUE(Mark(*c)) << c->Log();
        return c;
    }
    // Pings the stack up to 30 times and gives each reply a second to show in the log. One is
    // often too few, because tshark may announce the capture before it takes in packets.
    bool Mark(Background& c) {
        for (int i = 0; i < 30; ++i) {
            InNs({"/bin/ping", "-6", "-n", "-c", "1", "-W", "1", kStack6}, 10s);
            if (c.WaitFor("Echo (ping) reply", 1s)) return true;
        }
        return false;
    }
    // The TCP frames between the two, once a last mark shows that the capture
    // has taken in all before it.
    std::vector<std::vector<std::string>> TcpFrames(Background& c, const std::string& pcap,
                                                    const std::vector<std::string>& fields) {
        // The first mark's reply is in the log already; wait for a second one.
        const std::size_t seen = CountOf(c.Log(), "Echo (ping) reply");
        bool marked = false;
        // Each ping is followed by up to 20 looks at the log, 50 ms apart, so about a second,
        // before the next one is sent.
        for (int i = 0; i < 30 && !marked; ++i) {
            InNs({"/bin/ping", "-6", "-n", "-c", "1", "-W", "1", kStack6}, 10s);
            for (int k = 0; k < 20 && !marked; ++k) {
                // The count has to rise above what it was on entry. Merely finding the text would
                // succeed at once on the reply left by StartCapture and could cut off the last TCP
                // frames.
                marked = CountOf(c.Log(), "Echo (ping) reply") > seen;
                if (!marked) std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(marked) << c.Log();
        c.Interrupt();
        return FieldLists(pcap, fields, "tcp");
    }
    // The socket status record (request 1000) of the socket with that descriptor.
    static std::string Listed(std::uint32_t descriptor) {
        // Reads one address of the record: the family in bytes 0 and 1 with the low byte first,
        // the port in bytes 2 and 3 with the high byte first, the address from byte 8. Port bytes
        // 0x1B 0x59 give 27 * 256 + 89 = 7001.
        auto name = [](const std::uint8_t* a) {
            if (a[0] != 23 || a[1] != 0) return std::string("family ") + std::to_string(a[0] | a[1] << 8);
            A16 address;
            std::memcpy(address.data(), a + 8, 16);
            return "[" + Text6(address) + "]:" + std::to_string(a[2] << 8 | a[3]);
        };
        // Asks for the records by index and takes the first result other than 0 as the end of the
        // list. The limit of 300 keeps the loop finite if that result never comes.
        for (std::uint32_t i = 0; i < 300; ++i) {
            // As read here, the descriptor is at 0, the family at 4, the protocol at 6, the local
            // address at 8, the remote one at 32 and the state in the last byte, 64.
            std::uint8_t e[65];
            if (wsock32::SockIo(1000, i, Addr(e)).result != 0) break;
            std::uint32_t d;
            // Copied out because the byte array need not be aligned for a 32-bit read.
            std::memcpy(&d, e, 4);
            if (d != descriptor) continue;
            return "family " + std::to_string(e[4] | e[5] << 8) + ", protocol " + std::to_string(e[6] | e[7] << 8) +
                   ", " + name(e + 8) + " to " + name(e + 32) + ", state " + std::to_string(e[64]);
        }
        return "not listed";
    }
    // The search goes on one character after each hit, so overlapping matches would count
    // separately.
    static std::size_t CountOf(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// ---- UDP

TEST_F(Ipv6Sockets, UdpDatagramsBothWaysWholeAndFragmentedOnLinkAndRouted) {
    wsock32::SOCKET s = stack6::Open(stack6::kDatagram);
    ASSERT_NE(s, stack6::kInvalid) << stack6::Err("socket");
    ASSERT_EQ(stack6::Bind(s, A6("::"), 5000), "");
    // Binding to the unspecified address leaves it unspecified: the stack picks a source for each
    // datagram and does not fix one here.
    EXPECT_EQ(NameText(stack6::Query(s, false)), Expected(24, "::", 5000));

    // The stack sends first: to Linux's address on the link and to the one
    // behind the route; small and fragmented datagrams.
    struct Case {
        const char* what;
        const char* to;
        std::size_t size;
    };
    // With an MTU of 1500 a fragment carries 1500 - 40 - 8 = 1452 bytes, rounded down to 1448 as a
    // multiple of 8. A datagram of 3000 has 3008 bytes with its UDP header and needs three; one of
    // 8184 has 8192 and needs six.
    const Case cases[] = {
        {"on link", kLinux6, 100},
        {"on link, three fragments", kLinux6, 3000},
        {"routed through Linux", kLinuxRouted, 200},
        {"routed, fragments", kLinuxRouted, 4000},
        {"the largest, in six fragments", kLinux6, 8184},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto linux_side = Peer({"udp-echo", k.to, "6000", "1"});
        // The peer must have bound its port first, or Linux would answer the datagram with a port
        // unreachable.
        ASSERT_TRUE(linux_side->WaitFor("ready")) << linux_side->Log();
        // The size is also the seed, so an echo left over from an earlier case cannot pass for
        // this one.
        const std::string data = Pattern(k.size, static_cast<unsigned>(k.size));
        ASSERT_EQ(stack6::SendTo(s, data, A6(k.to), 6000), "");
        std::string echo;
        Name from;
        ASSERT_EQ(stack6::RecvFrom(s, echo, from), "") << linux_side->Log();
        EXPECT_EQ(echo, data);
        // For the routed cases this shows that the answer came from the address behind the gateway
        // and not from Linux's address on the link.
        EXPECT_EQ(NameText(from), Expected(24, k.to, 6000));
        EXPECT_TRUE(linux_side->WaitFor(std::string("from ") + kStack6 + " 5000 " + Digest(data)))
            << linux_side->Log();
    }

    // One byte more than the largest is refused before anything is sent.
    EXPECT_EQ(stack6::SendTo(s, Pattern(8185, 1), A6(kLinux6), 6000), "sendto failed, error 10040");

    // Linux sends first, to the stack's address; the stack answers the sender
    // with the datagram reversed.
    for (std::size_t size : {64u, 2500u, 8184u}) {
        SCOPED_TRACE(size);
        auto linux_side = Peer({"udp-ask", kStack6, "5000", std::to_string(size)});
        std::string got;
        Name from;
        ASSERT_EQ(stack6::RecvFrom(s, got, from), "") << linux_side->Log();
        EXPECT_EQ(got.size(), size);
        EXPECT_EQ(from.length, 24);
        EXPECT_EQ(from.family, 23);
        EXPECT_EQ(Text6(from.address), kLinux6);
        // The peer compares the answer with its own data reversed. That proves the contents of
        // both directions at once, so only the size is checked on this side.
        std::string back(got.rbegin(), got.rend());
        // The peer bound port 0 and has whatever port Linux chose, so the answer can only be
        // addressed with what RecvFrom reported.
        ASSERT_EQ(stack6::SendTo(s, back, from.address, from.port), "");
        EXPECT_TRUE(linux_side->WaitFor(std::string("answer ") + kStack6 + " 5000 same " + std::to_string(size)))
            << linux_side->Log();
    }
    EXPECT_EQ(stack6::Close(s), "");
}

TEST_F(Ipv6Sockets, ConnectedUdpTakesItsSourceFromTheRoute) {
    wsock32::SOCKET s = stack6::Open(stack6::kDatagram);
    ASSERT_NE(s, stack6::kInvalid) << stack6::Err("socket");
    // The count of 2 matches the two sizes sent below; the peer stops after that many echoes.
    auto linux_side = Peer({"udp-echo", kLinux6, "6001", "2"});
    ASSERT_TRUE(linux_side->WaitFor("ready")) << linux_side->Log();
    ASSERT_EQ(stack6::Connect(s, A6(kLinux6), 6001), "");
    // Connecting bound the socket: a port of the stack's choosing and the
    // source address for the peer.
    Name local = stack6::Query(s, false);
    EXPECT_EQ(local.length, 24);
    EXPECT_EQ(local.family, 23);
    EXPECT_EQ(Text6(local.address), kStack6);
    EXPECT_NE(local.port, 0);
    EXPECT_EQ(NameText(stack6::Query(s, true)), Expected(24, kLinux6, 6001));
    for (std::size_t size : {300u, 3500u}) {
        const std::string data = Pattern(size, 99);
        ASSERT_EQ(stack6::Send(s, data), "");
        std::string echo;
        ASSERT_EQ(stack6::Recv(s, echo), "") << linux_side->Log();
        EXPECT_EQ(echo, data);
        // Linux must see the very port that getsockname reported after the connect.
        EXPECT_TRUE(linux_side->WaitFor(std::string("from ") + kStack6 + " " + std::to_string(local.port) + " " +
                                        Digest(data)))
            << linux_side->Log();
    }
    EXPECT_EQ(stack6::Close(s), "");
}

TEST_F(Ipv6Sockets, PortUnreachableRefusesLinuxsConnectedSocket) {
    // A socket bound to another port stays silent about this one.
    wsock32::SOCKET s = stack6::Open(stack6::kDatagram);
    ASSERT_NE(s, stack6::kInvalid);
    ASSERT_EQ(stack6::Bind(s, A6(kStack6), 5000), "");
    // Nothing in the stack has port 5999. The ICMPv6 error it returns reaches Linux's socket as a
    // refusal because that socket is connected.
    auto refused = Peer({"udp-refused", kStack6, "5999"});
    EXPECT_TRUE(refused->WaitFor("refused", 30s)) << refused->Log();
    // The counterpart: port 5000 is bound, but the test never reads or answers, so Linux hears
    // nothing and its 5 seconds run out. A stack that refused every port would fail here.
    auto open = Peer({"udp-refused", kStack6, "5000"});
    EXPECT_TRUE(open->WaitFor("timeout", 30s)) << open->Log();
    EXPECT_EQ(stack6::Close(s), "");
}

// ---- TCP

TEST_F(Ipv6Sockets, TcpMegabyteEachWayActiveAndPassiveOpens) {
    // 1 << 20 is 1,048,576 bytes. The seeds differ, so data returned to its own sender would not
    // match.
    const std::string stack_data = Pattern(1 << 20, 1);
    const std::string linux_data = Pattern(1 << 20, 2);
    const std::string linux_file = DataFile("linux.bin", linux_data);
    struct Case {
        const char* what;
        bool stack_connects;
        int mtu;          // of both ends of the link
        int stack_mss;    // what the stack's SYN offers
    };
    // The MSS is the MTU less 40 bytes of IPv6 header and 20 of TCP header: 1500 - 60 = 1440 and
    // 1400 - 60 = 1340.
    const Case cases[] = {
        {"the stack connects", true, 1500, 1440},
        {"Linux connects", false, 1500, 1440},
        {"the stack connects over a smaller MTU", true, 1400, 1340},
    };
    std::uint16_t port = 7000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new port for each case, from 7001 on, keeps a connection still winding down from the
        // last case out of the way and gives each capture its own file.
        ++port;
        // Both ends get the same MTU, Linux's here and the stack's in the next request. It must
        // not go below 1280, the least that IPv6 allows on a link.
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "link", "set", kTap, "mtu", std::to_string(k.mtu)}));
        ASSERT_EQ(wsock32::SockIo(1005, static_cast<std::uint64_t>(slot_), inet_addr(kStack),
                                  inet_addr("255.255.255.0"), 0, static_cast<std::uint64_t>(k.mtu))
                      .result,
                  0);
        const std::string pcap = root_.path() + "/tcp" + std::to_string(port) + ".pcap";
        // The capture has to run before either side connects, because the SYN is counted and its
        // MSS read further down.
        auto capture = StartCapture(pcap);
        std::string received;
        if (k.stack_connects) {
            auto linux_side = Peer({"tcp-serve", std::to_string(port), linux_file});
            ASSERT_TRUE(linux_side->WaitFor("listening")) << linux_side->Log();
            wsock32::SOCKET s = stack6::Open(stack6::kStream);
            ASSERT_NE(s, stack6::kInvalid) << stack6::Err("socket");
            ASSERT_EQ(stack6::Connect(s, A6(kLinux6), port), "") << linux_side->Log();
            Name local = stack6::Query(s, false);
            EXPECT_EQ(local.length, 24);
            EXPECT_EQ(local.family, 23);
            EXPECT_EQ(Text6(local.address), kStack6);
            EXPECT_EQ(NameText(stack6::Query(s, true)), Expected(24, kLinux6, port));
            EXPECT_TRUE(linux_side->WaitFor(std::string("peer ") + kStack6 + " " + std::to_string(local.port)))
                << linux_side->Log();
            // Looked up while the connection is open in both directions. The expected state holds
            // only here, before ShutdownSend.
            EXPECT_EQ(Listed(s), "family 23, protocol 6, [" + std::string(kStack6) + "]:" + std::to_string(local.port) +
                                     " to [" + kLinux6 + "]:" + std::to_string(port) + ", state 4");
            EXPECT_EQ(stack6::SendAll(s, stack_data), "");
            // The peer reads to the end of the stream before it sends its file. Without this
            // shutdown it would wait for more data and the receive below would get nothing.
            EXPECT_EQ(stack6::ShutdownSend(s), "");
            EXPECT_EQ(stack6::RecvToEnd(s, received, 4u << 20), "") << linux_side->Log();
            EXPECT_EQ(stack6::Close(s), "");
            EXPECT_TRUE(linux_side->WaitFor("got " + Digest(stack_data), 60s)) << linux_side->Log();
        } else {
            wsock32::SOCKET l = stack6::Open(stack6::kStream);
            ASSERT_NE(l, stack6::kInvalid) << stack6::Err("socket");
            ASSERT_EQ(stack6::Bind(l, A6("::"), port), "");
            // The socket must be listening before the visitor starts, or its connect would be
            // refused.
            ASSERT_EQ(stack6::Listen(l), "");
            auto linux_side = Peer({"tcp-visit", kStack6, std::to_string(port), linux_file});
            wsock32::SOCKET s = stack6::kInvalid;
            Name from;
            ASSERT_EQ(stack6::Accept(l, s, from), "") << linux_side->Log();
            ASSERT_TRUE(linux_side->WaitFor("local ")) << linux_side->Log();
            EXPECT_TRUE(linux_side->WaitFor("local " + std::to_string(from.port))) << NameText(from);
            EXPECT_EQ(from.length, 24);
            EXPECT_EQ(from.family, 23);
            EXPECT_EQ(Text6(from.address), kLinux6);
            // The listener is bound to "::", but the accepted socket has to name the address that
            // Linux actually connected to.
            EXPECT_EQ(NameText(stack6::Query(s, false)), Expected(24, kStack6, port));
            EXPECT_EQ(NameText(stack6::Query(s, true)), NameText(from));
            EXPECT_EQ(stack6::RecvToEnd(s, received, 4u << 20), "") << linux_side->Log();
            EXPECT_EQ(stack6::SendAll(s, stack_data), "");
            // No shutdown is needed in this direction: Linux has finished sending, and closing the
            // socket ends the stream that its program reads to the end.
            EXPECT_EQ(stack6::Close(s), "");
            EXPECT_EQ(stack6::Close(l), "");
            EXPECT_TRUE(linux_side->WaitFor("got " + Digest(stack_data), 60s)) << linux_side->Log();
        }
        EXPECT_EQ(received.size(), linux_data.size());
        // Comparing sums keeps a failure readable, where comparing the strings would print two
        // megabytes of binary data.
        EXPECT_EQ(Sha256Of(received), Sha256Of(linux_data));

        // The stack's SYN (or SYN and ACK) offers the MSS of the interface's
        // MTU, and no segment of the stack's is larger than Linux's offer.
        auto frames = TcpFrames(*capture, pcap, {"ipv6.src", "tcp.flags.syn", "tcp.options.mss_val", "tcp.len"});
        int stack_syns = 0;
        int linux_mss = 0;
        for (const auto& f : frames)
            if (f[0] == kLinux6 && f[1] == "1" && !f[2].empty()) linux_mss = std::stoi(f[2]);
        // The value stays 0 if no SYN of Linux's was captured, so this also fails on a capture
        // that missed the opening.
        EXPECT_EQ(linux_mss, k.mtu - 60);
        std::size_t stack_bytes = 0;
        int largest = 0;
        for (const auto& f : frames) {
            if (f[0] != kStack6) continue;
            if (f[1] == "1") {
                ++stack_syns;
                EXPECT_EQ(f[2], std::to_string(k.stack_mss));
            }
            if (!f[3].empty()) {
                stack_bytes += static_cast<std::size_t>(std::stoi(f[3]));
                largest = std::max(largest, std::stoi(f[3]));
            }
        }
        // Exactly one, so a repeated SYN or SYN and ACK fails the case as well.
        EXPECT_EQ(stack_syns, 1);
        // At least and not equal, because a segment sent again is counted again.
        EXPECT_GE(stack_bytes, stack_data.size());
        EXPECT_LE(largest, linux_mss);
        // Without data segments the limit above would hold for nothing; this rules that out.
        EXPECT_GT(largest, 0);
    }
}

TEST_F(Ipv6Sockets, TcpRefusedBothWaysAndOverLoopback) {
    // Linux's SYN to a port of the stack's without a listener is reset.
    auto refused = Peer({"tcp-refused", kStack6, "7999"});
    EXPECT_TRUE(refused->WaitFor("refused", 30s)) << refused->Log();
    // And Linux's reset ends the stack's connect.
    wsock32::SOCKET c = stack6::Open(stack6::kStream);
    ASSERT_NE(c, stack6::kInvalid);
    EXPECT_NE(stack6::Connect(c, A6(kLinux6), 7998), "");
    // Read before Close, which could change the code.
    EXPECT_EQ(stack6::LastError(), stack6::kConnRefused);
    EXPECT_EQ(stack6::Close(c), "");

    // The stack with itself over ::1: the client's data one way while the
    // server's answer goes the other, each from its own thread.
    wsock32::SOCKET l = stack6::Open(stack6::kStream);
    ASSERT_NE(l, stack6::kInvalid);
    ASSERT_EQ(stack6::Bind(l, A6("::1"), 7100), "");
    ASSERT_EQ(stack6::Listen(l), "");
    const std::string up = Pattern(300000, 5), down = Pattern(200000, 6);
    // The starting text makes the final check fail if the thread never gets to set a result.
    std::string client_got, client_why = "client never ran";
    std::uint16_t client_port = 0;
    // The client needs a thread of its own because this one waits in Accept. The lambda writes to
    // locals of the test by reference, so the thread must be joined before they go out of scope.
    BoundedThread client("the client thread", [&] {
        wsock32::SOCKET s = stack6::Open(stack6::kStream);
        client_why = s == stack6::kInvalid ? stack6::Err("socket") : stack6::Connect(s, A6("::1"), 7100);
        if (!client_why.empty()) return;
        Name local = stack6::Query(s, false);
        client_port = local.port;
        if (Text6(local.address) != "::1") client_why = "local address " + NameText(local);
        // Each step runs only while the reason is still empty, so the first failure is the one
        // reported. Once connected, the socket is closed in any case.
        if (client_why.empty()) client_why = stack6::SendAll(s, up);
        if (client_why.empty()) client_why = stack6::ShutdownSend(s);
        if (client_why.empty()) client_why = stack6::RecvToEnd(s, client_got, 1u << 20);
        std::string closed = stack6::Close(s);
        if (client_why.empty()) client_why = closed;
    });
    wsock32::SOCKET s = stack6::kInvalid;
    Name from;
    std::string server_got;
    // An ASSERT would leave the test here while the client still uses its locals; EXPECT lets it
    // go on to the join.
    EXPECT_EQ(stack6::Accept(l, s, from), "");
    if (s != stack6::kInvalid) {
        EXPECT_EQ(from.length, 24);
        EXPECT_EQ(Text6(from.address), "::1");
        // The server reads until the client's shutdown and only then answers, so that shutdown is
        // what lets the exchange go on.
        EXPECT_EQ(stack6::RecvToEnd(s, server_got, 1u << 20), "");
        EXPECT_EQ(stack6::SendAll(s, down), "");
        EXPECT_EQ(stack6::Close(s), "");
    }
    // What the client wrote may be read only after this.
    client.Join(120s);
    EXPECT_EQ(client_why, "");
    EXPECT_EQ(from.port, client_port);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the bytes.
    EXPECT_TRUE(server_got == up) << server_got.size() << " bytes";
    EXPECT_TRUE(client_got == down) << client_got.size() << " bytes";
    EXPECT_EQ(stack6::Close(l), "");
}

}  // namespace
}  // namespace quenlo_test
