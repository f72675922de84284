// The client library as programs use it, against a daemon in a namespace of
// the test's own with Linux as the peer over TAP: the extension exports and
// their effect in the stack, a Winsock 1.1 program fetching a file by name,
// and asynchronous select delivered as a window message by the pump.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/messages.h"
#include "platform/win32/namedmutex.h"
#include "tests/integration/netns.h"
#include "winsock/async.h"
#include "winsock/extensions.h"
#include "winsock/winsock.h"

namespace quenlo_test {
namespace {

namespace ws = wsock32;
constexpr int kInet = 2, kStream = 1, kDgram = 2;

class WinsockDll : public TapPeerTest {
protected:
    void SetUp() override {
        home_ = root_.path() + "/home";
        setenv("QUENLO_HOME", home_.c_str(), 1);
        TapPeerTest::SetUp();
    }
    void TearDown() override {
        TapPeerTest::TearDown();
        unsetenv("QUENLO_HOME");
    }
    std::string home_;
};

// ---- Each export and what it does in the stack

TEST_F(WinsockDll, ExportsReachTheStack) {
    // Interfaces: the TAP adapter of the fixture, and a user-mode one added here.
    const int tap = slot_;
    EXPECT_EQ(ws::NumInterfaces(), tap);
    const int user = ws::AddInterface("dialer-line", 2, 32);
    ASSERT_GT(user, tap);
    EXPECT_EQ(ws::NumInterfaces(), user);
    int kind = 0;
    ShortString name;
    ASSERT_GE(ws::GetInterfaceInfo(user, &kind, &name, 255), 0);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(name.str(), "dialer-line");
    ws::GetInterfaceInfo(user, &kind, &name, 6);
    EXPECT_EQ(name.str(), "dialer");
    EXPECT_LT(ws::GetInterfaceInfo(15, &kind, &name, 255), 0);

    // Addresses, both versions.
    EXPECT_EQ(ws::SetInterfaceSettings(user, inet_addr("198.51.100.2"), inet_addr("255.255.255.0"),
                                       inet_addr("198.51.100.1"), 1400), 0);
    std::uint32_t a = 0, m = 0, g = 0;
    int mtu = 0;
    ASSERT_EQ(ws::GetInterfaceSettings(user, &a, &m, &g, &mtu), 0);
    EXPECT_EQ(a, inet_addr("198.51.100.2"));
    EXPECT_EQ(m, inet_addr("255.255.255.0"));
    EXPECT_EQ(g, inet_addr("198.51.100.1"));
    EXPECT_EQ(mtu, 1400);
    EXPECT_EQ(ws::GetInterfaceSettings(14, &a, &m, &g, &mtu), -1);
    std::uint8_t six[16], gw[16] = {}, back[16], ac = 9;
    inet_pton(AF_INET6, "2001:db8:5::2", six);
    EXPECT_EQ(ws::SetInterfaceIp6(user, six, 64, gw, 0), 0);
    std::uint32_t prefix = 0;
    ASSERT_EQ(ws::GetInterfaceIp6(user, back, &prefix, gw, &ac), 0);
    EXPECT_EQ(std::memcmp(back, six, 16), 0);
    EXPECT_EQ(prefix, 64u);
    EXPECT_EQ(ac, 0);
    const std::uint8_t eui[8] = {0x02, 0, 0x5e, 0xff, 0xfe, 0, 0x53, 0x01};
    EXPECT_EQ(ws::SetEUI(user, eui), 0);

    // State.
    EXPECT_EQ(ws::SetInterfaceState(user, 1), 0);
    EXPECT_EQ(ws::GetInterfaceState(user), 1);

    // Frames of the user-mode interface: a ping of Linux's address on it
    // leaves as a frame to get; a frame put in is taken by the stack.
    EXPECT_EQ(ws::GetInterfacePacket(user, back, 0), 0);
    std::uint8_t frame[1514] = {};
    frame[12] = 0x08;  // an IPv4 frame too short to be a datagram: the stack counts and drops it
    EXPECT_EQ(ws::PutInterfacePacket(user, frame, 20), 20);

    // TCP and trace settings.
    std::uint32_t mss = 0, wnd = 0, rto = 0;
    ASSERT_EQ(ws::SetTCPSettings(1200, 32768, 20), 0);
    ws::GetTCPSettings(&mss, &wnd, &rto);
    EXPECT_EQ(mss, 1200u);
    EXPECT_EQ(wnd, 32768u);
    EXPECT_EQ(rto, 20u);
    ws::SetTCPSettings(8172, 16384, 30);
    std::uint32_t word = 0;
    ASSERT_EQ(ws::SetTraceSettings(0x10200), 0);
    ws::GetTraceSettings(&word);
    EXPECT_EQ(word, 0x0200u);
    ws::SetTraceSettings(0);
    char drain[255];
    while (ws::gettracedata(drain, sizeof drain) > 0) {
    }
    ws::puttracedata("hello from the dialer\r\n", 23);
    const int n = ws::gettracedata(drain, sizeof drain);
    EXPECT_EQ(std::string(drain, static_cast<std::size_t>(n > 0 ? n : 0)), "hello from the dialer\r\n");

    // The socket table lists a socket of ours, and nothing past the last.
    ws::SOCKET s = ws::socket(kInet, kDgram, 0);
    ASSERT_NE(s, ws::INVALID_SOCKET);
    std::uint8_t entry[ws::kNetstatEntrySize];
    int sockets = 0;
    while (sockets < 300 && ws::netstat(sockets, entry) == 0) ++sockets;
    EXPECT_GE(sockets, 1);
    EXPECT_LT(ws::netstat(sockets, entry), 0);
    ws::closesocket(s);

    EXPECT_EQ(ws::RemoveInterface(user), 0);
    EXPECT_LT(ws::GetInterfaceState(user), 0);
}

// ---- A Winsock 1.1 program

// Fetches path from host:service over HTTP/1.0; the body, or "" on failure.
std::string Fetch(const char* host, const char* path) {
    ws::WSADATA data;
    if (ws::WSAStartup(ws::MAKEWORD(1, 1), &data) != 0 || data.wVersion != ws::MAKEWORD(1, 1)) return "";
    std::string body;
    ws::hostent* h = ws::gethostbyname(host);
    ws::servent* sv = ws::getservbyname("http", "tcp");
    if (h && sv && h->h_addrtype == kInet) {
        ws::sockaddr_in to{};
        to.sin_family = kInet;
        to.sin_port = static_cast<ws::u_short>(sv->s_port);
        std::memcpy(&to.sin_addr, h->h_addr_list[0], 4);
        ws::SOCKET s = ws::socket(kInet, kStream, 0);
        if (s != ws::INVALID_SOCKET && ws::connect(s, reinterpret_cast<ws::sockaddr*>(&to), sizeof to) == 0) {
            const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
            ws::send(s, request.data(), static_cast<int>(request.size()), 0);
            char buf[4096];
            std::string reply;
            for (int i = 0; i < 10000; ++i) {
                const int got = ws::recv(s, buf, sizeof buf, 0);
                if (got <= 0) break;
                reply.append(buf, static_cast<std::size_t>(got));
            }
            const std::size_t head = reply.find("\r\n\r\n");
            if (reply.rfind("HTTP/1.0 200", 0) == 0 && head != std::string::npos) body = reply.substr(head + 4);
        }
        ws::closesocket(s);
    }
    ws::WSACleanup();
    return body;
}

TEST_F(WinsockDll, Winsock11ProgramFetchesAFileByName) {
    std::filesystem::create_directories(home_);
    DataFile("home/hosts", "127.0.0.1 localhost\n192.0.2.1 web.example web\n");
    std::string content;
    for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
    const std::string dir = root_.path() + "/www";
    std::filesystem::create_directories(dir);
    DataFile("www/file.txt", content);
    Background server(ns_->In({"/usr/bin/python3", "-u", "-m", "http.server", "80", "--bind", kLinux, "--directory",
                               dir}),
                      root_.path() + "/http.log");
    ASSERT_TRUE(server.WaitFor("Serving HTTP")) << server.Log();
    EXPECT_EQ(Fetch("web", "/file.txt"), content);
    // Before WSAStartup, and after the last WSACleanup, the calls refuse.
    ws::WSACleanup();  // the fixture's
    EXPECT_EQ(ws::gethostbyname("web"), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
    EXPECT_EQ(ws::socket(kInet, kDgram, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
    ws::WSADATA data;
    EXPECT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 0), &data), ws::WSAVERNOTSUPPORTED);
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, ws::MAKEWORD(1, 1));
}

// ---- Asynchronous select through the pump

TEST_F(WinsockDll, PumpDeliversFdReadAndEndsWithTheLastApplication) {
    std::filesystem::create_directories(home_);
    ASSERT_EQ(ws::set_globalsetting_s("pump-program", EVPUMP_PATH), 0);
    const win32::HWND window = win32::CreateWindowHandle();
    ASSERT_NE(window, 0u);
    ws::SOCKET s = ws::socket(kInet, kDgram, 0);
    ws::sockaddr_in here{};
    here.sin_family = kInet;
    here.sin_port = static_cast<ws::u_short>(7001 >> 8 | (7001 & 0xFF) << 8);
    ASSERT_EQ(ws::bind(s, reinterpret_cast<ws::sockaddr*>(&here), sizeof here), 0);
    constexpr win32::UINT kMessage = win32::WM_USER + 7;
    ASSERT_EQ(ws::WSAAsyncSelect(s, window, kMessage, ws::FD_READ), 0);  // starts the pump

    // The pump holds its mutex: a second pump ends at once, with 0.
    bool pump_running = false;
    for (int i = 0; i < 200 && !pump_running; ++i) {
        win32::HANDLE probe = win32::CreateMutex("quenlo_evpump");
        pump_running = win32::GetLastError() == win32::ERROR_ALREADY_EXISTS;
        win32::CloseHandle(probe);
        if (!pump_running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pump_running);
    Output second = RunCommand({EVPUMP_PATH}, 10s);
    EXPECT_EQ(second.code, 0) << second.text;

    // Both sides know each other's MAC address before the datagram.
    Output ping = InNs({"/bin/ping", "-n", "-c", "1", "-W", "10", kStack});
    ASSERT_EQ(ping.code, 0) << ping.text;
    Output sent = InNs({"/usr/bin/python3", "-c",
                        "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'ping', ('" +
                            std::string(kStack) + "', 7001))"});
    ASSERT_EQ(sent.code, 0) << sent.text;
    ASSERT_TRUE(win32::WaitMessage(20s)) << "dropped " << win32::DroppedMessages();
    win32::MSG msg{};
    ASSERT_TRUE(win32::PeekMessage(&msg, window));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, kMessage);
    EXPECT_EQ(msg.wParam, s);
    EXPECT_EQ(msg.lParam, static_cast<win32::LPARAM>(ws::FD_READ));
    char buf[16];
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 4);
    ws::closesocket(s);

    // This process leaves the stack: the pump is then alone and ends.
    ws::WSACleanup();
    ws::CloseProcessDevice();
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        win32::HANDLE probe = win32::CreateMutex("quenlo_evpump");
        ended = win32::GetLastError() == win32::ERROR_SUCCESS;
        win32::CloseHandle(probe);
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the pump still runs";
    ws::WSADATA data;
    ws::WSAStartup(ws::MAKEWORD(1, 1), &data);  // for the fixture's cleanup
    win32::DestroyWindowHandle(window);
}

// ---- The resolver against nsd in the namespace, over the stack

class Resolver : public WinsockDll {
protected:
    void SetUp() override {
        WinsockDll::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (access("/usr/sbin/nsd", X_OK) != 0) {
            if (InCi()) FAIL() << "needs nsd";
            GTEST_SKIP() << "needs nsd";
        }
        std::filesystem::create_directories(home_);
        // IPv6 both sides, for a server reached over IPv6.
        ASSERT_NO_FATAL_FAILURE(AddLinuxIpv6("2001:db8:1::1"));
        std::uint8_t six[16], none[16] = {};
        inet_pton(AF_INET6, "2001:db8:1::2", six);
        ASSERT_EQ(ws::SetInterfaceIp6(slot_, six, 64, none, 0), 0);
        const std::string dir = root_.path() + "/nsd";
        std::filesystem::create_directories(dir);
        DataFile("nsd/example.test.zone",
                 "$ORIGIN example.test.\n$TTL 60\n"
                 "@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 60\n"
                 "@ IN NS ns\nns IN A 192.0.2.1\n"
                 "www IN A 192.0.2.80\nwww IN AAAA 2001:db8:1::80\nv6only IN AAAA 2001:db8:1::66\n");
        DataFile("nsd/reverse.zone",
                 "$ORIGIN 2.0.192.in-addr.arpa.\n$TTL 60\n"
                 "@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 60\n"
                 "@ IN NS ns.example.test.\n80 IN PTR www.example.test.\n");
        DataFile("nsd/nsd.conf",
                 "server:\n  ip-address: 192.0.2.1\n  ip-address: 2001:db8:1::1\n  port: 53\n"
                 "  username: \"\"\n  chroot: \"\"\n"
                 "  zonesdir: \"" + dir + "\"\n  pidfile: \"" + dir + "/nsd.pid\"\n  database: \"\"\n"
                 "  xfrdfile: \"" + dir + "/xfrd.state\"\n  zonelistfile: \"" + dir + "/zone.list\"\n"
                 "  logfile: \"" + dir + "/nsd.log\"\n  server-count: 1\n  verbosity: 2\n"
                 "remote-control:\n  control-enable: no\n"
                 "zone:\n  name: example.test\n  zonefile: \"" + dir + "/example.test.zone\"\n"
                 "zone:\n  name: 2.0.192.in-addr.arpa\n  zonefile: \"" + dir + "/reverse.zone\"\n");
        nsd_ = std::make_unique<Background>(ns_->In({"/usr/sbin/nsd", "-d", "-c", dir + "/nsd.conf"}), dir + "/run.log");
        // Ready once Linux's own resolver gets an answer from it.
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i) {
            ready = InNs({"/usr/bin/python3", "-c",
                          "import socket\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)\n"
                          "s.sendto(bytes.fromhex('12340100000100000000000003777777076578616d706c65047465737400000100"
                          "01'), ('192.0.2.1', 53))\n"
                          "s.recv(512)\n"}, 10s).code == 0;
        }
        ASSERT_TRUE(ready) << nsd_->Log() << ReadFile(dir + "/nsd.log");
        ASSERT_EQ(ws::SetDNS(1, inet_addr(kLinux)), 0);
    }
    static std::string First(ws::hostent* h) {
        if (!h || !h->h_addr_list[0]) return "none, error " + std::to_string(ws::WSAGetLastError());
        char text[64] = {};
        inet_ntop(h->h_addrtype == 23 ? AF_INET6 : AF_INET, h->h_addr_list[0], text, sizeof text);
        return text;
    }
    std::unique_ptr<Background> nsd_;
};

TEST_F(Resolver, AnswersOfARealServerAndTheHostsFileFirst) {
    struct Case {
        const char* name;
        int family;
        std::string expect;
    } cases[] = {
        {"www.example.test", 2, "192.0.2.80"},
        {"WWW.Example.Test.", 2, "192.0.2.80"},
        {"www.example.test", 23, "2001:db8:1::80"},
        {"nope.example.test", 2, "none, error 11001"},   // name error
        {"v6only.example.test", 2, "none, error 11004"}, // no address of the family
        {"localhost", 2, "127.0.0.1"},                   // the hosts file made with its defaults
        {"localhost", 23, "::1"},
        {"192.0.2.7", 2, "192.0.2.7"},
    };
    for (const Case& c : cases) EXPECT_EQ(First(ws::gethostbyname2(c.name, c.family)), c.expect) << c.name;
    ws::hostent* h = ws::gethostbyname("www.example.test");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "www.example.test");
    EXPECT_EQ(h->h_length, 4);

    // The search list completes a name without a dot.
    ASSERT_EQ(ws::SetDomain("other.test example.test"), 0);
    EXPECT_EQ(First(ws::gethostbyname("www")), "192.0.2.80");

    // PTR, and the hosts file before the server for both directions.
    const std::uint32_t www = inet_addr("192.0.2.80");
    ws::hostent* r = ws::gethostbyaddr(reinterpret_cast<const char*>(&www), 4, 2);
    ASSERT_NE(r, nullptr) << ws::WSAGetLastError();
    EXPECT_STREQ(r->h_name, "www.example.test");
    DataFile("home/hosts", "127.0.0.1 localhost\n192.0.2.99 www.example.test www\n");
    EXPECT_EQ(First(ws::gethostbyname("www.example.test")), "192.0.2.99");
    const std::uint32_t local = inet_addr("192.0.2.99");
    r = ws::gethostbyaddr(reinterpret_cast<const char*>(&local), 4, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->h_name, "www.example.test");
    EXPECT_STREQ(r->h_aliases[0], "www");

    // Services and protocols from their files.
    ws::servent* sv = ws::getservbyname("www", "tcp");
    ASSERT_NE(sv, nullptr);
    EXPECT_STREQ(sv->s_name, "http");
    EXPECT_EQ(sv->s_port, static_cast<std::int16_t>((80 >> 8) | (80 << 8)));
    sv = ws::getservbyport(static_cast<int>((53 >> 8) | (53 << 8)), "udp");
    ASSERT_NE(sv, nullptr);
    EXPECT_STREQ(sv->s_name, "domain");
    EXPECT_EQ(ws::getservbyname("http", "udp"), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANO_DATA);
    ws::protoent* p = ws::getprotobyname("UDP");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->p_proto, 17);
    p = ws::getprotobynumber(6);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->p_name, "tcp");
    char own[256];
    EXPECT_EQ(ws::gethostname(own, sizeof own), 0);
    EXPECT_EQ(ws::gethostname(own, 1), ws::SOCKET_ERROR);
}

int cancel_after = 0;
int hook_calls = 0;
int CancellingHook() {
    if (++hook_calls == cancel_after) ws::WSACancelBlockingCall();
    return 0;
}

TEST_F(Resolver, SilentServerTimesOutAndAHookCancels) {
    ASSERT_EQ(ws::SetDNS(1, inet_addr("192.0.2.77")), 0);  // nobody there
    EXPECT_EQ(ws::gethostbyname("www.example.test"), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSATRY_AGAIN);
    // A second server answers when the first is silent.
    ASSERT_EQ(ws::SetDNS(2, inet_addr(kLinux)), 0);
    EXPECT_EQ(First(ws::gethostbyname("www.example.test")), "192.0.2.80");

    // The blocking hook runs during the wait, and can cancel it.
    ASSERT_EQ(ws::SetDNS(2, 0), 0);
    hook_calls = 0;
    cancel_after = 3;
    EXPECT_EQ(ws::WSASetBlockingHook(CancellingHook), nullptr);
    EXPECT_FALSE(ws::WSAIsBlocking());
    EXPECT_EQ(ws::gethostbyname("www.example.test"), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
    EXPECT_EQ(hook_calls, 3);
    EXPECT_EQ(ws::WSACancelBlockingCall(), ws::SOCKET_ERROR);  // nothing is blocking now
    // Also a blocking recv with nothing to receive.
    ws::SOCKET s = ws::socket(kInet, kDgram, 0);
    hook_calls = 0;
    cancel_after = 2;
    char buf[8];
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
    ws::closesocket(s);
    EXPECT_EQ(ws::WSAUnhookBlockingHook(), 0);
}

TEST_F(Resolver, ServerReachedOverIpv6) {
    Output ping = InNs({"/bin/ping", "-6", "-n", "-c", "1", "-W", "10", "2001:db8:1::2"});
    ASSERT_EQ(ping.code, 0) << ping.text;
    std::uint8_t server[16];
    inet_pton(AF_INET6, "2001:db8:1::1", server);
    ASSERT_EQ(ws::SetDNSv6(1, server), 0);
    EXPECT_EQ(ws::GetDNS(1), 0u) << "an IPv6 server has no IPv4 address";
    EXPECT_EQ(First(ws::gethostbyname2("www.example.test", 23)), "2001:db8:1::80");
    EXPECT_EQ(First(ws::gethostbyname2("www.example.test", 2)), "192.0.2.80");
}

TEST_F(Resolver, AsynchronousLookupsArriveAsWindowMessages) {
    const win32::HWND window = win32::CreateWindowHandle();
    ASSERT_NE(window, 0u);
    alignas(8) static char buf[ws::MAXGETHOSTSTRUCT];
    const ws::HANDLE h = ws::WSAAsyncGetHostByName(window, win32::WM_USER + 1, "www.example.test", buf, sizeof buf);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(win32::WaitMessage(20s));
    win32::MSG msg{};
    ASSERT_TRUE(win32::PeekMessage(&msg, window));
    EXPECT_EQ(msg.message, win32::WM_USER + 1);
    EXPECT_EQ(msg.wParam, h);
    EXPECT_EQ(msg.lParam >> 16, 0u);
    EXPECT_GT(msg.lParam & 0xFFFF, 0u);
    EXPECT_EQ(First(reinterpret_cast<ws::hostent*>(buf)), "192.0.2.80");
    EXPECT_EQ(ws::WSACancelAsyncRequest(h), ws::SOCKET_ERROR) << "already complete";

    alignas(8) static char small[8];
    ws::WSAAsyncGetServByName(window, win32::WM_USER + 2, "http", "tcp", small, sizeof small);
    ASSERT_TRUE(win32::WaitMessage(20s));
    ASSERT_TRUE(win32::PeekMessage(&msg, window));
    EXPECT_EQ(msg.lParam >> 16, static_cast<win32::LPARAM>(ws::WSAENOBUFS));
    EXPECT_GT(msg.lParam & 0xFFFF, sizeof small) << "the size it needs";

    // A look-up cancelled while it waits for a silent server posts nothing.
    ASSERT_EQ(ws::SetDNS(1, inet_addr("192.0.2.77")), 0);
    const ws::HANDLE slow = ws::WSAAsyncGetHostByName(window, win32::WM_USER + 3, "www.example.test", buf, sizeof buf);
    EXPECT_EQ(ws::WSACancelAsyncRequest(slow), 0);
    EXPECT_FALSE(win32::WaitMessage(5s));
    win32::DestroyWindowHandle(window);
}

// ---- BOOTP for the link, against a small server of Linux's side

TEST_F(WinsockDll, BootpConfiguresTheLink) {
    std::filesystem::create_directories(home_);
    auto server = PythonPeer(
        "import socket, struct\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
        "s.bind(('0.0.0.0', 67))\n"
        "s.settimeout(60)\n"
        "print('ready', flush=True)\n"
        "m, peer = s.recvfrom(1500)\n"
        "print('request', m[0], len(m), flush=True)\n"
        "r = bytearray(m[:236])\n"
        "r[0] = 2\n"
        "r[16:20] = socket.inet_aton('192.0.2.2')\n"
        "opts = bytes([99, 130, 83, 99, 1, 4]) + socket.inet_aton('255.255.255.0')\n"
        "opts += bytes([3, 4]) + socket.inet_aton('192.0.2.1')\n"
        "opts += bytes([6, 8]) + socket.inet_aton('192.0.2.53') + socket.inet_aton('192.0.2.54')\n"
        "opts += bytes([15, 12]) + b'boot.example' + bytes([255])\n"
        "s.sendto(bytes(r) + opts, ('192.0.2.2', 68))\n",
        {});
    ASSERT_TRUE(server->WaitFor("ready")) << server->Log();
    EXPECT_EQ(ws::do_bootp(), 0) << server->Log();
    EXPECT_NE(server->Log().find("request 1 300"), std::string::npos) << server->Log();
    EXPECT_EQ(ws::GetDNS(1), inet_addr("192.0.2.53"));
    EXPECT_EQ(ws::GetDNS(2), inet_addr("192.0.2.54"));
    ShortString domain;
    ws::GetDomain(&domain, 255);
    EXPECT_EQ(domain.str(), "boot.example");
    std::uint32_t a = 0, m = 0, g = 0;
    int mtu = 0;
    ASSERT_EQ(ws::GetInterfaceSettings(slot_, &a, &m, &g, &mtu), 0);
    EXPECT_EQ(a, inet_addr(kStack));
    EXPECT_EQ(g, inet_addr(kLinux));
}

// ---- The library's duties towards the pump and the dialer

// The pump's last step clears the active flag; a process that arrived after
// the pump's last count would be left without a pump. Clearing the flag while
// another process uses the stack sets it again and starts a new pump.
TEST_F(WinsockDll, ClearingTheFlagWithOthersPresentStartsANewPump) {
    std::filesystem::create_directories(home_);
    ASSERT_EQ(ws::set_globalsetting_s("pump-program", EVPUMP_PATH), 0);
    auto pump_running = [] {
        win32::HANDLE probe = win32::CreateMutex("quenlo_evpump");
        const bool running = win32::GetLastError() == win32::ERROR_ALREADY_EXISTS;
        win32::CloseHandle(probe);
        return running;
    };
    // This process alone: the flag stays clear, no pump.
    ws::SockIo(1024, 1);
    EXPECT_EQ(ws::SetAsyncActive(0), 1);
    EXPECT_EQ(ws::SockIo(1024, 0).result, 0);
    EXPECT_FALSE(pump_running());

    // Another application holds the stack open.
    Client other(root_.path(), {"count", "wait"});
    bool counted = false;
    for (int i = 0; i < 500 && !counted; ++i) {
        counted = ws::getprocesscount() >= 2;
        if (!counted) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(counted);
    ws::SockIo(1024, 1);
    EXPECT_EQ(ws::SetAsyncActive(0), 1);
    bool started = false;
    // A sanitizer build of the pump on a loaded machine takes seconds to start.
    for (int i = 0; i < 3000 && !started; ++i) {
        started = pump_running();
        if (!started) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(started) << "no new pump";
    EXPECT_EQ(ws::SockIo(1024, 1).result, 1) << "the flag was set again";
}

// A pump that finds itself alone calls AsyncProcess once, then ends with 0
// and leaves the flag clear.
TEST_F(WinsockDll, PumpAloneEndsAtOnce) {
    ws::WSACleanup();
    ws::CloseProcessDevice();
    Output pump = RunCommand({EVPUMP_PATH}, 30s);
    EXPECT_EQ(pump.code, 0) << pump.text;
    EXPECT_EQ(ws::SockIo(1024, 0).result, 0);
    ws::WSADATA data;
    ws::WSAStartup(ws::MAKEWORD(1, 1), &data);
}

TEST_F(WinsockDll, LastApplicationGoingSetsStateFourAndStartUpStartsTheDialer) {
    std::filesystem::create_directories(home_);
    const std::string marker = root_.path() + "/dialer-started";
    const std::string dialer = DataFile("fake-dialer", "#!/bin/sh\necho \"$@\" > " + marker + "\n");
    chmod(dialer.c_str(), 0755);
    ASSERT_EQ(ws::set_globalsetting_s("dialer-program", ShortString(dialer)), 0);
    const int online = ws::AddInterface("line-a", 2, 32);
    const int idle = ws::AddInterface("line-b", 2, 32);
    const int down = ws::AddInterface("line-c", 2, 32);
    ASSERT_GT(online, 0);
    ASSERT_GT(idle, 0);
    ASSERT_GT(down, 0);
    ws::SetInterfaceState(online, 1);
    ws::SetInterfaceState(down, 2);
    ASSERT_EQ(ws::SetDialerSettings(idle, "u", "", "1", 0, 0, 0, 3, 0), 0);  // dials on demand

    // The last application (this process, counted by the fixture) goes.
    EXPECT_EQ(ws::WSACleanup(), 0);
    EXPECT_EQ(ws::GetInterfaceState(online), 4);
    EXPECT_EQ(ws::GetInterfaceState(down), 2) << "no dialer attached";
    EXPECT_EQ(ws::GetInterfaceState(idle), 0);
    EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);

    // An application starts: the free dialer interface gets its dialer.
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 1), &data), 0);
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
        started = ReadFile(marker) == std::to_string(idle) + "\n";
        if (!started) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(started) << ReadFile(marker);
}

// A program that ends without WSACleanup still leaves as an application
// (its exit handler makes requests after the thread's own state is gone).
TEST_F(WinsockDll, ProgramEndingWithoutCleanupExitsCleanly) {
    const int before = ws::SockIo(1015).result;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ws::WSADATA data;
        if (ws::WSAStartup(ws::MAKEWORD(1, 1), &data) != 0) _exit(3);
        if (ws::SockIo(1015).result < 1) _exit(4);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ws::SockIo(1015).result, before);
}

// An application's start-up starts a dialer for each free dialer interface
// that logs in by itself (on load, on load with logout, on activity), with the
// interface number; one that leaves the login to the user gets none.
TEST_F(WinsockDll, StartUpStartsADialerWhereTheDialOptionLogsInByItself) {
    std::filesystem::create_directories(home_);
    const std::string marker = root_.path() + "/dialers-started";
    const std::string dialer = DataFile("fake-dialer", "#!/bin/sh\necho \"$@\" >> " + marker + "\n");
    chmod(dialer.c_str(), 0755);
    ASSERT_EQ(ws::set_globalsetting_s("dialer-program", ShortString(dialer)), 0);
    struct Case {
        std::uint8_t option;
        bool started;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {3, true}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const int i = ws::AddInterface(ShortString("line-" + std::to_string(c.option)), 2, 32);
        ASSERT_GT(i, 0);
        ASSERT_EQ(ws::SetDialerSettings(i, "u", "", "1", 0, 0, 0, c.option, 0), 0);
        if (c.started) expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(ws::WSACleanup(), 0);
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 1), &data), 0);
    auto started = [&] {
        std::vector<std::string> lines = Split(ReadFile(marker), '\n');
        std::erase(lines, std::string());
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::sort(expected.begin(), expected.end());
    for (int i = 0; i < 500 && started() != expected; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(started(), expected) << ReadFile(marker);
}

// Dial on demand end to end, the stand-in in the dialer's place: start-up
// starts the program the "dialer-program" setting names, through an argument
// vector (its name is full of shell characters) with the interface number as
// its one argument; it arms the interface (state 6); the first datagram over
// it asks for a dial (state 3) and waits for the dialer to take it; the last
// application going tells the dialer (state 4).
TEST_F(WinsockDll, DialOnDemandStartsTheDialerThatASendThenAsksToDial) {
    std::filesystem::create_directories(home_);
    const std::string folder = root_.path() + "/the dialer's $HOME";
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/stand in; touch shell-ran `touch shell-ran` >x";
    std::filesystem::create_symlink(STAND_IN_DIALER_PATH, program);
    const std::string record = root_.path() + "/stand-in.record";
    setenv("STAND_IN_DIALER_RECORD", record.c_str(), 1);
    ASSERT_EQ(ws::set_globalsetting_s("dialer-program", ShortString(program)), 0);
    const int line = ws::AddInterface("line-d", 2, 32);
    ASSERT_GT(line, 0);
    ASSERT_EQ(ws::SetInterfaceSettings(line, ws::inet_addr("198.51.100.2"), ws::inet_addr("255.255.255.0"),
                                       ws::inet_addr("198.51.100.1"), 1500),
              0);
    ASSERT_EQ(ws::SetDialerSettings(line, "u", "", "1", 0, 0, 0, 3, 0), 0);  // login on network activity
    auto recorded = [&](const std::string& step) {
        for (int i = 0; i < 3000; ++i) {
            if (ReadFile(record).find("\n" + step + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    // The fixture's start-up came before the interface: this application starts again.
    EXPECT_EQ(ws::WSACleanup(), 0);
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 1), &data), 0);
    ASSERT_TRUE(recorded("armed")) << ReadFile(record);
    EXPECT_EQ(Split(ReadFile(record), '\n')[0], "argv " + program + "|" + std::to_string(line));
    EXPECT_EQ(ws::GetInterfaceState(line), 6);

    const ws::SOCKET s = ws::socket(kInet, kDgram, 0);
    ASSERT_NE(s, ws::INVALID_SOCKET);
    ws::sockaddr_in to{};
    to.sin_family = kInet;
    to.sin_port = 9 << 8;  // port 9 in network order
    to.sin_addr.s_addr = ws::inet_addr("198.51.100.9");
    EXPECT_EQ(ws::sendto(s, "hello", 5, 0, reinterpret_cast<const ws::sockaddr*>(&to), sizeof to), 5);
    EXPECT_TRUE(recorded("dial 47 0800")) << ReadFile(record) << "\nthe frame: 14 + 20 + 8 + 5 bytes";
    ws::closesocket(s);

    EXPECT_EQ(ws::WSACleanup(), 0);
    EXPECT_TRUE(recorded("gone")) << ReadFile(record);
    for (int i = 0; i < 3000 && ws::GetInterfaceState(line) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ws::GetInterfaceState(line), 0) << "the dialer has left";
    EXPECT_FALSE(std::filesystem::exists("shell-ran"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/shell-ran"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/x"));
    unsetenv("STAND_IN_DIALER_RECORD");
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 1), &data), 0);
}

}  // namespace
}  // namespace quenlo_test
