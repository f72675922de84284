// The client library as programs use it, against a daemon in a namespace of
// the test's own with Linux as the peer over TAP: the extension exports and
// their effect in the stack, a Winsock 1.1 program fetching a file by name,
// and asynchronous select delivered as a window message by the pump.
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace quenlo_test
