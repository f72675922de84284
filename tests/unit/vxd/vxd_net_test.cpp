// The NDIS adapter interface over the NDIS layer's scripted adapters: attach
// and the protocol registration, pending opens, "*" probing, the interface
// identifier, the packet filter that multicast membership switches (outside
// the stack's locks), requests that outlive their wait, the frames through
// the binding, and a stack that keeps running while a filter request pends.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/net_ip.h"
#include "driver/net/vxd_net.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "platform/ndis/ndis.h"
#include "platform/nt/clock.h"
#include "platform/nt/pool.h"
#include "tests/unit/driver_fixture.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ndis::OpKind;
using ndis::Outcome;
using ndis::ScriptedAdapter;

constexpr std::uint32_t kDirectedBroadcast = 0x09;
constexpr std::uint32_t kAllMulticast = 0x0D;

std::unique_ptr<ScriptedAdapter> Scripted(const std::string& name, const Bytes& mac = {0x02, 0x51, 0, 0, 0, 1}) {
    ndis::AdapterConfig config;
    std::memcpy(config.mac, mac.data(), 6);
    return ScriptedAdapter::Create(name, config);
}

std::string Script(const std::string& name) { return ndis::kScriptPrefix + name; }

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs f on a thread while the clock jumps ahead in steps longer than the
// 5000-ms wait, until f has returned: every wait f makes times out at its
// next look at the clock.
template <typename F>
auto WithTimeOuts(F f) {
    auto result = std::async(std::launch::async, f);
    const auto end = SteadyClock::now() + kPatience;
    while (result.wait_for(50ms) != std::future_status::ready && SteadyClock::now() < end)
        nt::AdvanceSystemTimeMs(VXD_NET::WAIT_LIMIT_MS + 1);
    return result.get();
}

// The modules as the driver starts them, in-process and without the protocol
// thread: DEFERRED_WORK stands for its cycle.
class VxdNet : public ::testing::Test {
protected:
    void SetUp() override {
        blocks_ = nt::PoolOutstandingBlocks();
        clock_ = nt::SystemTimeMs();
        VXD_RESET_FOR_TEST();
        TRACESTREAM::BIND(VXD_PUT_DISPLAY);
        ASSERT_TRUE(NET_PKT::START());
        VXD_NET::START();
        NET_IP::START();
        NET_IP::IP_ATTACH(ShortString());
        EXPECT_EQ(Trace(), "NDIS is loaded.\r\n");
    }
    void TearDown() override {
        NET_IP::IP_DETACH();
        VXD_NET::STOP();
        NET_PKT::STOP();
        TRACESTREAM::FLUSH();
        TRACESTREAM::UNBIND();
        VXD_RESET_FOR_TEST();
        nt::SetSystemTimeMs(clock_);
        EXPECT_EQ(nt::PoolOutstandingBlocks(), blocks_) << "pool blocks left after the stop";
    }

    static std::string Trace() {
        TRACESTREAM::FLUSH();
        return DrainRing();
    }
    static std::int32_t Add(const std::string& name, std::int32_t buffers = 16) {
        return NET_IP::IP_ADD_DRIVER(ShortString(name), 1, buffers);
    }
    static VxDDriver* At(std::int32_t slot) { return static_cast<VxDDriver*>(NET_IP::DRVR[slot]); }

    std::int64_t blocks_ = 0;
    std::uint64_t clock_ = 0;
};

TEST_F(VxdNet, OneRegistrationServesSeveralAdapters) {
    auto a = Scripted("a");
    auto b = Scripted("b");
    const std::int32_t first = Add(Script("a"));
    const std::int32_t second = Add(Script("b"));
    EXPECT_EQ(Add(Script("nosuch")), -1);
    ASSERT_EQ(first, 1);
    ASSERT_EQ(second, 2);
    EXPECT_EQ(VXD_NET::n_attached, 2);
    EXPECT_TRUE(a->Bound());
    EXPECT_TRUE(b->Bound());
    std::string t = Trace();
    EXPECT_EQ(Count(t, "NDIS opened"), 1u) << t;
    EXPECT_EQ(Count(t, "NDIS Closed"), 0u) << t;
    // A failed attach of a further adapter undoes its own count only.
    EXPECT_NE(t.find("NDIS: open adapter script:nosuch\r\nNDIS Handle = 00000000 ok=0 status=C0010006\r\n"
                     "Attach failed. Disposing driver\r\nn_attached = 2\r\ndispose done."),
              std::string::npos)
        << t;
    EXPECT_EQ(At(first)->state.load(), ifsOnline);
    EXPECT_EQ(At(first)->no_arp, 0);

    ASSERT_EQ(NET_IP::IP_DEL_DRIVER(first), 0);
    EXPECT_EQ(VXD_NET::n_attached, 1);
    EXPECT_EQ(a->Counts().closes, 1u);
    EXPECT_EQ(Count(Trace(), "NDIS Closed"), 0u);
    ASSERT_EQ(NET_IP::IP_DEL_DRIVER(second), 0);
    EXPECT_EQ(VXD_NET::n_attached, 0);
    t = Trace();
    EXPECT_NE(t.find("n_attached = 1\r\nNDIS Closed\r\n"), std::string::npos) << t;
    // Deregistered: the next attach registers anew.
    ASSERT_EQ(Add(Script("a")), 1);
    EXPECT_EQ(Count(Trace(), "NDIS opened"), 1u);
}

TEST_F(VxdNet, PendingOpens) {
    struct Case {
        const char* what;
        Outcome open;
        bool attached;
    };
    const Case cases[] = {
        {"completes with success on another thread", Outcome::Pend(ndis::NDIS_STATUS_SUCCESS, 30), true},
        {"completes with a failure", Outcome::Pend(ndis::NDIS_STATUS_OPEN_FAILED, 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = Scripted("p");
        a->Script(OpKind::Open, c.open);
        const std::int32_t slot = Add(Script("p"));
        std::string t = Trace();
        EXPECT_NE(t.find("Waiting for operation to complete... done (status="), std::string::npos) << t;
        if (c.attached) {
            EXPECT_GE(slot, 1);
            EXPECT_TRUE(a->Bound());
            EXPECT_EQ(NET_IP::IP_DEL_DRIVER(slot), 0);
            EXPECT_EQ(a->Counts().closes, 1u);
        } else {
            EXPECT_EQ(slot, -1);
            EXPECT_NE(t.find("ok=0 status=C0010007"), std::string::npos) << t;
            // The failed open's block went without a close of the adapter.
            EXPECT_EQ(a->Counts().closes, 0u);
            EXPECT_EQ(VXD_NET::LEFT_BEHIND(), 0);
        }
        EXPECT_EQ(VXD_NET::n_attached, 0);
        t += Trace();
        EXPECT_NE(t.find("NDIS Closed"), std::string::npos) << t;
    }
}

// An adapter whose frames carry less than 1500 bytes: the interface's MTU is
// what they carry from the attach on, and request 1005 cannot raise it.
TEST_F(VxdNet, MtuIsWhatTheAdaptersFramesCarry) {
    ndis::AdapterConfig config;
    config.max_frame_size = 1400;
    auto a = ScriptedAdapter::Create("small", config);
    const std::int32_t slot = Add(Script("small"));
    ASSERT_GE(slot, 1);
    EXPECT_EQ(At(slot)->mtu.load(), 1400);
    for (std::uint32_t asked : {9000u, 1500u, 1401u}) {
        ASSERT_EQ(NET_PKT::IP_SET_DRIVER(slot, inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0, asked), 0);
        std::uint32_t address, mask, gateway, mtu = 0;
        ASSERT_EQ(NET_PKT::IP_GET_DRIVER(slot, address, mask, gateway, mtu), 0);
        EXPECT_EQ(mtu, 1400u) << asked;
    }
    ASSERT_EQ(NET_PKT::IP_SET_DRIVER(slot, inet_addr("192.0.2.2"), inet_addr("255.255.255.0"), 0, 1000), 0);
    EXPECT_EQ(At(slot)->mtu.load(), 1000) << "lower is taken";
    EXPECT_EQ(Trace().find("link MTU"), std::string::npos) << "nothing to say for a link within the frames";
    EXPECT_EQ(NET_IP::IP_DEL_DRIVER(slot), 0);
    Trace();
}

// The waiting line reaches the trace while the wait lasts, and its end follows it.
TEST_F(VxdNet, WaitingLineShowsBeforeTheWaitEnds) {
    // The ring is read here while the attach writes it: guarded as the driver
    // guards it, until the attach's thread has ended.
    struct RingLock {
        RingLock() { display_mutex = VXD_CREATELOCK(); }
        ~RingLock() {
            VXD_DESTROYLOCK(display_mutex);
            display_mutex = nullptr;
        }
    } ring_lock;
    ASSERT_NE(display_mutex, nullptr);
    auto a = Scripted("slow");
    a->Script(OpKind::Open, Outcome::Pend());
    auto added = std::async(std::launch::async, [] { return Add(Script("slow")); });
    std::string t;
    const bool shown = Eventually([&] {
        t += DrainRing();
        return t.find("Waiting for operation to complete...") != std::string::npos;
    });
    EXPECT_TRUE(shown) << t;
    EXPECT_EQ(a->Pending(OpKind::Open), 1u) << "the open is still waited for";
    EXPECT_EQ(t.find(" done (status="), std::string::npos) << t;
    ASSERT_TRUE(a->Complete(OpKind::Open));
    ASSERT_EQ(added.wait_for(kPatience), std::future_status::ready);
    const std::int32_t slot = added.get();
    ASSERT_GE(slot, 1);
    t += Trace();
    EXPECT_NE(t.find("Waiting for operation to complete... done (status=00000000)"), std::string::npos) << t;
    EXPECT_EQ(NET_IP::IP_DEL_DRIVER(slot), 0);
    Trace();
}

TEST_F(VxdNet, AnOpenThatNeverCompletesKeepsItsBlockWhileNdisHoldsIt) {
    // With another adapter attached the protocol stays registered and the open
    // stays NDIS's until it completes; without one, the failed attach
    // deregisters, which ends the open.
    for (const bool other_attached : {true, false}) {
        SCOPED_TRACE(other_attached ? "another adapter attached" : "no other adapter");
        const std::int64_t blocks = nt::PoolOutstandingBlocks();
        auto keeper = Scripted("keeper");
        std::int32_t kept = -1;
        if (other_attached) {
            kept = Add(Script("keeper"));
            ASSERT_EQ(kept, 1);
        }
        const std::int64_t with_keeper = nt::PoolOutstandingBlocks();
        auto a = Scripted("slow");
        a->Script(OpKind::Open, Outcome::Pend());
        EXPECT_EQ(WithTimeOuts([] { return Add(Script("slow")); }), -1);
        std::string t = Trace();
        EXPECT_NE(t.find("Waiting for operation to complete... done (status=00000103)\r\n"
                         "NDIS Handle = 00000000 ok=0 status=00000103"),
                  std::string::npos)
            << t;
        EXPECT_EQ(VXD_NET::n_attached, other_attached ? 1 : 0);
        if (other_attached) {
            // Its block is still there for NDIS to complete into.
            ASSERT_EQ(a->Pending(OpKind::Open), 1u);
            EXPECT_GT(nt::PoolOutstandingBlocks(), with_keeper);
            EXPECT_EQ(Count(t, "NDIS Closed"), 0u);
            // The late completion lands in the live block; the adapter it
            // opened is closed at once, as nobody uses it, and the block goes.
            ASSERT_TRUE(a->Complete(OpKind::Open));
            EXPECT_EQ(a->Counts().closes, 1u);
            EXPECT_EQ(NET_IP::IP_DEL_DRIVER(kept), 0);
        } else {
            EXPECT_EQ(a->Pending(OpKind::Open), 0u);
            EXPECT_NE(t.find("NDIS Closed"), std::string::npos);
        }
        EXPECT_FALSE(a->Bound());
        EXPECT_EQ(nt::PoolOutstandingBlocks(), blocks);
        Trace();
    }
}

TEST_F(VxdNet, StarProbesHexNamesUpTo0040) {
    // No adapter answers to 0000..0040 here: 65 tries, and the last name stays.
    VxDDriver probe(1, ShortString("*"), 4, 1500);
    EXPECT_FALSE(probe.ATTACH());
    EXPECT_EQ(probe.name.view(), "0040");
    EXPECT_EQ(probe.binding, nullptr);
    probe.DONE();
    std::string t = Trace();
    EXPECT_NE(t.find("NDIS: open adapter *\r\nNDIS Handle = 00000000 ok=0 status=C0010006\r\n"), std::string::npos)
        << t;
    EXPECT_EQ(VXD_NET::n_attached, 0);
}

TEST_F(VxdNet, InterfaceIdentifierFromTheAdapterMac) {
    struct Case {
        Bytes mac;
        bool query_fails;
        Bytes expect_mac;
        Bytes expect_id;
        const char* line;
    };
    const Case cases[] = {
        {{0x00, 0xA0, 0x24, 0x1B, 0x2C, 0x3D}, false, {0x00, 0xA0, 0x24, 0x1B, 0x2C, 0x3D},
         {0x02, 0xA0, 0x24, 0xFF, 0xFE, 0x1B, 0x2C, 0x3D}, "My ether = 00:A0:24:1B:2C:3D"},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, false, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01},
         {0x00, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x01}, "My ether = 02:00:00:00:00:01"},
        // A MAC the adapter will not tell: the six 0x77 bytes stay, and the identifier comes from them.
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, true, Bytes(6, 0x77),
         {0x75, 0x77, 0x77, 0xFF, 0xFE, 0x77, 0x77, 0x77}, "My ether = 77:77:77:77:77:77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto a = Scripted("m", c.mac);
        if (c.query_fails) a->Script(OpKind::Request, Outcome::Now(ndis::NDIS_STATUS_FAILURE));
        const std::int32_t slot = Add(Script("m"));
        ASSERT_GE(slot, 1);
        EXPECT_EQ(Bytes(At(slot)->mac, At(slot)->mac + 6), c.expect_mac);
        EXPECT_EQ(Bytes(At(slot)->interface_id, At(slot)->interface_id + 8), c.expect_id);
        EXPECT_NE(Trace().find(c.line), std::string::npos);
        EXPECT_EQ(NET_IP::IP_DEL_DRIVER(slot), 0);
    }
}

TEST_F(VxdNet, MulticastMembershipSwitchesTheFilterOutsideTheLocks) {
    auto a = Scripted("f");
    const std::int32_t slot = Add(Script("f"));
    ASSERT_GE(slot, 1);
    VxDDriver* d = At(slot);
    // The attach set 0x09 itself; the add's membership only asked for 0x0D.
    EXPECT_EQ(a->FiltersSet(), std::vector<std::uint32_t>({kDirectedBroadcast}));
    EXPECT_EQ(d->mode, 1);
    EXPECT_EQ(d->multicast_users, 1);
    VXD_NET::DEFERRED_WORK();
    EXPECT_EQ(a->FiltersSet(), std::vector<std::uint32_t>({kDirectedBroadcast, kAllMulticast}));
    EXPECT_EQ(d->CURRENT_FILTER(), kAllMulticast);

    // Each step runs under IP_LOCK, as the host-group tables call it: no
    // request reaches the adapter until the cycle, outside the lock.
    const std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    struct Step {
        bool add;
        std::int32_t users;
        std::uint8_t mode;
        std::vector<std::uint32_t> filters_after;  // what the cycle then sets
    };
    const Step steps[] = {
        {false, 0, 0, {kDirectedBroadcast}},
        {false, 0, 0, {}},  // no membership left to drop: the count stays at zero
        {true, 1, 1, {kAllMulticast}},
        {true, 2, 1, {}},
        {false, 1, 1, {}},
        {false, 0, 0, {kDirectedBroadcast}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.add ? "add, users " : "drop, users ") + std::to_string(s.users));
        const std::size_t before = a->FiltersSet().size();
        const std::uint32_t requests = a->Counts().requests;
        NET_PKT::IP_LOCK.ENTER();
        if (s.add)
            d->ADD_MULTICAST(group);
        else
            d->DEL_MULTICAST(group);
        EXPECT_EQ(a->Counts().requests, requests);
        NET_PKT::IP_LOCK.LEAVE();
        EXPECT_EQ(d->multicast_users, s.users);
        EXPECT_EQ(d->mode, s.mode);
        VXD_NET::DEFERRED_WORK();
        std::vector<std::uint32_t> set = a->FiltersSet();
        EXPECT_EQ(std::vector<std::uint32_t>(set.begin() + static_cast<std::ptrdiff_t>(before), set.end()),
                  s.filters_after);
    }
    EXPECT_EQ(a->Filter(), kDirectedBroadcast);
}

TEST_F(VxdNet, ARequestThatOutlivesItsWaitKeepsItsRecordUntilItCompletes) {
    auto keeper = Scripted("keeper");
    const std::int32_t kept = Add(Script("keeper"));  // keeps the protocol registered throughout
    ASSERT_EQ(kept, 1);
    auto a = Scripted("late", {0x02, 0x51, 0x01, 0x02, 0x03, 0x04});
    a->Script(OpKind::Request, Outcome::Pend());  // the MAC query
    const std::int64_t blocks_before = nt::PoolOutstandingBlocks();
    const std::int32_t slot = WithTimeOuts([] { return Add(Script("late")); });
    ASSERT_GE(slot, 1);
    VxDDriver* d = At(slot);
    // The attach went on without the answer; the filter could not go out
    // while the adapter's request was still NDIS's.
    EXPECT_EQ(Bytes(d->mac, d->mac + 6), Bytes(6, 0x77));
    EXPECT_EQ(a->Counts().requests, 1u);
    EXPECT_TRUE(a->FiltersSet().empty());
    EXPECT_NE(Trace().find("done (status=00000103)"), std::string::npos);
    VXD_NET::DEFERRED_WORK();
    EXPECT_EQ(a->Counts().requests, 1u);
    ASSERT_EQ(a->Pending(OpKind::Request), 1u);
    const std::int64_t with_record = nt::PoolOutstandingBlocks();
    EXPECT_GT(with_record, blocks_before);

    // The answer lands in the record, which is still there; then the record
    // goes and the filter the mode calls for goes out.
    ASSERT_TRUE(a->Complete(OpKind::Request));
    VXD_NET::DEFERRED_WORK();
    EXPECT_EQ(nt::PoolOutstandingBlocks(), with_record - 1);
    EXPECT_EQ(a->FiltersSet(), std::vector<std::uint32_t>({kAllMulticast}));

    // A filter request that pends while the interface goes: the adapter and
    // the record stay until NDIS is done with them, then the adapter is closed.
    a->Script(OpKind::Request, Outcome::Pend());
    d->DEL_MULTICAST(nullptr);
    VXD_NET::DEFERRED_WORK();
    ASSERT_EQ(a->Pending(OpKind::Request), 1u);
    EXPECT_EQ(WithTimeOuts([slot] { return NET_IP::IP_DEL_DRIVER(slot); }), 0);
    EXPECT_EQ(VXD_NET::LEFT_BEHIND(), 1);
    EXPECT_EQ(a->Counts().closes, 0u);
    VXD_NET::DEFERRED_WORK();
    EXPECT_EQ(VXD_NET::LEFT_BEHIND(), 1);
    ASSERT_TRUE(a->Complete(OpKind::Request));
    VXD_NET::DEFERRED_WORK();
    EXPECT_EQ(VXD_NET::LEFT_BEHIND(), 0);
    EXPECT_EQ(a->Counts().closes, 1u);
    EXPECT_EQ(nt::PoolOutstandingBlocks(), blocks_before);
    EXPECT_EQ(VXD_NET::n_attached, 1);
    EXPECT_EQ(NET_IP::IP_DEL_DRIVER(kept), 0);
}

TEST_F(VxdNet, FramesGoThroughTheBinding) {
    auto a = Scripted("io", {0x02, 0x51, 0, 0, 0, 7});
    const std::int32_t slot = Add(Script("io"));
    ASSERT_GE(slot, 1);
    VxDDriver* d = At(slot);
    PACKET_POOL& target = NET_IP::IP_Q;
    const std::int32_t free_at_start = target.nfree;

    // Nothing received: false, and the packet taken for it went back.
    PACKET* p = reinterpret_cast<PACKET*>(1);
    EXPECT_FALSE(d->RECV_RAW(p, target));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(target.nfree, free_at_start);

    Bytes frame(60);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::memcpy(frame.data(), d->mac, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    ASSERT_TRUE(a->Indicate(frame));
    // With the target pool empty the frame stays in the ring for a later pass.
    std::vector<PACKET*> taken;
    while (PACKET* q = target.GET_FREE(0)) taken.push_back(q);
    EXPECT_FALSE(d->RECV_RAW(p, target));
    EXPECT_NE(Trace().find("VxDDriver.recv queue exhausted.\r\n"), std::string::npos);
    for (PACKET* q : taken) RELEASE(q);
    ASSERT_TRUE(d->RECV_RAW(p, target));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->owner, &target);
    EXPECT_EQ(Bytes(p->frame, p->frame + p->length), frame);
    RELEASE(p);

    // A full frame goes out whole, and the caller keeps its packet.
    PACKET* out = d->pool.GET_FREE(0);
    ASSERT_NE(out, nullptr);
    Bytes big(1514);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::memcpy(out->frame, big.data(), big.size());
    out->length = 1514;
    PACKET* keep = out;
    EXPECT_TRUE(d->SEND_RAW(out));
    EXPECT_EQ(out, keep);
    EXPECT_EQ(Bytes(out->frame, out->frame + out->length), big);
    RELEASE(out);
    auto sent = a->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], big);
    EXPECT_EQ(NET_IP::IP_DEL_DRIVER(slot), 0);
}

// The whole driver with its protocol thread: while an adapter's filter
// request pends, first during the add and then in the thread's cycle, the
// engine pass goes on answering a user-mode interface's echo requests.
class VxdDriverLoaded : public DriverFixture {
protected:
    static std::uint64_t Text(std::uint8_t (&buffer)[256], const std::string& s) {
        buffer[0] = static_cast<std::uint8_t>(s.size());
        std::memcpy(buffer + 1, s.data(), s.size());
        return Addr(buffer);
    }

    // An echo request injected into the user-mode interface (1009) comes
    // back as a reply (1010): the pass ran.
    void Echo(std::int32_t slot, std::uint16_t seq) {
        Bytes f(14 + 20 + 8, 0);
        f[12] = 0x08;
        std::uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        ip[3] = 28;
        ip[8] = 64;
        ip[9] = 1;
        const std::uint32_t src = inet_addr("203.0.113.1"), dst = inet_addr("203.0.113.2");
        std::memcpy(ip + 12, &src, 4);
        std::memcpy(ip + 16, &dst, 4);
        std::uint16_t c = IpChecksum(ip, 20);
        std::memcpy(ip + 10, &c, 2);
        std::uint8_t* icmp = ip + 20;
        icmp[0] = 8;
        icmp[6] = static_cast<std::uint8_t>(seq >> 8);
        icmp[7] = static_cast<std::uint8_t>(seq);
        c = IpChecksum(icmp, 8);
        std::memcpy(icmp + 2, &c, 2);
        ASSERT_EQ(Call(1009, {static_cast<std::uint64_t>(slot), Addr(f.data()), f.size()}).result,
                  static_cast<std::int32_t>(f.size()));
        std::uint8_t reply[1600];
        std::int32_t n = 0;
        EXPECT_TRUE(Eventually([&] {
            n = Call(1010, {static_cast<std::uint64_t>(slot), Addr(reply), sizeof reply}).result;
            return n > 0;
        })) << "no echo reply: the engine pass is stuck";
        if (n >= 42) {
            EXPECT_EQ(reply[34], 0);  // echo reply
            EXPECT_EQ(reply[40], seq >> 8);
            EXPECT_EQ(reply[41], seq & 0xFF);
        }
    }

    static std::uint16_t IpChecksum(const std::uint8_t* p, std::size_t n) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] | p[i + 1] << 8);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum);
    }
};

TEST_F(VxdDriverLoaded, APendingFilterRequestDoesNotFreezeTheStack) {
    QUENLO_NEEDS_ROOT("it adds an interface (an administrative request)");
    std::uint8_t name[256];
    const std::int32_t user = Call(1016, {Text(name, "user"), 2, 8}).result;
    ASSERT_GE(user, 1);
    ASSERT_EQ(Call(1005, {static_cast<std::uint64_t>(user), inet_addr("203.0.113.2"), inet_addr("255.255.255.0"), 0,
                          1500}).result,
              0);
    ASSERT_EQ(Call(1023, {static_cast<std::uint64_t>(user), ifsOnline}).result, 0);
    ASSERT_NO_FATAL_FAILURE(Echo(user, 1));

    auto a = Scripted("busy");
    a->Script(OpKind::Request, Outcome::Now());   // the MAC query
    a->Script(OpKind::Request, Outcome::Pend());  // the attach's filter
    a->Script(OpKind::Request, Outcome::Pend());  // the membership's filter, in the thread's cycle
    std::uint8_t adapter[256];
    Text(adapter, Script("busy"));
    auto added = std::async(std::launch::async, [&] { return Call(1016, {Addr(adapter), 1, 16}).result; });
    // Answered while the add still waits for its request: no wait has timed
    // out (that would be the only way past a stack blocked on it).
    ASSERT_TRUE(a->WaitPending(OpKind::Request, 1, 20000));
    ASSERT_NO_FATAL_FAILURE(Echo(user, 2));
    std::string t = DrainRing();
    EXPECT_EQ(t.find("status=00000103"), std::string::npos) << t;
    ASSERT_TRUE(a->Complete(OpKind::Request));
    const std::int32_t slot = added.get();
    ASSERT_GE(slot, 1);

    // The membership's filter pends in the protocol thread's cycle, which
    // does not wait for it: passes go on, on that thread and in requests.
    ASSERT_TRUE(a->WaitPending(OpKind::Request, 1, 20000));
    DrainRing();
    ASSERT_NO_FATAL_FAILURE(Echo(user, 3));
    EXPECT_EQ(Call(1001).result, 0);
    t = DrainRing();
    EXPECT_EQ(t.find("Waiting for operation"), std::string::npos) << t;
    EXPECT_EQ(a->Pending(OpKind::Request), 1u);
    ASSERT_TRUE(a->Complete(OpKind::Request));
    EXPECT_TRUE(Eventually([&] { return a->FiltersSet().size() == 2; }));
    EXPECT_EQ(a->FiltersSet(), std::vector<std::uint32_t>({kDirectedBroadcast, kAllMulticast}));
    EXPECT_EQ(Call(1017, {static_cast<std::uint64_t>(slot)}).result, 0);
}

}  // namespace
}  // namespace quenlo_test
