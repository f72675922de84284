// A case of a dial-up session against the peer guest: a daemon of its own in
// a network namespace of the test's own (its own root folder), a dial-up
// interface claimed in it as the dialer claims one, the guest set up for the
// case, and a link object pumped over the guest's line into that interface.
// Helpers for what the checks need: an echo exchange with the guest's echo
// server through the stack, and the packets that crossed the line.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Before the system's network headers, whose macros would take its names.
#include "winsock/winsock.h"
namespace quenlo_test::dialup {
constexpr int kAfInet = wsock32::AF_INET, kAfInet6 = wsock32::AF_INET6, kStream = wsock32::SOCK_STREAM;
}  // namespace quenlo_test::dialup
#include "tests/integration/peer_client.h"
#include "tests/integration/winsock_helpers.h"
#include "tests/integration/netns.h"
#include "dialer/link/link_trace.h"
#include "tests/peer/guest_environment.h"
#include "tests/peer/link_pump.h"
#include "winsock/extensions.h"

namespace quenlo_test {

// Each session program is built twice: over the guest's virtio console,
// which moves a megabyte, and over its UART, at 115200 bit/s, which moves
// less.
#ifdef QUENLO_PEER_VIRTIO
inline constexpr PeerLine kSessionLine = PeerLine::kVirtio;
inline constexpr std::size_t kBulk = 1 << 20;
#else
inline constexpr PeerLine kSessionLine = PeerLine::kUart;
inline constexpr std::size_t kBulk = 48 << 10;
#endif

// The guest's side of the line and the address pppd hands out.
inline constexpr const char* kGuestIp = "192.0.2.1";
inline constexpr const char* kHostIp = "192.0.2.2";

// Bytes that look like nothing: every value, the framings' own among them.
inline std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    return data;
}

class DialupSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENLO_GUEST_OR_SKIP();
        QUENLO_NEEDS_ROOT("network namespaces, and the daemon reaches its callers' memory");
        guest_ = &GuestEnvironment::Guest();
        ns_ = std::make_unique<Netns>();
        ASSERT_TRUE(ns_->ok()) << ns_->why();
        setenv("QUENLO_HOME", (root_.path() + "/home").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(StartDaemonInNetns(root_, *ns_, daemon_));
        winsock_ = true;
        // The dialer's interface: its text begins with the line's device id;
        // offline with a dialer attached.
        slot_ = wsock32::AddInterface(ShortString("00000000 guest line"), 2, 32);
        ASSERT_GE(slot_, 1);
        ASSERT_EQ(wsock32::SetInterfaceState(slot_, 5), 0);
        // The links' negotiation trace joins the stack's, as the dialer's does.
        LINK_TRACE::SET_SINK(ToStackTrace);
        LINK_TRACE::WORD = LINK_TRACE::TRACE_PPP;
    }

    void TearDown() override {
        if (pump_) pump_->Stop();
        pump_.reset();
        EndLink();
        line_.reset();
        LINK_TRACE::WORD = 0;
        LINK_TRACE::SET_SINK(nullptr);
        if (winsock_) {
            if (HasFailure()) {
                std::printf("--- trace ring:\n%s\n", TraceText().c_str());
                const std::string console = guest_->Console();
                std::printf("--- guest console (end):\n%s\n",
                            console.substr(console.size() > 6000 ? console.size() - 6000 : 0).c_str());
            }
            wsock32::WSACleanup();
        }
        wsock32::CloseProcessDevice();
        if (daemon_ && daemon_->pid() > 0) {
            Exit e = daemon_->Stop();
            EXPECT_TRUE(e.exited) << "signal " << e.signal;
            EXPECT_EQ(e.code, 0) << daemon_->ErrorText();
        }
        ns_.reset();
        unsetenv("QUENLO_TEST_NETNS");
    }

    // Sets the guest up, opens its line and starts the pump on the link made
    // for it; `session` fills in how the pump sees the link.
    void OpenLine(const std::string& setup, GuestSerialLine::Framing framing) {
        ASSERT_TRUE(guest_->Configure(setup)) << guest_->Console();
        // What the last case's peer wrote before it was stopped is still in
        // the line: it belongs to no session of this case.
        const int fd = guest_->OpenLine();
        ASSERT_GE(fd, 0) << guest_->pty_path();
        uint8_t stale[4096];
        for (int i = 0; i < 1000 && ::read(fd, stale, sizeof stale) > 0; ++i) {
        }
        ::close(fd);
        const win32::HANDLE port = win32::OpenCommDevice(guest_->pty_path(), 115200);
        ASSERT_NE(port, win32::HANDLE{0}) << guest_->pty_path();
        line_ = std::make_unique<GuestSerialLine>(port, framing);
    }
    void StartPump(LinkSession session) {
        pump_ = std::make_unique<LinkPump>(slot_, *line_, std::move(session));
        pump_->Start();
    }
    // Releases the link object, as the dial engine does when it lets the
    // interface go.
    virtual void EndLink() {}
    template <class Link>
    static void Release(Link*& link) {
        if (!link) return;
        link->DETACH();
        link->DONE();
        delete link;
        link = nullptr;
    }

    bool WaitOnline(std::chrono::seconds limit = std::chrono::seconds(60)) {
        return pump_->WaitFor([&] { return pump_->online(); }, limit);
    }

    // The interface as going online left it: the address from the peer (or
    // the login), the peer as gateway, online. Its MTU.
    int ExpectOnlineInterface() {
        uint32_t address = 0, mask = 0, gateway = 0;
        int mtu = 0;
        EXPECT_EQ(wsock32::GetInterfaceSettings(slot_, &address, &mask, &gateway, &mtu), 0);
        EXPECT_EQ(address, wsock32::inet_addr(kHostIp));
        EXPECT_EQ(gateway, wsock32::inet_addr(kGuestIp));
        EXPECT_EQ(wsock32::GetInterfaceState(slot_), 1);
        return mtu;
    }

    // Sends data to the guest's echo server through the stack and collects
    // what comes back until the server closes; "" or what went wrong.
    std::string Echo(const std::string& data, std::string& back) {
        wsock32::sockaddr_in a = In(kGuestIp, 7);
        return EchoAt(dialup::kAfInet, Sa(a), sizeof a, data, back);
    }
    // The same to the echo server at an IPv6 address of the guest.
    std::string Echo6(const uint8_t address[16], const std::string& data, std::string& back) {
        wsock32::sockaddr_in6 a = In6(address, 7);
        return EchoAt(dialup::kAfInet6, Sa(a), sizeof a, data, back);
    }
    std::string EchoAt(int family, const wsock32::sockaddr* to, int length, const std::string& data,
                       std::string& back) {
        wsock32::SOCKET s = wsock32::socket(family, dialup::kStream, 0);
        if (s == wsock32::INVALID_SOCKET) return Err("socket");
        const int rc = wsock32::connect(s, to, length);
        if (rc != 0) {
            std::string why = Err("connect");
            wsock32::closesocket(s);
            return why;
        }
        std::string sent_why;
        std::thread sender([&] {
            sent_why = SendAll(s, data);
            if (sent_why.empty() && wsock32::shutdown(s, 1) != 0) sent_why = Err("shutdown");
        });
        std::string why = RecvToEnd(s, back);
        sender.join();
        wsock32::closesocket(s);
        return why.empty() ? sent_why : why;
    }

    // An echo of `size` bytes that must come back whole: compared by SHA-256.
    // Over IPv4 to the guest's address, or over IPv6 to `address6`.
    void EchoChecked(std::size_t size, unsigned seed, const uint8_t* address6 = nullptr) {
        const std::string data = Noise(size, seed);
        std::string back;
        ASSERT_EQ(address6 ? Echo6(address6, data, back) : Echo(data, back), "");
        ASSERT_EQ(back.size(), data.size());
        const std::string sent_file = WriteData("sent", data), back_file = WriteData("back", back);
        EXPECT_EQ(Sha256(back_file), Sha256(sent_file));
    }

    std::string WriteData(const std::string& name, const std::string& data) const {
        const std::string path = root_.path() + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(data.data(), 1, data.size(), f);
            std::fclose(f);
        }
        return path;
    }

    static void ToStackTrace(std::string_view line) {
        std::string text(line);
        text += "\r\n";
        wsock32::puttracedata(text.data(), static_cast<int>(text.size()));
    }

    // The stack's trace ring as it is now.
    static std::string TraceText() {
        std::string text;
        char chunk[255];
        for (int i = 0; i < 1000; ++i) {
            const int n = wsock32::gettracedata(chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    TempRoot root_;
    PeerGuest* guest_ = nullptr;
    std::unique_ptr<Netns> ns_;
    std::unique_ptr<Daemon> daemon_;
    bool winsock_ = false;
    int slot_ = -1;
    std::unique_ptr<GuestSerialLine> line_;
    std::unique_ptr<LinkPump> pump_;
};

}  // namespace quenlo_test
