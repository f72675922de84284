// Dial on demand against the running daemon: the engine, started for a
// dialer interface of the real stack, arms it; an application's send turns
// the interface to "dial requested", the engine dials, and once online its
// pump hands the queued frame to the link. Only the modem line, the links
// and the engine's clock are fakes.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "dialer/app/dialstuff.h"
#include "tests/integration/netns.h"
#include "tests/unit/dialer/engine_fixture.h"
#include "winsock/extensions.h"
#include "winsock/winsock.h"

namespace quenlo_test {
namespace {

namespace ws = wsock32;
using enginetest::FakeClock;
using enginetest::FakeLine;
using enginetest::FakeLinks;
using enginetest::TestDialer;

class DialOnDemand : public TapPeerTest {
protected:
    void SetUp() override {
        home_ = root_.path() + "/home";
        setenv("QUENLO_HOME", home_.c_str(), 1);
        TapPeerTest::SetUp();
        ASSERT_TRUE(NET_PKT::INIT_PACKETS());
    }
    void TearDown() override {
        d.reset();
        NET_PKT::DONE_PACKETS();
        TapPeerTest::TearDown();
        unsetenv("QUENLO_HOME");
    }
    // A dialer interface of the stack with the given dial option, claimed by
    // the engine.
    void StartEngine(std::uint8_t dial_option) {
        slot = ws::AddInterface("00000001 Modem", 2, 32);
        ASSERT_GT(slot, 0);
        ASSERT_EQ(ws::SetDialerSettings(slot, "u", "", "5550100", 1, 0, 1, dial_option, 0), 0);
        ASSERT_EQ(ws::set_interfacesetting_i(slot, "unload-timeout", 5), 0);
        d = std::make_unique<TestDialer>(WinsockExports(), line, links, clock);
        std::int32_t count = 0;
        ASSERT_TRUE(d->Init(slot, count));
    }
    template <class P>
    static bool WaitFor(P done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    std::string home_;
    int slot = 0;
    FakeLine line;
    FakeLinks links{line};
    FakeClock clock;
    std::unique_ptr<TestDialer> d;
};

TEST_F(DialOnDemand, ASendDialsAndThePumpCarriesTheFrame) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(doLoginOnActivity));
    ASSERT_EQ(ws::SetInterfaceSettings(slot, inet_addr("198.51.100.2"), inet_addr("255.255.255.0"),
                                       inet_addr("198.51.100.1"), 1500), 0);
    EXPECT_EQ(ws::GetInterfaceState(slot), 6) << "armed for dial on demand";
    d->Tick();
    EXPECT_EQ(d->state, dsOffline);

    // An application sends to a host behind the dial-up link.
    ws::SOCKET s = ws::socket(2, 2, 0);
    ASSERT_NE(s, ws::INVALID_SOCKET);
    ws::sockaddr_in to{};
    to.sin_family = 2;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = inet_addr("198.51.100.9");
    const char payload[] = "on demand";
    ASSERT_EQ(ws::sendto(s, payload, 9, 0, reinterpret_cast<ws::sockaddr*>(&to), sizeof to), 9);
    ASSERT_TRUE(WaitFor([&] { return ws::GetInterfaceState(slot) == 3; })) << ws::GetInterfaceState(slot);

    d->Tick();
    ASSERT_EQ(d->state, dsDialling) << "the engine dials on the tick that sees it";
    ASSERT_EQ(line.numbers, std::vector<std::string>{"5550100"});
    line.call_state = csConnected;
    d->Tick();
    ASSERT_EQ(d->state, dsNegotiating);
    links.ppp->state = lsUp;
    d->Tick();
    ASSERT_EQ(d->state, dsOnline);
    EXPECT_EQ(ws::GetInterfaceState(slot), 1);

    // The pump takes the queued frame from the stack into the link.
    PACKET* p = nullptr;
    for (int i = 0; i < 3000 && !p; ++i) {
        p = links.ppp->iface->pool.queue.GET();
        if (!p) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->ethertype(), 0x0800);
    ASSERT_EQ(p->length, 14 + 20 + 8 + 9);
    EXPECT_EQ(std::memcmp(p->ip() + 16, &to.sin_addr.s_addr, 4), 0);
    EXPECT_EQ(std::memcmp(p->ip() + 28, payload, 9), 0);
    RELEASE(p);
    ws::closesocket(s);

    d->Hangup(true);
    EXPECT_EQ(ws::GetInterfaceState(slot), 2);
    d->Done();
    EXPECT_EQ(ws::GetInterfaceState(slot), 0) << "given back";
}

TEST_F(DialOnDemand, LastApplicationGoneUnloadsTheDialer) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(doLoginOnLoad));
    EXPECT_EQ(ws::GetInterfaceState(slot), 5) << "offline with a dialer attached";

    // The last application (this process) goes: the library says so with 4.
    ASSERT_EQ(ws::WSACleanup(), 0);
    ASSERT_EQ(ws::GetInterfaceState(slot), 4);
    d->Tick();
    EXPECT_EQ(ws::GetInterfaceState(slot), 5) << "seen, and the unload deadline armed";
    clock.Advance(4990);
    d->Tick();
    EXPECT_EQ(d->state, dsOffline);
    clock.Advance(10);
    d->Tick();
    EXPECT_EQ(d->state, dsUnloading) << "the window closes";
    EXPECT_EQ(ws::GetInterfaceState(slot), 4);
    d->Done();
    EXPECT_EQ(ws::GetInterfaceState(slot), 0);
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 1), &data), 0);
}

}  // namespace
}  // namespace quenlo_test
