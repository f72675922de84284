// IPCP and IPV6CP: the requests this side builds, how it judges the peer's,
// and what it adopts from the peer's answers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "client/common/ipdef.h"
#include "dialer/link/link_trace.h"
#include "dialer/link/ppp_ipcp.h"
#include "dialer/link/ppp_ipv6cp.h"
#include "tests/unit/link/fake_owner.h"

namespace {

using linktest::Bytes;
using linktest::ClockScope;
using linktest::FakeOwner;

// Collect has no context argument, so its destination must live at file scope. The Ipcp test
// clears it before installing the sink.
std::vector<std::string> lines;
void Collect(std::string_view line) { lines.emplace_back(line); }

// Skips the four header bytes (code, identifier, two length bytes), leaving only options. A packet
// shorter than four bytes would give an invalid range.
Bytes Options(const Bytes& packet) { return Bytes(packet.begin() + 4, packet.end()); }

template <class Fsm>
struct Ncp {
    // Members are built in declaration order: fsm receives the owner's address, so owner must stay
    // above it.
    ClockScope clock;
    FakeOwner owner;
    Fsm fsm;
    // After OPEN and UP the first Configure-Request has already been sent, so a test can call
    // Request() at once. The arguments go to the Fsm constructor: 16 slots for IPCP, nothing for
    // IPV6CP.
    template <class... A>
    explicit Ncp(A... a) : fsm(&owner, a...) {
        fsm.OPEN();
        fsm.UP();
    }
    // Takes the newest packet whatever its code, so it is our request only while nothing else,
    // such as the answer made in Ask, was sent later.
    Bytes Request() { return Options(owner.sent.back().packet); }
    // The peer's Configure-Request: the answer's code and options.
    std::pair<std::uint8_t, Bytes> Ask(const Bytes& options) {
        // Without this, a missing reply would let an older packet pass for the answer.
        owner.sent.clear();
        owner.Feed(fsm, 1, 0x44, options);
        const Bytes& p = owner.sent.back().packet;
        return {p[0], Options(p)};
    }
    // An answer counts only when it carries the identifier of the outstanding request. A Nak or
    // Reject leads to a new request, so the identifier is read afresh on each call.
    void Answer(std::uint8_t code, const Bytes& options) { owner.Feed(fsm, code, fsm.last_request_id, options); }
};

TEST(Ipcp, RequestsAndTheirAnswers) {
    lines.clear();
    LINK_TRACE::SET_SINK(Collect);
    Ncp<TIpcpFsm> t(std::uint8_t{16});
    EXPECT_EQ(t.Request(), (Bytes{2, 6, 0, 0x2D, 0x0F, 1, 3, 6, 0, 0, 0, 0}));

    // The peer's address is its gateway, host mask.
    auto [code, list] = t.Ask({3, 6, 10, 0, 0, 1});
    EXPECT_EQ(code, 2);
    EXPECT_EQ(ipdef::IP_STR(t.owner.iface.addresses[1].gateway).str(), "10.0.0.1");
    EXPECT_EQ(t.owner.iface.addresses[1].mask, 0xFFFFFFFFu);
    EXPECT_EQ(t.owner.vj_send, 0) << "no VJ option from the peer, no compression";

    // The codes are 2 for Ack, 3 for Nak and 4 for Reject. An Ack or Reject returns the peer's own
    // option bytes, while a Nak carries the values we would take. The rows share one fsm and run
    // in order.
    struct Row {
        const char* name;
        Bytes request;
        std::uint8_t code;
        Bytes reply;
    } rows[] = {
        {"VJ with more slots and no slot-id compression: naked", {2, 6, 0, 0x2D, 31, 0}, 3, {2, 6, 0, 0x2D, 0x0F, 1}},
        {"VJ with more slots and slot-id compression: acked", {2, 6, 0, 0x2D, 31, 1}, 2, {2, 6, 0, 0x2D, 31, 1}},
        {"VJ with fewer slots, no slot-id compression: acked", {2, 6, 0, 0x2D, 3, 0}, 2, {2, 6, 0, 0x2D, 3, 0}},
        {"another compression protocol: rejected", {2, 4, 0, 0x61}, 4, {2, 4, 0, 0x61}},
        {"a reject and a nak: only the reject goes back", {2, 6, 0, 0x2D, 31, 0, 1, 10, 1, 2, 3, 4, 5, 6, 7, 8},
         4, {1, 10, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"malformed", {3, 9, 1}, 4, {3, 9, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto [c, l] = t.Ask(r.request);
        EXPECT_EQ(c, r.code);
        EXPECT_EQ(l, r.reply);
    }
    // The last acknowledged VJ option rules the compressor.
    t.Ask({2, 6, 0, 0x2D, 3, 0});
    EXPECT_EQ(t.owner.vj_send, 1);
    EXPECT_EQ(t.owner.vj_send_max_slot, 3);
    EXPECT_EQ(t.owner.vj_send_slot_compress, 0);

    // Our own request: a Nak gives the address; the Ack starts the decompressor.
    t.Answer(3, {3, 6, 10, 0, 0, 2, 2, 6, 0, 0x2D, 40, 1});
    const Bytes next = t.Request();
    // The request lists VJ first and the address last, so the final four bytes are the address and
    // next[4], after type, length and the two protocol bytes, is the highest slot.
    EXPECT_EQ(Bytes(next.end() - 4, next.end()), (Bytes{10, 0, 0, 2}));
    EXPECT_EQ(next[4], 15) << "a Nak'd slot count above 15 is taken as 15";
    EXPECT_EQ(t.owner.vj_receive, 0);
    // An Ack must repeat the requested options exactly, so the request itself is fed back.
    t.Answer(2, next);
    EXPECT_EQ(t.owner.vj_receive, 1);
    LINK_TRACE::SET_SINK(nullptr);
    bool gw = false, mine = false;
    for (const std::string& l : lines) gw |= l == "Gateway = 10.0.0.1", mine |= l == "My IP address = 10.0.0.2";
    EXPECT_TRUE(gw && mine);

    Ncp<TIpcpFsm> off(std::uint8_t{16});
    off.Answer(3, {2, 6, 0, 0x2D, 15, 0});
    EXPECT_EQ(off.owner.vj_wanted, 0);
    EXPECT_EQ(off.Request(), (Bytes{3, 6, 0, 0, 0, 0})) << "Comp-Slot-Id 0 in a Nak turns VJ off";
    Ncp<TIpcpFsm> rej(std::uint8_t{16});
    rej.Answer(4, {2, 6, 0, 0x2D, 15, 1});
    EXPECT_EQ(rej.Request(), (Bytes{3, 6, 0, 0, 0, 0}));
}

TEST(Ipv6cp, InterfaceIdentifiers) {
    Ncp<TIpv6cpFsm> t;
    const Bytes req = t.Request();
    // Two bytes of type and length, then the eight-byte identifier: its upper half is zero, and
    // its lower half holds four ASCII hex digits, with letters in upper case only.
    ASSERT_EQ(req.size(), 10u);
    EXPECT_EQ(Bytes(req.begin() + 2, req.begin() + 6), (Bytes{0, 0, 0, 0}));
    for (int i = 6; i < 10; ++i) EXPECT_TRUE(std::isxdigit(req[i]) && !std::islower(req[i])) << i;
    EXPECT_EQ(std::memcmp(t.owner.iface.interface_id, req.data() + 2, 8), 0);

    const Bytes theirs = {1, 10, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    auto [c1, l1] = t.Ask(theirs);
    EXPECT_EQ(c1, 2);
    auto [c2, l2] = t.Ask(theirs);
    EXPECT_EQ(c2, 3) << "a repeat of the remembered identifier";
    // The Nak's suggestion is derived from the identifier the peer sent, so the expected value
    // comes from the same function.
    InterfaceId want = IPV6CP_FROM_ID({0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(Bytes(l2.begin() + 2, l2.end()), Bytes(want.begin(), want.end()));

    // A fresh fsm is needed, since t already remembers an identifier and would not reach the
    // all-zero Reject.
    Ncp<TIpv6cpFsm> z;
    auto [c3, l3] = z.Ask({1, 10, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(c3, 4) << "all zero with nothing remembered";
    Bytes mine = {1, 10};
    mine.insert(mine.end(), z.owner.iface.interface_id, z.owner.iface.interface_id + 8);
    auto [c4, l4] = z.Ask(mine);
    EXPECT_EQ(c4, 3) << "the peer may not take our identifier";
    EXPECT_NE(Bytes(l4.begin() + 2, l4.end()), Bytes(mine.begin() + 2, mine.end()));
    auto [c5, l5] = z.Ask({2, 4, 0, 0x61});
    EXPECT_EQ(c5, 4);

    // A peer that keeps naking our identifier: past max failure we stop
    // asking for it, and the negotiation ends.
    Ncp<TIpv6cpFsm> n;
    for (int i = 0; i < 12; ++i) n.Answer(3, {1, 10, 0, 0, 0, 0, 9, 9, 9, 9});
    EXPECT_EQ(n.Request(), Bytes{});
    n.Answer(2, {});
    // The peer has acknowledged our empty request, but no request of its own has been fed in, so
    // the fsm stops one step short of opened.
    EXPECT_EQ(n.fsm.state, fsAckRcvd);
    // A peer that keeps sending an identifier we nak gets a Reject at last.
    Ncp<TIpv6cpFsm> m;
    m.Ask({1, 10, 0, 0, 0, 0, 1, 2, 3, 4});  // remembered, so all zero is naked
    std::uint8_t last = 0;
    // Only the last code is kept, because the change to Reject comes somewhere within the twelve
    // rounds.
    for (int i = 0; i < 12; ++i) last = m.Ask({1, 10, 0, 0, 0, 0, 0, 0, 0, 0}).first;
    EXPECT_EQ(last, 4);
}

}  // namespace
