// The ARP cache: what it learns and answers, what it ignores, aging on the
// injected clock, replacement, and the wait for resolution in the interface.
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/net/net_arp.h"
#include "driver/net/net_ip.h"
#include "driver/net/net_pkt.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver_fixture.h"
#include "platform/nt/clock.h"
#include "platform/nt/pool.h"

namespace quenlo_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The octets are copied in memory order, so the value is in network byte order and copying it back
// into a frame gives the wire bytes. On a little-endian machine Ip(192, 0, 2, 1) is the number
// 0x010200C0, so addresses must be built here and compared whole, not ordered or masked as host
// integers.
std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

Bytes IpBytes(std::uint32_t address) {
    Bytes b(4);
    std::memcpy(b.data(), &address, 4);
    return b;
}

// The first octets, 0x02 and 0x52, are even, so the group bit is clear and both addresses count as
// unicast. An odd first octet in kHostMac would make the default sender unlearnable and break most
// tests below.
const Bytes kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Bytes kHostMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const Bytes kBroadcastMac(6, 0xFF);
const std::uint32_t kOurAddress = Ip(192, 0, 2, 2);
const std::uint32_t kHost = Ip(192, 0, 2, 1);

// An ARP frame as a host on the wire would send it; fields can be spoiled one by one.
struct Arp {
    // The defaults form a valid broadcast request from kHost for kOurAddress, so a test changes
    // just the field it is about. The Ethernet source and the ARP sender MAC are separate fields
    // and can be made to disagree.
    Bytes eth_destination = kBroadcastMac;
    Bytes eth_source = kHostMac;
    std::uint16_t hardware_type = 1;
    std::uint16_t protocol_type = 0x0800;
    std::uint8_t hardware_length = 6;
    std::uint8_t protocol_length = 4;
    std::uint16_t operation = 1;
    Bytes sender_mac = kHostMac;
    std::uint32_t sender = kHost;
    Bytes target_mac = Bytes(6, 0);
    std::uint32_t target = kOurAddress;
    // An ARP frame for IPv4 needs 14 + 8 + 20 = 42 bytes; the default adds 18 bytes of padding to
    // reach the Ethernet minimum of 60.
    std::size_t length = 60;

    Bytes Build() const {
        Bytes f;
        auto put = [&f](const Bytes& b) { f.insert(f.end(), b.begin(), b.end()); };
        // Writes the high byte first, as the wire wants it, whatever the byte order of the
        // machine: 0x0806 becomes 08 06.
        auto put16 = [&f](std::uint16_t v) {
            f.push_back(static_cast<std::uint8_t>(v >> 8));
            f.push_back(static_cast<std::uint8_t>(v));
        };
        put(eth_destination);
        put(eth_source);
        put16(0x0806);
        put16(hardware_type);
        put16(protocol_type);
        f.push_back(hardware_length);
        f.push_back(protocol_length);
        put16(operation);
        put(sender_mac);
        put(IpBytes(sender));
        put(target_mac);
        put(IpBytes(target));
        // The fields before this add up to 42 bytes, and the resize pads with zeros or cuts from
        // the end. A length of 41 loses the last octet of the target address, and 14 leaves the
        // Ethernet header alone. The length octets in the frame are not adjusted to match.
        f.resize(length, 0);
        return f;
    }
};

// An IPv4 frame to hand to SEND; its destination MAC is what resolution fills in.
Bytes Datagram(std::uint8_t seed) {
    // 14 bytes of Ethernet header and 60 of payload. Both MAC fields stay zero, so a test can see
    // them being filled in. From byte 15 on the content is a pattern, seed + i modulo 256, not a
    // consistent IPv4 header: with seed 3, byte 15 is 18.
    Bytes f(74, 0);
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    for (std::size_t i = 15; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i);
    return f;
}

// The range is not checked: at + n must not exceed b.size(), so a caller has to know the frame's
// length or at least that the frame exists.
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

class NetArp : public ::testing::Test {
protected:
    // The block count and the clock are read before anything is allocated or advanced, because
    // TearDown compares against the one and restores the other. A failed assertion here skips the
    // test body but not TearDown, which is why started_ and the null driver pointers record how
    // far the setup came.
    void SetUp() override {
        blocks_ = nt::PoolOutstandingBlocks();
        clock_ = nt::SystemTimeMs();
        VXD_RESET_FOR_TEST();
        TRACESTREAM::BIND(VXD_PUT_DISPLAY);
        for (auto& d : NET_IP::DRVR) d = nullptr;
        NET_IP::N_INTERNAL.store(0);
        ASSERT_TRUE(NET_PKT::START());
        started_ = true;
        // The sizes matter to the tests: Receive expects target_ to have its 4 packets back, and
        // source_ holds a single packet, so one source datagram can be out at a time.
        target_.INIT(4, 1500);
        source_.INIT(1, 1500);

        // The 8 packets of this interface are the number behind later expectations: nfree returns
        // to 8 when nothing is queued or parked, and the wait queue stops at 4.
        eth_ = new Driver(2, ShortString("eth"), 8, 1500);
        other_ = new Driver(3, ShortString("other"), 2, 1500);
        ASSERT_TRUE(eth_ && other_);
        eth_->no_arp = 0;
        eth_->state.store(ifsOnline);
        std::memcpy(eth_->mac, kOurMac.data(), 6);
        eth_->ADD_ADDRESS(kOurAddress, Ip(255, 255, 255, 0), kHost);
        other_->ADD_ADDRESS(Ip(198, 51, 100, 1), Ip(255, 255, 255, 0), 0);
        NET_IP::DRVR[1] = eth_;
        NET_IP::DRVR[2] = other_;
        // Stored after both entries are filled, so the count does not cover a null pointer in
        // entries 1 and 2. Entry 0 stays null.
        NET_IP::N_INTERNAL.store(2);
    }
    // Undoes the setup in dependency order. The interfaces leave the table before they are
    // deleted, so no lookup can reach a dead Driver, and the pools are closed before
    // NET_PKT::STOP. The block comparison has to come last, since anything still held at that
    // point counts as a leak.
    void TearDown() override {
        for (auto& d : NET_IP::DRVR) d = nullptr;
        NET_IP::N_INTERNAL.store(0);
        for (Driver* d : {eth_, other_}) {
            if (!d) continue;
            d->DONE();
            delete d;
        }
        target_.DONE();
        source_.DONE();
        if (started_) NET_PKT::STOP();
        TRACESTREAM::FLUSH();
        TRACESTREAM::UNBIND();
        VXD_RESET_FOR_TEST();
        nt::PoolFailNone();
        nt::SetSystemTimeMs(clock_);
        EXPECT_EQ(nt::PoolOutstandingBlocks(), blocks_) << "pool blocks left after the stop";
    }

    // The frame arrives on the interface and the engine pass takes it.
    void Receive(const Bytes& frame) {
        // A failed ASSERT leaves this helper but not the calling test, which then runs on without
        // the frame. The two checks below hold for malformed frames too: RECV passes nothing up,
        // and the packet it borrowed from target_ is back when it returns.
        ASSERT_EQ(eth_->PUT_PACKET(frame.data(), static_cast<std::uint32_t>(frame.size())), frame.size());
        EXPECT_EQ(eth_->RECV(target_), nullptr) << "ARP frames are consumed";
        EXPECT_EQ(target_.nfree, 4);
    }

    // Everything the interface put on the wire since the last call.
    std::vector<Bytes> Sent() {
        // Draining also empties the queue for the next check, so tests call this and ignore the
        // result when earlier output is of no interest. The guard ends the loop after 64 frames
        // should the queue not run dry, and 1514 is 14 bytes of header plus the MTU of 1500.
        std::vector<Bytes> all;
        Bytes buffer(1514);
        for (int guard = 0; guard < 64; ++guard) {
            std::uint16_t n = eth_->GET_PACKET(buffer.data(), 1514);
            if (n == 0) break;
            all.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return all;
    }

    // Looks up with the send flag off, so asking leaves no request behind to disturb a later
    // Sent(). On a miss the lookup leaves its buffer alone, so *mac comes back as six zeros.
    bool Cached(std::uint32_t address, Bytes* mac = nullptr) {
        std::uint8_t m[6] = {};
        bool hit = NET_ARP::ARP_CACHE.ARP_LOOKUP(address, m, false, *eth_);
        if (mac) *mac = Bytes(m, m + 6);
        return hit;
    }

    // One aging step: a second later, an engine pass.
    void Age(int steps) {
        // The clock moves before each pass because the table ages at most once a second; without
        // the advance the calls would change nothing. The null packet means the pass has no frame
        // to handle. From a fresh entry, Age(10) takes the time to live from 600 to 590.
        for (int i = 0; i < steps; ++i) {
            nt::AdvanceSystemTimeMs(1000);
            NET_ARP::ARP_CACHE.ARP_PROCESS(nullptr, *eth_);
        }
    }

    // The caller owns the packet and must RELEASE it before the test ends. SEND does not take it
    // over, so tests send the same packet several times. A second call before the release finds
    // source_ empty, fails the expectation and returns null.
    PACKET* SourceDatagram(std::uint8_t seed) {
        PACKET* p = source_.GET_FREE(0);
        EXPECT_NE(p, nullptr);
        if (!p) return nullptr;
        Bytes f = Datagram(seed);
        std::memcpy(reinterpret_cast<std::uint8_t*>(p) + offsetof(PACKET, frame), f.data(), f.size());
        p->length = static_cast<std::uint16_t>(f.size());
        return p;
    }

    Driver* eth_ = nullptr;
    Driver* other_ = nullptr;
    PACKET_POOL target_;
    PACKET_POOL source_;
    bool started_ = false;

private:
    std::int64_t blocks_ = 0;
    std::uint64_t clock_ = 0;
};

// The answer to a default Arp: 14 + 8 + 10 + 10 bytes and 18 of zero padding make 60. Sender and
// target have changed places, and the frame goes to the asking host instead of to broadcast.
const Bytes kGoldenReply = {
    0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06,  // Ethernet
    0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02,                                      // reply
    0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0, 0x00, 0x02, 0x02,                          // we are 192.0.2.2
    0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0xC0, 0x00, 0x02, 0x01,                          // to 192.0.2.1
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Here the target MAC is zero because it is the unknown, and the Ethernet destination is broadcast
// because the host cannot be addressed yet.
const Bytes kGoldenRequest = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06,  // Ethernet
    0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,                                      // request
    0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0, 0x00, 0x02, 0x02,                          // from 192.0.2.2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x02, 0x01,                          // who has 192.0.2.1
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(NetArp, RequestForUsIsLearnedAndAnswered) {
    Receive(Arp{}.Build());
    EXPECT_EQ(Sent(), std::vector<Bytes>{kGoldenReply});
    const ARP_TABLE& t = NET_ARP::ARP_CACHE;
    EXPECT_EQ(t.used_count, 1);
    // insert_index names the slot to be filled next, so after one insertion into slot 0 it is 1.
    EXPECT_EQ(t.insert_index, 1);
    EXPECT_EQ(t.slots[0].address, kHost);
    EXPECT_EQ(t.slots[0].ttl, 600);
    EXPECT_EQ(t.slots[0].protocol, 0x0800);
    EXPECT_EQ(Bytes(t.slots[0].mac, t.slots[0].mac + 6), kHostMac);
    EXPECT_EQ(NET_ARP::ARP_DROPPED, 0u);
    EXPECT_EQ(eth_->pool.nfree, 8) << "the reply's packet is back";
}

TEST_F(NetArp, LookupMissSendsARequestWhenAsked) {
    // The nines are a marker: if a miss wrote to the caller's buffer, the check on mac[0] below
    // would show it.
    std::uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(NET_ARP::ARP_CACHE.ARP_LOOKUP(kHost, mac, false, *eth_));
    EXPECT_TRUE(Sent().empty()) << "no request without send request";
    EXPECT_EQ(mac[0], 9);
    EXPECT_FALSE(NET_ARP::ARP_CACHE.ARP_LOOKUP(kHost, mac, true, *eth_));
    EXPECT_EQ(Sent(), std::vector<Bytes>{kGoldenRequest});

    Arp reply;
    reply.operation = 2;
    reply.eth_destination = kOurMac;
    reply.target_mac = kOurMac;
    Receive(reply.Build());
    EXPECT_TRUE(Sent().empty()) << "a reply is learned, not answered";
    EXPECT_TRUE(NET_ARP::ARP_CACHE.ARP_LOOKUP(kHost, mac, true, *eth_));
    EXPECT_EQ(Bytes(mac, mac + 6), kHostMac);
    EXPECT_TRUE(Sent().empty()) << "a hit sends nothing";

    // The request's sender address is the interface's address on the target's network.
    eth_->ADD_ADDRESS(Ip(203, 0, 113, 9), Ip(255, 255, 255, 0), 0);
    EXPECT_FALSE(NET_ARP::ARP_CACHE.ARP_LOOKUP(Ip(203, 0, 113, 50), mac, true, *eth_));
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Slice(sent[0], 28, 4), IpBytes(Ip(203, 0, 113, 9)));
    EXPECT_EQ(Slice(sent[0], 38, 4), IpBytes(Ip(203, 0, 113, 50)));
}

// One frame each, into an empty cache: is the sender learned, is a reply sent,
// is the frame counted as dropped?
TEST_F(NetArp, InputTable) {
    struct Case {
        const char* what;
        Arp frame;
        bool learned;
        bool replied;
        std::uint32_t dropped;
    };
    // Starts from the valid default frame and applies one change, so a failing row points at the
    // field it altered.
    auto with = [](auto change) {
        Arp a;
        change(a);
        return a;
    };
    const Case cases[] = {
        {"request for us", Arp{}, true, true, 0},
        {"reply for us", with([](Arp& a) { a.operation = 2; }), true, false, 0},
        {"request for another host", with([](Arp& a) { a.target = Ip(192, 0, 2, 9); }), false, false, 0},
        {"request for another interface's address", with([](Arp& a) { a.target = Ip(198, 51, 100, 1); }), false,
         false, 0},
        {"unpadded 42 bytes", with([](Arp& a) { a.length = 42; }), true, true, 0},
        {"with a trailer", with([](Arp& a) { a.length = 64; }), true, true, 0},
        {"hardware type not examined", with([](Arp& a) { a.hardware_type = 6; }), true, true, 0},
        {"41 bytes", with([](Arp& a) { a.length = 41; }), false, false, 1},
        {"Ethernet header only", with([](Arp& a) { a.length = 14; }), false, false, 1},
        {"hardware length 8", with([](Arp& a) { a.hardware_length = 8; }), false, false, 1},
        {"hardware length 0", with([](Arp& a) { a.hardware_length = 0; }), false, false, 1},
        {"protocol length 6", with([](Arp& a) { a.protocol_length = 6; }), false, false, 1},
        {"protocol type IPv6", with([](Arp& a) { a.protocol_type = 0x86DD; }), false, false, 1},
        // Not learnable, yet a request for us is answered.
        {"group bit in the sender MAC", with([](Arp& a) { a.sender_mac = {0x01, 0, 0x5E, 0, 0, 1}; }), false, true,
         1},
        {"broadcast sender MAC", with([](Arp& a) { a.sender_mac = kBroadcastMac; }), false, true, 1},
        {"address probe from 0.0.0.0", with([](Arp& a) { a.sender = 0; }), false, true, 1},
        {"sender 255.255.255.255", with([](Arp& a) { a.sender = Ip(255, 255, 255, 255); }), false, true, 1},
        {"sender our network's broadcast", with([](Arp& a) { a.sender = Ip(192, 0, 2, 255); }), false, true, 1},
        {"sender another interface's broadcast", with([](Arp& a) { a.sender = Ip(198, 51, 100, 255); }), false,
         true, 1},
        {"sender multicast", with([](Arp& a) { a.sender = Ip(224, 0, 0, 251); }), false, true, 1},
        {"sender our own address", with([](Arp& a) { a.sender = kOurAddress; }), false, true, 1},
        {"sender another interface's address", with([](Arp& a) { a.sender = Ip(198, 51, 100, 1); }), false, true,
         1},
        {"sender loopback", with([](Arp& a) { a.sender = Ip(127, 0, 0, 1); }), false, true, 1},
        {"unlearnable reply", with([](Arp& a) {
             // Two changes are needed here: the zero sender makes the frame unlearnable, and
             // operation 2 takes away the reply that the probe row above still gets.
             a.operation = 2;
             a.sender = 0;
         }),
         false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes the rows independent. Besides the slots it has to clear ARP_DROPPED, since the
        // expected count is per row: without that, the second malformed frame would read 2 instead
        // of 1.
        NET_ARP::ARP_CACHE.INIT();
        Receive(c.frame.Build());
        Bytes mac;
        EXPECT_EQ(Cached(c.frame.sender, &mac), c.learned);
        // Complements the lookup: a rejected frame must not have filled a slot under some other
        // address either.
        EXPECT_EQ(NET_ARP::ARP_CACHE.used_count, c.learned ? 1 : 0);
        if (c.learned) {
            EXPECT_EQ(mac, c.frame.sender_mac);
        }
        EXPECT_EQ(NET_ARP::ARP_DROPPED, c.dropped);
        std::vector<Bytes> sent = Sent();
        ASSERT_EQ(sent.size(), c.replied ? 1u : 0u);
        if (!c.replied) continue;
        const Bytes& r = sent[0];
        ASSERT_EQ(r.size(), 60u);
        // The Ethernet destination comes from the frame header, not from the ARP sender MAC. The
        // two differ in the rows with a group or broadcast sender MAC, where eth_source is still
        // kHostMac and the reply stays unicast.
        EXPECT_EQ(Slice(r, 0, 6), c.frame.eth_source) << "to the frame's source";
        EXPECT_EQ(Slice(r, 6, 6), kOurMac);
        // The hardware type is echoed from the request, so the row with type 6 expects 00 06 here.
        EXPECT_EQ(Slice(r, 14, 2), (Bytes{static_cast<std::uint8_t>(c.frame.hardware_type >> 8),
                                          static_cast<std::uint8_t>(c.frame.hardware_type)}));
        EXPECT_EQ(Slice(r, 20, 2), (Bytes{0x00, 0x02}));
        EXPECT_EQ(Slice(r, 22, 6), kOurMac);
        EXPECT_EQ(Slice(r, 28, 4), IpBytes(c.frame.target));
        EXPECT_EQ(Slice(r, 32, 6), c.frame.sender_mac);
        EXPECT_EQ(Slice(r, 38, 4), IpBytes(c.frame.sender));
        // The reply is padded to 60 bytes on its own account: a 42-byte request and one with a
        // 64-byte trailer both get 42 bytes of content and 18 zeros.
        EXPECT_EQ(Slice(r, 42, 18), Bytes(18, 0));
    }
}

TEST_F(NetArp, MergeUpdatesACachedHostWithoutRenewingIt) {
    Receive(Arp{}.Build());
    Sent();
    Age(10);
    ASSERT_EQ(NET_ARP::ARP_CACHE.slots[0].ttl, 590);
    Arp moved;
    moved.sender_mac = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
    moved.eth_source = moved.sender_mac;
    // A frame for another host does not add an unknown sender, as the input table shows, but it
    // does correct the MAC of a sender already cached.
    moved.target = Ip(192, 0, 2, 77);  // not for us
    Receive(moved.Build());
    EXPECT_TRUE(Sent().empty());
    Bytes mac;
    EXPECT_TRUE(Cached(kHost, &mac));
    EXPECT_EQ(mac, moved.sender_mac);
    EXPECT_EQ(NET_ARP::ARP_CACHE.slots[0].ttl, 590) << "the time to live is set only when a slot is filled";
    EXPECT_EQ(NET_ARP::ARP_CACHE.used_count, 1);

    // A request for us from the same host is answered, and still takes no second slot.
    Receive(Arp{}.Build());
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(NET_ARP::ARP_CACHE.used_count, 1);
    EXPECT_TRUE(Cached(kHost, &mac));
    EXPECT_EQ(mac, kHostMac);
}

// Aging runs at most once a second, however often the pass calls; after 600
// steps the host is gone, and the expired slot answers for nobody.
TEST_F(NetArp, AgingOnTheInjectedClock) {
    Receive(Arp{}.Build());
    Sent();
    NET_ARP::ARP_CACHE.ARP_PROCESS(nullptr, *eth_);
    NET_ARP::ARP_CACHE.ARP_PROCESS(nullptr, *eth_);
    EXPECT_EQ(NET_ARP::ARP_CACHE.slots[0].ttl, 600) << "no second has passed";
    // The entry must still answer at 1 and stop at 0, so the test halts one step short and then
    // takes the last step alone.
    Age(599);
    EXPECT_EQ(NET_ARP::ARP_CACHE.slots[0].ttl, 1);
    EXPECT_TRUE(Cached(kHost));
    Age(1);
    EXPECT_EQ(NET_ARP::ARP_CACHE.slots[0].ttl, 0);
    EXPECT_EQ(NET_ARP::ARP_CACHE.slots[0].address, 0u);
    EXPECT_FALSE(Cached(kHost));
    EXPECT_FALSE(Cached(0)) << "an expired slot does not match 0.0.0.0";
    Age(5);
    EXPECT_EQ(NET_ARP::ARP_CACHE.slots[0].ttl, 0) << "no wrap below zero";

    // Output to the host asks again and parks the datagram.
    PACKET* p = SourceDatagram(1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(eth_->SEND(p, kHost));
    EXPECT_EQ(Sent(), std::vector<Bytes>{kGoldenRequest});
    EXPECT_EQ(eth_->arp_wait.count, 1);
    RELEASE(p);
}

TEST_F(NetArp, SixtyFifthHostReplacesTheFirst) {
    auto host = [](int i) { return Ip(192, 0, 2, static_cast<std::uint8_t>(100 + i)); };
    auto mac = [](int i) { return Bytes{0x52, 0x54, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(i)}; };
    for (int i = 0; i < 65; ++i) {
        Arp a;
        a.sender = host(i);
        a.sender_mac = mac(i);
        a.eth_source = mac(i);
        Receive(a.Build());
        EXPECT_EQ(Sent().size(), 1u) << i;
    }
    const ARP_TABLE& t = NET_ARP::ARP_CACHE;
    EXPECT_EQ(t.used_count, 64);
    // The 64th insertion wraps the index from 63 to 0; the 65th fills slot 0 and moves it to 1.
    // Replacement follows the order of insertion, so host(1) would be the next to go.
    EXPECT_EQ(t.insert_index, 1);
    EXPECT_EQ(t.slots[0].address, host(64)) << "the 65th is in slot 0";
    EXPECT_FALSE(Cached(host(0))) << "the first is gone";
    Bytes m;
    EXPECT_TRUE(Cached(host(1), &m));
    EXPECT_EQ(m, mac(1));
    EXPECT_TRUE(Cached(host(64), &m));
    EXPECT_EQ(m, mac(64));
    EXPECT_TRUE(Cached(host(63)));
}

// Datagrams to an unresolved host wait on the interface: one request per
// datagram, none while they wait, sent when the reply comes, dropped when it does not.
TEST_F(NetArp, ParkedDatagramsWaitForTheReply) {
    PACKET* p = SourceDatagram(3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(eth_->SEND(p, kHost));
    // The same packet is sent twice on purpose: SEND leaves it with the caller, and the two
    // waiting datagrams are separate entries in the queue.
    EXPECT_TRUE(eth_->SEND(p, kHost));
    EXPECT_EQ(Sent(), (std::vector<Bytes>{kGoldenRequest, kGoldenRequest}));
    EXPECT_EQ(eth_->arp_wait.count, 2);
    EXPECT_EQ(eth_->arp_wait.head->next_hop, kHost);

    eth_->BEGINPOLL();
    EXPECT_TRUE(Sent().empty()) << "no further request for a waiting datagram";
    EXPECT_EQ(eth_->arp_wait.count, 2);

    Arp reply;
    reply.operation = 2;
    reply.eth_destination = kOurMac;
    reply.target_mac = kOurMac;
    Receive(reply.Build());
    // Learning the MAC does not send anything by itself. The next poll goes through the wait
    // queue, finds the next hop resolved and sends what waited.
    eth_->BEGINPOLL();
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Just the two MAC fields, 12 bytes, may differ from what was handed in; the payload must come
    // through the wait unchanged.
    Bytes expected = Datagram(3);
    std::memcpy(expected.data(), kHostMac.data(), 6);
    std::memcpy(expected.data() + 6, kOurMac.data(), 6);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(sent[1], expected);
    EXPECT_EQ(eth_->arp_wait.count, 0);

    // A resolved host goes out at once.
    EXPECT_TRUE(eth_->SEND(p, kHost));
    EXPECT_EQ(Sent(), std::vector<Bytes>{expected});

    // No reply within ARP_TIMEOUT: dropped at the next poll after it.
    const std::uint32_t silent = Ip(192, 0, 2, 200);
    EXPECT_TRUE(eth_->SEND(p, silent));
    EXPECT_EQ(Sent().size(), 1u);
    // Half the timeout first, to show that the datagram survives a poll within it, then a full
    // one, which puts its age at one and a half timeouts, clearly past the limit.
    nt::AdvanceSystemTimeMs(ARP_TIMEOUT / 2);
    eth_->BEGINPOLL();
    EXPECT_EQ(eth_->arp_wait.count, 1);
    nt::AdvanceSystemTimeMs(ARP_TIMEOUT);
    eth_->BEGINPOLL();
    EXPECT_EQ(eth_->arp_wait.count, 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(eth_->pool.nfree, 8);
    RELEASE(p);
}

// A burst to a host that has not answered yet parks at most half the
// interface's packets; the rest are counted drops (taken, as a parked frame
// that expires is), so the interface still has packets to answer the host's
// request and to send what waits once it is known.
TEST_F(NetArp, WaitQueueHoldsAtMostHalfThePool) {
    PACKET* p = SourceDatagram(5);
    ASSERT_NE(p, nullptr);
    // Draining inside the loop gives the request's packet back before the next SEND. Of the 8
    // packets 4 end up parked, which leaves 4 for requests and replies; the other 16 datagrams are
    // counted as dropped, and SEND returns true for them as well.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(eth_->SEND(p, kHost)) << i;
        EXPECT_EQ(Sent(), std::vector<Bytes>{kGoldenRequest}) << "each datagram still asks, " << i;
    }
    EXPECT_EQ(eth_->arp_wait.count, 4);
    EXPECT_EQ(ARP_WAIT_DROPPED, 16u);

    Receive(Arp{}.Build());
    EXPECT_EQ(Sent(), std::vector<Bytes>{kGoldenReply}) << "the host's request is answered";
    eth_->BEGINPOLL();
    EXPECT_EQ(Sent().size(), 4u) << "what waited goes once the host is known";
    EXPECT_EQ(eth_->arp_wait.count, 0);
    EXPECT_EQ(eth_->pool.nfree, 8);
    RELEASE(p);
}

// A route without a gateway gives the next hop 0.0.0.0: nobody answers for
// it, so nothing is asked and nothing waits.
TEST_F(NetArp, NextHopZeroIsDroppedNotParked) {
    PACKET* p = SourceDatagram(6);
    ASSERT_NE(p, nullptr);
    // SEND reports true although the datagram is discarded. The drop shows in ARP_WAIT_DROPPED,
    // the same counter a full wait queue uses.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(eth_->SEND(p, 0)) << i;
    EXPECT_TRUE(Sent().empty()) << "no request for 0.0.0.0";
    EXPECT_EQ(eth_->arp_wait.count, 0);
    EXPECT_EQ(ARP_WAIT_DROPPED, 3u);
    EXPECT_EQ(eth_->pool.nfree, 8);
    RELEASE(p);
}

TEST_F(NetArp, NoFreePacketNoAnswer) {
    // The frame as the pass hands it over, while the interface's own pool is empty.
    PACKET* in = target_.GET_FREE(0);
    ASSERT_NE(in, nullptr);
    const Bytes frame = Arp{}.Build();
    std::memcpy(reinterpret_cast<std::uint8_t*>(in) + offsetof(PACKET, frame), frame.data(), frame.size());
    in->length = static_cast<std::uint16_t>(frame.size());
    std::vector<PACKET*> held;
    // Takes packets until the pool is empty; the limit of 100 stops the loop if GET_FREE kept
    // delivering. The assertion on 8 below proves the shortage is real, otherwise the missing
    // reply would mean nothing.
    for (int guard = 0; guard < 100; ++guard) {
        PACKET* p = eth_->pool.GET_FREE(0);
        if (!p) break;
        held.push_back(p);
    }
    ASSERT_EQ(held.size(), 8u);
    // Called directly instead of through Receive, with a packet from target_, so that the frame
    // itself does not depend on the emptied pool.
    NET_ARP::ARP_CACHE.ARP_PROCESS(in, *eth_);
    EXPECT_EQ(in->owner, &target_) << "the frame stays the caller's";
    RELEASE(in);
    EXPECT_TRUE(Cached(kHost)) << "learned all the same";
    std::uint8_t mac[6];
    EXPECT_FALSE(NET_ARP::ARP_CACHE.ARP_LOOKUP(Ip(192, 0, 2, 50), mac, true, *eth_));
    for (PACKET*& p : held) RELEASE(p);
    EXPECT_TRUE(Sent().empty()) << "neither the reply nor the request had a packet";
    EXPECT_EQ(eth_->pool.nfree, 8);
}

TEST_F(NetArp, PublishedAddressesAreAnswered) {
    ARP_TABLE& t = NET_ARP::ARP_CACHE;
    // The 65 calls publish .0 to .64 and the list takes 64, so .63 is the last one in and .64 is
    // ignored.
    for (int i = 0; i < 65; ++i) t.ARP_PUBLISH(Ip(203, 0, 113, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(t.published_count, 64);
    EXPECT_EQ(t.published[63], Ip(203, 0, 113, 63));
    t.ARP_PUBLISH(Ip(203, 0, 113, 200));
    EXPECT_EQ(t.published_count, 64) << "a full list ignores the call";

    t.ARP_UNPUBLISH(Ip(203, 0, 113, 10));
    EXPECT_EQ(t.published_count, 63);
    // Removal closes the gap and keeps the order: .11 moves from index 11 to 10. The freed place
    // is what lets .20 be published a second time below.
    EXPECT_EQ(t.published[10], Ip(203, 0, 113, 11));
    t.ARP_UNPUBLISH(Ip(198, 51, 100, 99));
    EXPECT_EQ(t.published_count, 63) << "not there: nothing";
    // Duplicates are stored, not merged: the count goes to 64 and back to 63. The first .20
    // remains, so the request for it below is still answered.
    t.ARP_PUBLISH(Ip(203, 0, 113, 20));
    t.ARP_UNPUBLISH(Ip(203, 0, 113, 20));
    EXPECT_EQ(t.published_count, 63) << "one of the two removed";

    Arp a;
    a.target = Ip(203, 0, 113, 20);
    Receive(a.Build());
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Slice(sent[0], 28, 4), IpBytes(Ip(203, 0, 113, 20))) << "answered as the published address";
    EXPECT_TRUE(Cached(kHost));
    a.target = Ip(203, 0, 113, 10);
    Receive(a.Build());
    EXPECT_TRUE(Sent().empty()) << "unpublished";
}

TEST_F(NetArp, TraceOfArpFrames) {
    // Empties the ring of whatever the setup traced, so the comparisons below see the text of one
    // Receive at a time.
    DrainRing();
    TRACE.store(TRACE_ARP);
    Receive(Arp{}.Build());
    TRACE.store(0);
    EXPECT_EQ(DrainRing(),
              "ARP 1 0001 0800 52:54:00:12:34:56:192.0.2.1      ->00:00:00:00:00:00:192.0.2.2      \r\n"
              "ARP 2 0001 0800 02:00:00:00:00:02:192.0.2.2      ->52:54:00:12:34:56:192.0.2.1      \r\n");
    Sent();
    TRACE.store(TRACE_ARP | TRACE_ETHERNET);
    Arp odd;
    // With the wrong hardware length the frame is rejected, so no second ARP line for a reply may
    // follow the dump.
    odd.hardware_length = 8;
    Receive(odd.Build());
    TRACE.store(0);
    EXPECT_EQ(DrainRing(),
              "Ether 52:54:00:12:34:56->FF:FF:FF:FF:FF:FF\r\n"
              "ARP 1 0001 0800 52:54:00:12:34:56:192.0.2.1      ->00:00:00:00:00:00:192.0.2.2      \r\n")
        << "dumped before it is judged";
    Receive(Arp{}.Build());
    EXPECT_EQ(DrainRing(), "") << "nothing without the TRACE bits";
}

// Arbitrary frames never break the cache: every slot in use holds a unicast
// MAC and a learnable address, and the counts stay in range.
TEST_F(NetArp, ArbitraryFramesKeepTheCacheSound) {
    // The fixed seed makes a failure repeatable with the same compiler and library. The sequence
    // of the distribution is not fixed by the C++ standard, so another library may produce other
    // frames.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 4000; ++i) {
        Arp a;
        // Lengths run from 14 to 73, so frames too short for ARP and frames longer than 60 bytes
        // both occur.
        a.length = static_cast<std::size_t>(14 + byte(rng) % 60);
        a.operation = static_cast<std::uint16_t>(byte(rng) % 4);
        // About seven in eight frames keep the correct length octet. Fully random values would
        // have nearly every frame rejected at this check and leave the learning code untested; the
        // same holds for the next line.
        a.hardware_length = (byte(rng) & 7) ? 6 : static_cast<std::uint8_t>(byte(rng));
        a.protocol_length = (byte(rng) & 7) ? 4 : static_cast<std::uint8_t>(byte(rng));
        for (auto& b : a.sender_mac) b = static_cast<std::uint8_t>(byte(rng));
        a.sender = Ip(static_cast<std::uint8_t>(byte(rng) % 3 ? 192 : byte(rng)), 0, 2,
                      static_cast<std::uint8_t>(byte(rng)));
        a.target = byte(rng) % 2 ? kOurAddress : Ip(192, 0, 2, static_cast<std::uint8_t>(byte(rng)));
        Bytes f = a.Build();
        // One frame in four has everything after the Ethernet header overwritten. The header is
        // kept so that the frame still reaches the ARP code.
        if (byte(rng) % 4 == 0)
            for (std::size_t k = 14; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(byte(rng));
        Receive(f);
        Sent();
        // Eight aging steps over the whole run, at i = 0, 500 and so on to 3500. They mix aging
        // with insertion without bringing a fresh entry of 600 anywhere near expiry.
        if (i % 500 == 0) Age(1);
    }
    const ARP_TABLE& t = NET_ARP::ARP_CACHE;
    // Together with the check that something was dropped, this shows that the run took both the
    // accepting and the rejecting path; an empty cache would pass the loop below without testing
    // anything.
    EXPECT_GT(t.used_count, 0);
    EXPECT_LE(t.used_count, 64);
    EXPECT_GE(t.insert_index, 0);
    EXPECT_LT(t.insert_index, 64);
    EXPECT_GT(NET_ARP::ARP_DROPPED, 0u);
    for (int i = 0; i < t.used_count; ++i) {
        SCOPED_TRACE(i);
        const ARP_ENTRY& e = t.slots[i];
        // An expired slot stays within used_count with its address cleared to 0, so it would fail
        // the address check though nothing is wrong with it.
        if (e.ttl == 0) continue;
        EXPECT_EQ(e.mac[0] & 1, 0);
        EXPECT_NE(e.address, 0u);
        EXPECT_FALSE(NET_IP::ISBROADCAST(e.address));
        EXPECT_FALSE(IPDEF::ISMULTICAST(e.address));
        EXPECT_FALSE(NET_PKT::ISLOCAL(e.address));
    }
    EXPECT_EQ(eth_->pool.nfree, 8);
}

}  // namespace
}  // namespace quenlo_test
