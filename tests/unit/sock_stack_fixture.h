// IPv4, the socket layer and TCP (with UDP's socket types when asked) started
// in-process for each test, over one recording interface at 192.0.2.2/24 that
// stands for the wire; the test plays the peer. The clock is injected and
// starts just below the 32-bit wrap.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_udp.h"
#include "driver/transport/socks.h"
#include "platform/nt/clock.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/unit/stack_under_test.h"

namespace quenlo_test {

class SockStack : public ::testing::Test {
protected:
    explicit SockStack(bool udp = false) : udp_(udp) {}

    void SetUp() override {
        nt::SetSystemTimeMs(0xFFFFFFFFull - 20000);  // the 32-bit clock wraps within the longer tests
        ASSERT_TRUE(stack_.Start({.sockets = true, .udp = udp_}));
        wire_ = new RecordingDriver(1500);
        wire_->ADD_ADDRESS(Ip("192.0.2.2"), Ip("255.255.255.0"), 0);
        StackUnderTest::Plug(wire_);
    }
    void TearDown() override {
        SOCKS::KILLSOCKETS(0);
        EXPECT_EQ(SOCK_IP::SOCKETS.count, 0);
        stack_.Stop();
        EXPECT_EQ(stack_.PoolBlocksLeft(), 0);
    }

    // Runs a frame through IPv4 input as if the wire had brought it.
    static void Inject(const Bytes& frame, bool from_wire = true) {
        SOCK_IP::SockHold hold;
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(frame.size()) - 14);
        ASSERT_NE(p, nullptr);
        ASSERT_LE(frame.size(), p->capacity());
        std::memcpy(p->frame, frame.data(), frame.size());
        p->length = static_cast<std::uint16_t>(frame.size());
        NET_IP::IP_PROCESS_V4(p, 1, from_wire);
        RELEASE(p);
    }

    // Every frame sent on the wire since the last call, each read by `parse`.
    template <typename Parse>
    auto SentSince(Parse parse) {
        std::vector<decltype(parse(Bytes{}))> out;
        for (; taken_ < wire_->sent.size(); ++taken_) out.push_back(parse(wire_->sent[taken_]));
        return out;
    }

    // An IPv4 socket address as the socket calls take it.
    struct Addr4 {
        std::uint8_t b[16] = {};
    };
    static Addr4 V4(const char* address, std::uint16_t port) {
        Addr4 a;
        a.b[0] = 2;
        IPV4::Put16(a.b + 2, port);
        IPV4::PutAddr(a.b + 4, Ip(address));
        return a;
    }

    RecordingDriver* wire_ = nullptr;
    std::size_t taken_ = 0;
    StackUnderTest stack_;

private:
    bool udp_;
};

}  // namespace quenlo_test
