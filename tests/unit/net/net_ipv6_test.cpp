// The IPv6 layer in-process: route scripts and the lookups over routes and
// address entries, host groups, output with fragmentation and next-hop
// choice, input with extension headers, reassembly, ICMPv6 and forwarding,
// and the IPv6 requests of the dispatcher.
#include <string>
#include <vector>

#include "platform/nt/clock.h"
#include "tests/unit/driver_fixture.h"
#include "tests/unit/net/ip_fixture.h"
#include "tests/needs_root.h"

namespace quenlo_test {
namespace {

using Ip6Routes = Ip6Stack;
using Ip6Output = Ip6Stack;
using Ip6Input = Ip6Stack;

// Big-endian 16-bit field at byte `at`, without a bounds check; callers establish the frame's size
// first.
std::uint16_t Word(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }
// Two big-endian words, the higher one first, as used for the 32-bit identification in a fragment
// header.
std::uint32_t Long(const Bytes& f, std::size_t at) {
    return static_cast<std::uint32_t>(Word(f, at)) << 16 | Word(f, at + 2);
}
// The IPv6 header starts at byte 14 and holds the source at its byte 8 and the destination at its
// byte 24. Both helpers return text, so a failed comparison prints readable addresses.
std::string Dst(const Bytes& f) { return Text6(f.data() + 14 + 24); }
std::string Src(const Bytes& f) { return Text6(f.data() + 14 + 8); }

// ---- Route scripts

constexpr int kNone = 0;  // ADD_ROUTE_V6 without an interface

// What all five lookups must answer for one address. They are checked together because they may
// disagree on purpose: a route can pick one interface while the source comes from another. Route 0
// means that no route matched.
struct Look6 {
    int route;           // FIND_ROUTE_V6
    int drvr;            // FIND_DRIVER, as a slot
    const char* source;  // FIND_SOURCE_IP_V6
    int mtu;             // FIND_MTU_V6
    bool local;          // ISLOCAL_V6
};

// One step of a script. Each kind uses some of the fields and leaves the others at their defaults;
// `slot` and `expect` change meaning with the kind.
struct Step6 {
    enum Kind { kAdd, kDel, kLook, kEntry, kCount } kind;
    const char* address = nullptr;
    int length = 0;
    const char* gateway = nullptr;
    int slot = 0;    // add: the interface passed; entry: the interface expected
    int index = 0;   // del and entry
    int expect = 0;  // add: the index; del: the result; count: N_ROUTES_V6
    Look6 look{};
};

// The builders fill Step6 by position, so a field added to or moved within the struct has to be
// followed in all five of them.
Step6 Add(const char* prefix, int length, const char* gw, int slot, int expect) {
    return {Step6::kAdd, prefix, length, gw, slot, 0, expect, {}};
}
Step6 Del(int index, int expect) { return {Step6::kDel, nullptr, 0, nullptr, 0, index, expect, {}}; }
Step6 Look(const char* address, Look6 look) { return {Step6::kLook, address, 0, nullptr, 0, 0, 0, look}; }
Step6 Entry(int index, const char* prefix, int length, const char* gw, int slot) {
    return {Step6::kEntry, prefix, length, gw, slot, index, 0, {}};
}
Step6 Count(int n) { return {Step6::kCount, nullptr, 0, nullptr, 0, 0, n, {}}; }

// A named list of steps that run in order on one stack: a step sees the table that the steps
// before it left.
struct Script6 {
    const char* name;
    std::vector<Step6> steps;
};
// Lets the test framework print the script's name in place of the raw bytes of the struct.
void PrintTo(const Script6& s, std::ostream* os) { *os << s.name; }

// The world every script runs in (slot 2 stays empty, so lookups must skip it):
//   slot 1  fe80::1/64 only, MTU 1500 (the default interface)
//   slot 3  2001:db8:3::2/64, MTU 1280
//   slot 4  2001:db8:4::2/64 via 2001:db8:4::1, MTU 1400
const std::vector<Script6>& Scripts6() {
    // The results follow from the table order. In the second script an identical add appends entry
    // 2, while the same prefix, length and interface with a new gateway changes entry 1 in place,
    // and another interface appends entry 3. In the third, the /32 in entry 1 beats the /64 behind
    // it until it is deleted and the /64 moves up to index 1. The MTU of 8232 for ::1 is the
    // 8192-byte data limit plus the 40-byte header.
    static const std::vector<Script6> scripts = {
        {"lookups without routes",
         {Look("::1", {0, 1, "::1", 8232, true}),
          Look("2001:db8:3::7", {0, 3, "2001:db8:3::2", 1280, false}),
          Look("2001:db8:4::2", {0, 4, "2001:db8:4::2", 1400, true}),
          Look("fe80::99", {0, 1, "fe80::1", 1500, false}),
          // Outside every prefix: the first global address, though it lies on slot 3.
          Look("2001:db8:77::1", {0, 1, "2001:db8:3::2", 1500, false})}},
        {"the prefix is stored masked; the same arguments again append",
         {Add("2001:db8::1", 32, "::", 3, 1), Entry(1, "2001:db8::", 32, "::", 3), Add("2001:db8::1", 32, "::", 3, 2),
          Count(2), Add("2001:db8::", 32, "2001:db8:3::1", 3, 1), Entry(1, "2001:db8::", 32, "2001:db8:3::1", 3),
          Count(2), Add("2001:db8::", 32, "::", 4, 3), Count(3)}},
        {"first match in table order, no longest prefix; routes do not choose sources",
         {Add("2001:db8::", 32, "::", 3, 1), Add("2001:db8:4::", 64, "::", 4, 2),
          Look("2001:db8:4::9", {1, 3, "2001:db8:4::2", 1280, false}), Del(1, 1),
          Look("2001:db8:4::9", {1, 4, "2001:db8:4::2", 1400, false})}},
        {"a route without an interface is the default interface's, MTU included",
         {Add("2001:db8:99::", 48, "2001:db8:3::1", kNone, 1), Entry(1, "2001:db8:99::", 48, "2001:db8:3::1", kNone),
          Look("2001:db8:99:1::5", {1, 1, "2001:db8:3::2", 1500, false})}},
        {"deleting closes the gap; indexes outside the table are refused",
         {Add("2001:db8:a::", 48, "::", 3, 1), Add("2001:db8:b::", 48, "::", 4, 2), Add("2001:db8:c::", 48, "::", 3, 3),
          Del(0, 0), Del(4, 0), Del(2, 1), Count(2), Entry(2, "2001:db8:c::", 48, "::", 3), Del(3, 0)}},
        {"prefix lengths outside 0..128 are refused",
         {Add("2001:db8::", 129, "::", 3, 0), Add("2001:db8::", -1, "::", 3, 0), Count(0),
          Add("2001:db8:3::5", 128, "::", 4, 1), Look("2001:db8:3::5", {1, 4, "2001:db8:3::2", 1400, false}),
          Add("::", 0, "2001:db8:4::1", 4, 2), Look("2001:db8:5::5", {2, 4, "2001:db8:3::2", 1400, false})}},
    };
    return scripts;
}

// Builds the interfaces listed above and lets scripts name them by slot number, since pointers are
// not known when the script table is written.
class RouteScript6 : public Ip6Stack, public ::testing::WithParamInterface<Script6> {
protected:
    void SetUp() override {
        Ip6Stack::SetUp();
        AddInterface6("fe80::1", 64);
        drivers_[1] = NET_IP::DRVR[1];
        // Created to occupy slot 2, so that the next two interfaces land in 3 and 4. The table
        // entry is cleared before the object is shut down and deleted, so the table does not point
        // at it while it goes away.
        AddInterface6(nullptr, 0);  // slot 2, taken out again below
        Driver* two = NET_IP::DRVR[2];
        NET_IP::DRVR[2] = nullptr;
        two->DONE();
        delete two;
        drivers_[3] = AddInterface6("2001:db8:3::2", 64, "::", 1280);
        drivers_[4] = AddInterface6("2001:db8:4::2", 64, "2001:db8:4::1", 1400);
    }
    // Turns a driver pointer back into a script slot; null and unknown pointers give kNone. The
    // test of `d` is needed because drivers_[2] is null, and a null pointer would otherwise be
    // reported as slot 2.
    int SlotOf(const Driver* d) {
        for (int s = 1; s <= 4; ++s)
            if (d && drivers_[s] == d) return s;
        return kNone;
    }
    // Indexed by slot number; elements 0 and 2 stay null.
    Driver* drivers_[5] = {};
};

// Runs the steps with EXPECT, so a mismatch does not end the script. As later steps build on
// earlier ones, the first failure in the output is the one to look at.
TEST_P(RouteScript6, Runs) {
    for (const Step6& s : GetParam().steps) {
        switch (s.kind) {
        case Step6::kAdd: {
            Addr6 p = Ip6(s.address), g = Ip6(s.gateway);
            // Slot 0 is passed as a null driver, the form of a route without an interface. The
            // result is the entry's index, counted from 1, or 0 when the route is refused.
            EXPECT_EQ(NET_IPV6::ADD_ROUTE_V6(p.data(), g.data(), s.length, s.slot ? drivers_[s.slot] : nullptr), s.expect)
                << "add " << s.address << "/" << s.length;
            break;
        }
        case Step6::kDel: EXPECT_EQ(NET_IPV6::DEL_ROUTE_V6(s.index), s.expect) << "del " << s.index; break;
        case Step6::kCount: EXPECT_EQ(NET_IPV6::N_ROUTES_V6, s.expect); break;
        case Step6::kEntry: {
            // The table is read with the same 1-based index that the add returned. Comparing the
            // stored prefix shows the masking: 2001:db8::1/32 is kept as 2001:db8::.
            const NET_IPV6::ROUTE_ENTRY_V6& e = NET_IPV6::ROUTES_V6[s.index];
            EXPECT_EQ(Text6(e.route.prefix), s.address) << "entry " << s.index;
            EXPECT_EQ(e.route.prefix_length, s.length);
            EXPECT_EQ(Text6(e.route.gateway), s.gateway);
            EXPECT_EQ(SlotOf(e.drvr), s.slot);
            break;
        }
        case Step6::kLook: {
            SCOPED_TRACE(s.address);
            Addr6 a = Ip6(s.address);
            EXPECT_EQ(NET_IPV6::FIND_ROUTE_V6(a.data()), s.look.route);
            // The lookup returns a pointer, and SlotOf makes it comparable with the number in the
            // script.
            EXPECT_EQ(SlotOf(NET_IPV6::FIND_DRIVER(a.data())), s.look.drvr);
            std::uint8_t source[16];
            NET_IPV6::FIND_SOURCE_IP_V6(a.data(), source);
            EXPECT_EQ(Text6(source), s.look.source);
            EXPECT_EQ(NET_IPV6::FIND_MTU_V6(a.data()), s.look.mtu);
            EXPECT_EQ(NET_IPV6::ISLOCAL_V6(a.data()), s.look.local);
            break;
        }
        }
    }
}

// Test names may hold only letters, digits and underscores here, so every other character becomes
// an underscore. Names are cut at 60 characters and must be unique, so two scripts have to differ
// before that point. The cast matters because isalnum on a negative char is undefined.
std::string ScriptName(const ::testing::TestParamInfo<Script6>& info) {
    std::string n;
    for (const char* c = info.param.name; *c && n.size() < 60; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
}
INSTANTIATE_TEST_SUITE_P(Ipv6, RouteScript6, ::testing::ValuesIn(Scripts6()), ScriptName);

// Steps through a host with no interface, an interface with an uncounted entry, and one with a
// link-local address. `source` is checked as text, where "::" means that no address was found.
TEST_F(Ip6Routes, HostsWithoutGlobalOrAnyAddress) {
    Addr6 global = Ip6("2001:db8:77::1");
    std::uint8_t source[16];
    // Before any interface: ::1 is still local, and no stale entry becomes a source.
    EXPECT_TRUE(NET_IPV6::ISLOCAL_V6(Ip6("::1").data()));
    NET_IPV6::FIND_SOURCE_IP_V6(global.data(), source);
    EXPECT_EQ(Text6(source), "::");
    // An interface whose count is 0 keeps whatever its first entry held before.
    auto* d = AddInterface6("2001:db8:1::2", 64);
    // Setting the count to 0 leaves the entry's bytes in place. Both the source lookup and the
    // local check must go by the count, or they would use an address the interface no longer has.
    d->n_addresses_v6 = 0;
    NET_IPV6::FIND_SOURCE_IP_V6(global.data(), source);
    EXPECT_EQ(Text6(source), "::");
    EXPECT_FALSE(NET_IPV6::ISLOCAL_V6(Ip6("2001:db8:1::2").data()));
    // Only a link-local address: it is the source toward a global destination.
    AddAddress6(d, "fe80::2", 64);
    NET_IPV6::FIND_SOURCE_IP_V6(global.data(), source);
    EXPECT_EQ(Text6(source), "fe80::2");
}

// Fills the table with routes given to the two interfaces in turn, even `i` to `one` and odd `i`
// to `two`, so that removing one interface takes out every second entry.
TEST_F(Ip6Routes, FullTableAndTheRoutesOfADeletedInterface) {
    auto* one = AddInterface6("2001:db8:1::2", 64);
    auto* two = AddInterface6("2001:db8:2::2", 64);
    Addr6 none = Ip6("::");
    for (int i = 0; i < NET_IPV6::MAX_ROUTES_V6; ++i) {
        Addr6 p = Ip6("2001:db8:100::");
        p[6] = static_cast<std::uint8_t>(i);
        ASSERT_EQ(NET_IPV6::ADD_ROUTE_V6(p.data(), none.data(), 48, i % 2 ? two : one), i + 1);
    }
    // With the table full, the next add is refused with 0 and nothing is overwritten.
    EXPECT_EQ(NET_IPV6::ADD_ROUTE_V6(Ip6("2001:db8:200::").data(), none.data(), 48, one), 0);
    // Takes out the routes of `two`. The 32 that belong to `one` must end up in entries 1 to 32
    // without gaps, since lookups walk the table in order and the count limits them.
    NET_IP::FORGET_DRIVER_V6(two);
    ASSERT_EQ(NET_IPV6::N_ROUTES_V6, 32);
    for (int i = 1; i <= 32; ++i) EXPECT_EQ(NET_IPV6::ROUTES_V6[i].drvr, one);
}

// ---- Host groups

TEST_F(Ip6Routes, HostGroupsAreLeftOnlyWhereJoined) {
    auto* one = AddInterface6("2001:db8:1::2", 64);
    auto* two = AddInterface6("2001:db8:2::2", 64);
    Addr6 group = Ip6("ff15::1:2:3:4");
    // Two joins of one group add references to a single entry, so the driver hears of the group
    // once. It takes two leaves before the driver is told to drop it.
    NET_IPV6::ADDHOSTGROUP_V6(group.data());
    NET_IPV6::ADDHOSTGROUP_V6(group.data());
    ASSERT_EQ(one->multicast.size(), 1u);
    // The group's MAC is 33:33 followed by the last four bytes of the address: ff15::1:2:3:4 ends
    // in 00 03 00 04.
    EXPECT_EQ(one->multicast[0], (Bytes{0x33, 0x33, 0x00, 0x03, 0x00, 0x04}));
    auto* three = AddInterface6("2001:db8:3::2", 64);  // after the join: never told of the group
    NET_IPV6::DELHOSTGROUP_V6(group.data());
    EXPECT_TRUE(one->dropped_multicast.empty()) << "still one reference";
    NET_IPV6::DELHOSTGROUP_V6(group.data());
    // `memberships` is a balance of joins and leaves, so a driver told to leave a group it never
    // joined would go below 0. That is what the check on `three` looks for.
    EXPECT_EQ(one->memberships, 0);
    EXPECT_EQ(two->memberships, 0);
    EXPECT_EQ(three->memberships, 0) << "a drop it was never given";
    NET_IPV6::DELHOSTGROUP_V6(group.data());  // not joined: nothing
    EXPECT_EQ(one->memberships, 0);

    // Twenty groups; the 21st join is ignored; a deleted interface hears of no leave.
    for (int i = 0; i < 21; ++i) {
        // The last byte makes 21 different groups, from ff15::1 to ff15::15 in hexadecimal. The
        // first 20 fill the table.
        Addr6 g = Ip6("ff15::");
        g[15] = static_cast<std::uint8_t>(i + 1);
        NET_IPV6::ADDHOSTGROUP_V6(g.data());
    }
    EXPECT_EQ(one->memberships, 20);
    // Forgetting `two` removes it from the groups without a leave call, so its balance stays at 20
    // while `one` goes back to 0. The last pass of the loop below leaves the group whose join was
    // ignored, which must change nothing.
    NET_IP::FORGET_DRIVER_V6(two);
    for (int i = 0; i < 21; ++i) {
        Addr6 g = Ip6("ff15::");
        g[15] = static_cast<std::uint8_t>(i + 1);
        NET_IPV6::DELHOSTGROUP_V6(g.data());
    }
    EXPECT_EQ(one->memberships, 0);
    EXPECT_EQ(two->memberships, 20);
}

// ---- Output

TEST_F(Ip6Output, FragmentsOf3000BytesRoundTrip) {
    auto* d = AddInterface6("2001:db8:1::2", 64);
    // Output needs the neighbour's MAC before it can put a frame on the wire; entering it
    // beforehand lets the pieces go out at once. 0x99 is the last MAC byte when none is given.
    Neighbor(d, "2001:db8:1::9");
    Bytes data = Pattern(3000);
    ASSERT_TRUE(Send6("2001:db8:1::2", "2001:db8:1::9", data, 17));
    ASSERT_TRUE(Send6("2001:db8:1::2", "2001:db8:1::9", data, 6));
    ASSERT_EQ(d->sent.size(), 6u);
    // 1500 - 40 - 8 leaves 1452 bytes, rounded down to 1448 as a multiple of 8, so 3000 = 1448 +
    // 1448 + 104. Each frame adds 14 + 40 + 8 = 62 bytes of headers.
    const std::size_t sizes[3] = {1448, 1448, 104};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const Bytes& f = d->sent[i];
        ASSERT_EQ(f.size(), 62 + sizes[i % 3]);
        // The payload length counts the 8-byte fragment header along with the data. Next header 44
        // announces that header, and the real protocol moves into its first byte at 54.
        EXPECT_EQ(Word(f, 14 + 4), sizes[i % 3] + 8);
        EXPECT_EQ(f[14 + 6], 44);
        EXPECT_EQ(f[54], i < 3 ? 17 : 6);  // the fragment header carries the datagram's next header
        // The offset occupies the upper 13 bits in 8-byte units, so the byte offset, a multiple of
        // 8, can be read directly from the word. Bit 0 says that more follow: 0 | 1, 1448 | 1,
        // then 2896.
        EXPECT_EQ(Word(f, 56), (i % 3) * 1448 | (i % 3 < 2 ? 1 : 0));
        EXPECT_EQ(Long(f, 58), i / 3);  // identifications 0, then 1
        EXPECT_EQ(f[5], 0x99);          // the neighbour's MAC
    }
    // Back through input, last piece first: one datagram, as it was sent.
    for (int i : {2, 0, 1}) {
        // Only the three pieces of the first datagram are fed back. Swapping source and
        // destination addresses them to this host; as sent, they were meant for the neighbour.
        Bytes f = d->sent[i];
        std::swap_ranges(f.begin() + 14 + 8, f.begin() + 14 + 24, f.begin() + 14 + 24);
        Inject6(f);
    }
    ASSERT_EQ(delivered6().size(), 1u);
    const Bytes& whole = delivered6()[0];
    EXPECT_EQ(whole[6], 17);
    // The fragment header is gone from the result: next header 17 is back in the IPv6 header, and
    // the payload length is that of the data alone.
    EXPECT_EQ(Word(whole, 4), 3000);
    EXPECT_EQ(Bytes(whole.begin() + 40, whole.end()), data);
}

TEST_F(Ip6Output, MtuTooSmallForAPieceFailsInsteadOfLooping) {
    // 55 - 40 - 8 leaves 7 bytes, which rounds down to no 8-byte unit at all, so a piece could
    // carry nothing and the send must fail.
    auto* d = AddInterface6("2001:db8:1::2", 64, "::", 55);
    Neighbor(d, "2001:db8:1::9");
    EXPECT_FALSE(Send6("2001:db8:1::2", "2001:db8:1::9", Pattern(100)));
    EXPECT_TRUE(d->sent.empty());
    // One byte more is enough: 56 gives 8 data bytes per piece, and 20 bytes go out as 8 + 8 + 4.
    d->mtu.store(56);  // 8 data bytes per piece
    EXPECT_TRUE(Send6("2001:db8:1::2", "2001:db8:1::9", Pattern(20)));
    EXPECT_EQ(d->sent.size(), 3u);
}

// One destination with the interface and the neighbour it must reach.
struct HopCase {
    const char* what;
    const char* destination;
    bool sent;
    int slot;              // the interface that sends
    std::uint8_t mac_last; // the neighbour whose MAC the frame carries; 0: a group MAC
};

// Each neighbour has its own last MAC byte, so byte 5 of a sent frame shows which next hop was
// chosen. The destination address in the header stays the final one even when the frame goes to a
// gateway.
TEST_F(Ip6Output, InterfaceAndNextHopChoice) {
    auto* one = AddInterface6("2001:db8:1::2", 64, "2001:db8:1::1");
    auto* two = AddInterface6("2001:db8:2::2", 64);
    // All possible next hops are entered beforehand. A wrong choice then shows as a wrong MAC and
    // not as a missing frame.
    Neighbor(one, "2001:db8:1::1", 0x01);
    Neighbor(one, "2001:db8:1::9", 0x09);
    Neighbor(two, "2001:db8:2::1", 0x21);
    Neighbor(two, "2001:db8:2::9", 0x29);
    Neighbor(two, "2001:db8:7::7", 0x77);
    Addr6 prefix = Ip6("2001:db8:5::"), gw = Ip6("2001:db8:2::1"), none = Ip6("::");
    ASSERT_EQ(NET_IPV6::ADD_ROUTE_V6(prefix.data(), gw.data(), 48, two), 1);
    Addr6 direct = Ip6("2001:db8:7::");
    // A gateway of :: in a route means that the destination is its own next hop, which is the
    // 2001:db8:7::7 case.
    ASSERT_EQ(NET_IPV6::ADD_ROUTE_V6(direct.data(), none.data(), 48, two), 2);
    const HopCase cases[] = {
        {"on-link on the second interface", "2001:db8:2::9", true, 2, 0x29},
        {"route with a gateway", "2001:db8:5::5", true, 2, 0x21},
        {"route without a gateway: the destination", "2001:db8:7::7", true, 2, 0x77},
        {"no prefix: the first entry's gateway", "2001:db8:99::1", true, 1, 0x01},
        {"on the default interface's prefix", "2001:db8:1::9", true, 1, 0x09},
    };
    for (const HopCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both interfaces are cleared for each case, so the checks see exactly one frame on the
        // expected side and none on the other.
        one->sent.clear();
        two->sent.clear();
        EXPECT_EQ(Send6("2001:db8:1::2", c.destination, Pattern(10)), c.sent);
        RecordingDriver* by = c.slot == 1 ? one : two;
        RecordingDriver* other = c.slot == 1 ? two : one;
        ASSERT_EQ(by->sent.size(), 1u);
        EXPECT_TRUE(other->sent.empty());
        EXPECT_EQ(by->sent[0][5], c.mac_last);
        EXPECT_EQ(Dst(by->sent[0]), c.destination);
    }
    // A group goes out on every interface with its group MAC.
    one->sent.clear();
    two->sent.clear();
    EXPECT_TRUE(Send6("2001:db8:1::2", "ff02::1:2", Pattern(10)));
    ASSERT_EQ(one->sent.size(), 1u);
    ASSERT_EQ(two->sent.size(), 1u);
    // ff02::1:2 ends in 00 01 00 02, which follows 33:33. No neighbour entry is needed for a
    // group.
    EXPECT_EQ(Bytes(one->sent[0].begin(), one->sent[0].begin() + 6), (Bytes{0x33, 0x33, 0, 1, 0, 2}));

    // A gateway of :: is no next hop, and neither is an entry the count does not cover.
    one->sent.clear();
    // Address entries are counted from 1. This keeps the address and the /64 but takes away the
    // gateway, so a destination outside every prefix has nowhere to go and the send fails.
    one->addresses_v6[1].on_link.INIT(one->addresses_v6[1].address, none.data(), 64);
    EXPECT_FALSE(Send6("2001:db8:1::2", "2001:db8:99::1", Pattern(10)));
    // With the count at 0 even a known neighbour on the old prefix is out of reach: the entry's
    // bytes are still there but must not be used.
    one->n_addresses_v6 = 0;
    EXPECT_FALSE(Send6("2001:db8:1::2", "2001:db8:1::9", Pattern(10)));
    EXPECT_TRUE(one->sent.empty());
}

TEST_F(Ip6Output, LoopbackLimitsAndTheFilter) {
    AddInterface6("2001:db8:1::2", 64);
    // Loopback does not split: the full 8192 bytes come back as one frame, although the interface
    // has an ordinary Ethernet MTU. The limit is on the data, so 8193 is refused here as well.
    ASSERT_TRUE(Send6("2001:db8:1::2", "::1", Pattern(8192)));
    ASSERT_TRUE(Send6("2001:db8:1::2", "2001:db8:1::2", Pattern(10)));
    EXPECT_FALSE(Send6("2001:db8:1::2", "::1", Pattern(8193)));
    std::vector<Bytes> back = TakeLoopback();
    ASSERT_EQ(back.size(), 2u);
    // 54 is the Ethernet header (14) plus the IPv6 header (40). Queued frames carry the EtherType
    // 0x86DD, and 0x60 is the version nibble; the hop limit starts at 64.
    EXPECT_EQ(back[0].size(), 54u + 8192u);
    EXPECT_EQ(Word(back[0], 12), 0x86DD);
    EXPECT_EQ(back[0][14], 0x60);
    EXPECT_EQ(back[0][14 + 7], 64);

    // A refused datagram is reported as sent, where IPv4 reports false.
    static int seen;
    // The lambda below becomes a plain function pointer and cannot capture, so its counter has to
    // be static. A static survives a repeated run of the test, hence the reset.
    seen = 0;
    NET_IP::FILTER_PROC = [](std::uint16_t&, std::uint8_t*, std::int32_t, std::int32_t) {
        ++seen;
        return false;
    };
    // Callers cannot tell a filtered datagram from a sent one by the result, so the test also
    // checks that the filter was asked once and that the queue stayed empty.
    EXPECT_TRUE(Send6("2001:db8:1::2", "::1", Pattern(10)));
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(TakeLoopback().empty());
}

// ---- Input

struct BadInput {
    const char* what;
    Bytes frame;
    bool counted;  // in IP_DROPPED
};

// A pattern of `n` bytes with the UDP length field, bytes 4 and 5, set to `n`. Below 8 bytes there
// is no whole UDP header and the pattern stays as it is.
Bytes Udp(std::size_t n) {
    Bytes u = Pattern(n);
    if (n >= 8) u[4] = static_cast<std::uint8_t>(n >> 8), u[5] = static_cast<std::uint8_t>(n);
    return u;
}

// An extension header with zeroed contents in front of `rest`. `units` counts the 8-byte units
// after the first, as the length byte on the wire does: 0 gives 8 bytes, 1 gives 16.
Bytes Ext(std::uint8_t next, std::uint8_t units, const Bytes& rest) {
    Bytes b(8u * units + 8u, 0);
    b[0] = next;
    b[1] = units;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A fragment header in front of `rest`. `word` is the byte offset with bit 0 for "more fragments",
// so 16 | 1 means bytes from 16 on with more to follow.
Bytes FragmentHeader(std::uint8_t next, std::uint16_t word, std::uint32_t ident, const Bytes& rest) {
    Bytes b = {next, 0, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word),
               static_cast<std::uint8_t>(ident >> 24), static_cast<std::uint8_t>(ident >> 16),
               static_cast<std::uint8_t>(ident >> 8), static_cast<std::uint8_t>(ident)};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

TEST_F(Ip6Input, MalformedDatagramsAreDropped) {
    AddInterface6("2001:db8:1::2", 64);
    Addr6 peer = Ip6("2001:db8:1::9"), us = Ip6("2001:db8:1::2");
    // Takes the frame by value, so every case damages its own copy of `udp`.
    auto with = [](Bytes f, void (*mangle)(Bytes&)) {
        mangle(f);
        return f;
    };
    const Bytes udp = Datagram6(peer, us, 17, Udp(16));
    // Faults found in the fixed header or its addresses are counted; those met later, in the
    // extension headers or in reassembly, are dropped without it. The sound frame has 14 + 40 + 16
    // = 70 bytes, so a payload length of 17 is one too many. The extension header with length byte
    // 1 claims 16 bytes where 10 are left, and the last fragment ends at 8184 + 16 = 8200, above
    // 8192.
    std::vector<BadInput> cases = {
        {"version 4", with(udp, [](Bytes& f) { f[14] = 0x40; }), true},
        {"payload larger than the frame", with(udp, [](Bytes& f) { f[14 + 5] = 17; }), true},
        {"shorter than a header", Bytes(udp.begin(), udp.begin() + 50), true},
        {"all-ones source", with(udp, [](Bytes& f) { std::memset(f.data() + 22, 0xFF, 16); }), true},
        {"::1 source from a wire", Datagram6(Ip6("::1"), us, 17, Udp(16)), true},
        {"::1 destination from a wire", Datagram6(peer, Ip6("::1"), 17, Udp(16)), true},
        {"extension header past the payload", Datagram6(peer, us, 0, Bytes{17, 1, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"extension header cut before its length", Datagram6(peer, us, 60, Bytes{17}), false},
        {"fragment header with 7 bytes left", Datagram6(peer, us, 44, Bytes{17, 0, 0, 0, 0, 0, 1}), false},
        {"fragment header behind hop-by-hop with 4 left", Datagram6(peer, us, 0, Ext(44, 0, Bytes{17, 0, 0, 0})), false},
        {"fragment beyond 8192 bytes", Datagram6(peer, us, 44, FragmentHeader(17, 8192 - 8, 5, Pattern(16))), false},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter and the deliveries start from nothing in each case, so the comparison is
        // with 1 or 0 and not with a running total.
        NET_IP::IP_DROPPED = 0;
        delivered6().clear();
        Inject6(c.frame);
        EXPECT_TRUE(delivered6().empty());
        EXPECT_EQ(NET_IP::IP_DROPPED, c.counted ? 1u : 0u);
    }
    // The same ::1 datagram from this host's own loopback is delivered.
    Inject6(Datagram6(Ip6("::1"), Ip6("::1"), 17, Udp(16)), 1, false);
    EXPECT_EQ(delivered6().size(), 1u);
}

TEST_F(Ip6Input, ExtensionHeadersAreSteppedOverForTheUpperLayer) {
    AddInterface6("2001:db8:1::2", 64);
    Addr6 peer = Ip6("2001:db8:1::9"), us = Ip6("2001:db8:1::2");
    // The 24 bytes must come out unchanged behind two headers of different length, which shows
    // that each step uses the header's own length byte.
    const Bytes udp = Udp(24);
    // Hop-by-hop (16 bytes) then destination options (8) before UDP.
    Inject6(Datagram6(peer, us, 0, Ext(60, 1, Ext(17, 0, udp))));
    // Fragments in either order, behind a hop-by-hop header that does not survive.
    const Bytes data = Pattern(40);
    // Cuts bytes `from` to `from + n` out of the data and wraps them in a fragment header behind a
    // hop-by-hop header. The identification is 77 every time.
    auto piece = [&](std::uint16_t word, std::size_t from, std::size_t n) {
        return Datagram6(peer, us, 0,
                         Ext(44, 0, FragmentHeader(17, word, 77, Bytes(data.begin() + from, data.begin() + from + n))));
    };
    // The last piece comes first here and second in the next pair. The second pair uses the same
    // identification, so it can be delivered only if the finished reassembly was given up and a
    // new one begun.
    Inject6(piece(16, 16, 24));
    Inject6(piece(1, 0, 16));
    Inject6(piece(1, 0, 16));
    Inject6(piece(16, 16, 24));
    ASSERT_EQ(delivered6().size(), 3u);
    // Next header and payload length are rewritten as if the extension headers had never been
    // there, so the upper layer finds its data right after the 40-byte header.
    EXPECT_EQ(delivered6()[0][6], 17);
    EXPECT_EQ(Word(delivered6()[0], 4), 24);
    EXPECT_EQ(Bytes(delivered6()[0].begin() + 40, delivered6()[0].end()), udp);
    for (int i : {1, 2}) {
        EXPECT_EQ(delivered6()[i][6], 17);
        EXPECT_EQ(Bytes(delivered6()[i].begin() + 40, delivered6()[i].end()), data);
    }
}

TEST_F(Ip6Input, ReassemblyExpiresFiveSecondsAfterItsLatestFragment) {
    AddInterface6("2001:db8:1::2", 64);
    Addr6 peer = Ip6("2001:db8:1::9"), us = Ip6("2001:db8:1::2");
    auto frag = [&](std::uint32_t ident, std::uint16_t word) {
        return Datagram6(peer, us, 44, FragmentHeader(17, word, ident, Pattern(16)));
    };
    // Every piece has 16 bytes, so datagram 1 needs offsets 0, 16 and 32. Expiry happens inside
    // IPV6_POLL: advancing the clock alone removes nothing.
    Inject6(frag(1, 1));
    Inject6(frag(2, 1));
    nt::AdvanceSystemTimeMs(4000);
    NET_IPV6::IPV6_POLL();
    Inject6(frag(1, 16 | 1));  // renews datagram 1 only
    nt::AdvanceSystemTimeMs(1500);
    NET_IPV6::IPV6_POLL();
    // Datagram 1 was renewed at 4000 ms and completes with 48 bytes at 5500 ms. Datagram 2 lost
    // its first piece in the last poll, so its second half completes nothing.
    Inject6(frag(1, 32));
    Inject6(frag(2, 16));
    ASSERT_EQ(delivered6().size(), 1u);
    EXPECT_EQ(Word(delivered6()[0], 4), 48);
}

TEST_F(Ip6Input, EchoAndErrorsAreAnswered) {
    auto* d = AddInterface6("2001:db8:1::2", 64);
    Neighbor(d, "2001:db8:1::9");
    Addr6 peer = Ip6("2001:db8:1::9"), us = Ip6("2001:db8:1::2");
    // An ICMPv6 echo request with its checksum still 0. The 11 bytes are an odd length on purpose
    // of the data, so the checksum has to deal with a single last byte too.
    Bytes echo = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b', 'c'};
    // A group is asked only when this host listens to it: all-nodes, the
    // solicited-node group of its own address, a group a socket joined.
    const Addr6 joined = Ip6("ff15::1:2:3:4");
    NET_IPV6::ADDHOSTGROUP_V6(joined.data());
    struct To {
        const char* address;
        bool answered;
    };
    // ff02::1:ff00:2 is built from the last three bytes of 2001:db8:1::2 and is therefore
    // answered, while the one ending in 9 belongs to the peer. ff15::1:2:3:5 differs from the
    // joined group in its last byte alone.
    const To tos[] = {{"2001:db8:1::2", true},  {"ff02::1", true},         {"ff02::1:ff00:2", true},
                      {"ff15::1:2:3:4", true},  {"ff02::2", false},        {"ff02::1:ff00:9", false},
                      {"ff15::1:2:3:5", false}, {"ff05::1:3", false}};
    for (const To& to : tos) {
        SCOPED_TRACE(to.address);
        d->sent.clear();
        NET_IP::IP_DROPPED = 0;
        Bytes f = Datagram6(peer, Ip6(to.address), 58, echo);
        // The checksum covers the addresses, so it has to be set after the destination is in place
        // and anew for each one.
        FixIcmp6(f);
        Inject6(f);
        if (!to.answered) {
            EXPECT_TRUE(d->sent.empty());
            // A request to a group nobody here listens to is dropped and counted; in the answered
            // cases the test looks at the reply instead.
            EXPECT_EQ(NET_IP::IP_DROPPED, 1u);
            continue;
        }
        ASSERT_EQ(d->sent.size(), 1u);
        Bytes& reply = d->sent[0];
        // The reply comes from the interface's own address even when the request went to a group,
        // because a group address cannot be a source.
        EXPECT_EQ(Src(reply), "2001:db8:1::2");
        EXPECT_EQ(Dst(reply), "2001:db8:1::9");
        EXPECT_EQ(reply[54], 129);
        EXPECT_EQ(reply[14 + 7], 64);
        // The check sums the addresses, the protocol number 58 and the whole payload with its
        // checksum, which gives 0 when all is right. Byte 18 holds the payload length.
        EXPECT_EQ(NET_IPV6::IP6_CHECKSUM(reply.data() + 54, 58, Word(reply, 18)), 0);
        // Identifier, sequence number and data return unchanged; type, code and checksum before
        // byte 58 are left out of the comparison.
        EXPECT_EQ(Bytes(reply.begin() + 58, reply.end()), Bytes(echo.begin() + 4, echo.end()));
    }
    NET_IPV6::DELHOSTGROUP_V6(joined.data());
    // A wrong checksum draws nothing but its line.
    d->sent.clear();
    // The same request without FixIcmp6, so its checksum field is still 0.
    Bytes bad = Datagram6(peer, us, 58, echo);
    Inject6(bad);
    EXPECT_TRUE(d->sent.empty());

    // Hop limit 0 for this host: time exceeded; 1 is delivered.
    Inject6(Datagram6(peer, us, 17, Udp(16), 1));
    EXPECT_EQ(delivered6().size(), 1u);
    // Hop limit 0 is refused even though the datagram has already arrived, while 1 is enough for
    // local delivery. The answer is type 3, code 0.
    Inject6(Datagram6(peer, us, 17, Udp(16), 0));
    ASSERT_EQ(d->sent.size(), 1u);
    EXPECT_EQ(d->sent[0][54], 3);
    EXPECT_EQ(d->sent[0][55], 0);

    // An error about a 1000-byte datagram quotes its first 528 bytes.
    d->sent.clear();
    // 40 + 960 bytes make the 1000-byte datagram. The error is produced by a direct call, so the
    // test allocates the packet itself and releases it afterwards.
    Bytes offending = Datagram6(peer, us, 17, Pattern(960));
    PACKET* p = NET_IP::ALLOC_PACKET(0, 1000);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->frame, offending.data(), offending.size());
    p->length = static_cast<std::uint16_t>(offending.size());
    NET_IPV6::ICMP_UNREACHABLE_V6(p, 4);
    RELEASE(p);
    ASSERT_EQ(d->sent.size(), 1u);
    const Bytes& error = d->sent[0];
    // 8 bytes of ICMPv6 header and 528 bytes of quote make 536. The quote begins with the
    // offending datagram's IPv6 header, not with its Ethernet header, hence the 14 in the
    // comparison below.
    ASSERT_EQ(error.size(), 54u + 536u);
    EXPECT_EQ(Word(error, 18), 536);
    EXPECT_EQ(error[54], 1);
    EXPECT_EQ(error[55], 4);
    EXPECT_EQ(Src(error), "2001:db8:1::2");
    EXPECT_EQ(Dst(error), "2001:db8:1::9");
    EXPECT_EQ(Bytes(error.begin() + 62, error.end()), Bytes(offending.begin() + 14, offending.begin() + 14 + 528));
    EXPECT_EQ(NET_IPV6::IP6_CHECKSUM(error.data() + 54, 58, 536), 0);
}

TEST_F(Ip6Input, ForwardingLeavesTheDatagramAsItCame) {
    auto* in = AddInterface6("2001:db8:1::2", 64);
    auto* out = AddInterface6("2001:db8:2::2", 64);
    // Both neighbours are entered: one receives the forwarded frame, the other the time exceeded
    // message that goes back to the sender.
    Neighbor(out, "2001:db8:2::9", 0x29);
    Neighbor(in, "2001:db8:1::9", 0x19);
    Addr6 peer = Ip6("2001:db8:1::9"), far = Ip6("2001:db8:2::9");
    static int filtered;
    filtered = 0;
    NET_IP::FILTER_PROC = [](std::uint16_t&, std::uint8_t*, std::int32_t, std::int32_t direction) {
        // Counts only the calls with direction 2. Letting everything pass keeps the filter from
        // changing the outcome.
        if (direction == 2) ++filtered;
        return true;
    };
    // A first fragment behind a hop-by-hop header: neither stripped nor held for reassembly.
    Bytes f = Datagram6(peer, far, 0, Ext(44, 0, FragmentHeader(17, 1, 9, Pattern(16))), 9);
    Inject6(f);
    EXPECT_TRUE(out->sent.empty()) << "the interface does not forward";
    // The filter has already been asked once although the datagram was not forwarded, so it comes
    // before the check of the interface's forwarding flag.
    EXPECT_EQ(filtered, 1);
    in->forward.store(1);
    Inject6(f);
    ASSERT_EQ(out->sent.size(), 1u);
    Bytes want = f;
    // The hop limit, 9 on arrival, is the one byte that may change. IPv6 has no header checksum
    // that would have to follow it. The Ethernet header is rewritten for the next link and is left
    // out of the comparison.
    want[14 + 7] = 8;
    EXPECT_EQ(Bytes(out->sent[0].begin() + 14, out->sent[0].end()), Bytes(want.begin() + 14, want.end()));
    EXPECT_EQ(out->sent[0][5], 0x29);
    EXPECT_TRUE(delivered6().empty());
    EXPECT_EQ(filtered, 2);
    // Hop limit 1: time exceeded back to the sender.
    Inject6(Datagram6(peer, far, 17, Udp(16), 1));
    ASSERT_EQ(in->sent.size(), 1u);
    EXPECT_EQ(in->sent[0][54], 3);
    EXPECT_EQ(Dst(in->sent[0]), "2001:db8:1::9");
}

TEST_F(Ip6Input, EverythingIsLocalUntilAnAddressIsSet) {
    // The default interface's first entry holds an address from before, but
    // its count says it has none: nothing is configured yet.
    auto* d = AddInterface6("2001:db8:1::2", 64);
    d->n_addresses_v6 = 0;
    Addr6 peer = Ip6("2001:db8:1::9"), elsewhere = Ip6("2001:db8:9::9");
    Inject6(Datagram6(peer, elsewhere, 17, Udp(16)));
    EXPECT_EQ(delivered6().size(), 1u);
    // The same entry becomes valid again through the count alone. From then on a foreign
    // destination is no longer taken for this host, and the number of deliveries stays at 1.
    d->n_addresses_v6 = 1;
    Inject6(Datagram6(peer, elsewhere, 17, Udp(16)));
    EXPECT_EQ(delivered6().size(), 1u) << "for another host now";
}

// ---- The dispatcher's IPv6 requests, on the driver loaded in-process

using Ip6Requests = DriverFixture;

// The steps build on each other: the interface from the first request is slot 1 in all that
// follow, and each later check reads back what the request before it stored.
TEST_F(Ip6Requests, AddressesRoutesIdentifierAndAutoconfiguration) {
    QUENLO_NEEDS_ROOT("the IPv6 requests are for administrators");
    // The name is passed with its length in the first byte.
    std::uint8_t name[] = {3, 'p', 'p', 'p'};
    ASSERT_EQ(Call(1016, {Addr(name), 3, 16}).result, 1);
    ASSERT_EQ(Call(1023, {1, 1}).result, 0);  // online, so that frames may leave
    Addr6 address = Ip6("2001:db8:1::2"), gateway = Ip6("2001:db8:1::1"), prefix = Ip6("2001:db8:9::");

    // The four outputs of request 1032, each passed by its own address.
    struct Got {
        std::uint8_t address[16];
        std::uint32_t length;
        std::uint8_t gateway[16];
        std::uint8_t autoconfig;
    } got{};
    auto get = [&](std::int32_t slot) {
        // Filled with 0xEE before each call, so a field the request does not write stands out and
        // cannot pass for a zero or for the value of the call before.
        std::memset(&got, 0xEE, sizeof got);
        return Call(1032, {static_cast<std::uint64_t>(slot), Addr(got.address), Addr(&got.length), Addr(got.gateway),
                           Addr(&got.autoconfig)})
            .result;
    };
    // No IPv6 address yet: ::/0, never a stale entry.
    ASSERT_EQ(get(1), 0);
    EXPECT_EQ(Text6(got.address), "::");
    EXPECT_EQ(got.length, 0u);
    // A slot without an interface gives -1.
    EXPECT_EQ(get(2), -1);

    struct SetCase {
        std::int64_t length;
        std::int32_t result;
    };
    // The two lengths outside 0..128 are refused before the valid one is stored. The negative
    // length travels as a 64-bit unsigned argument and must still be recognised.
    for (SetCase c : {SetCase{129, -1}, SetCase{-1, -1}, SetCase{64, 0}}) {
        EXPECT_EQ(Call(1033, {1, Addr(address.data()), static_cast<std::uint64_t>(c.length), Addr(gateway.data()), 0})
                      .result,
                  c.result)
            << c.length;
    }
    ASSERT_EQ(get(1), 0);
    EXPECT_EQ(Text6(got.address), "2001:db8:1::2");
    EXPECT_EQ(got.length, 64u);
    EXPECT_EQ(Text6(got.gateway), "2001:db8:1::1");
    EXPECT_EQ(got.autoconfig, 0);
    // Setting an address on a slot without an interface fails in the same way as reading one.
    EXPECT_EQ(Call(1033, {5, Addr(address.data()), 64, Addr(gateway.data()), 0}).result, -1);

    // Routes: a prefix length above 128 is refused with 0.
    EXPECT_EQ(Call(1039, {Addr(prefix.data()), Addr(gateway.data()), 129, 1}).result, 0);
    EXPECT_EQ(Call(1039, {Addr(prefix.data()), Addr(gateway.data()), 48, 1}).result, 1);
    // An unknown slot does not make the request fail: the route is still added as the second
    // entry, without an interface.
    EXPECT_EQ(Call(1039, {Addr(prefix.data()), Addr(gateway.data()), 48, 9}).result, 2) << "no interface";
    // Two routes exist, so index 3 is outside the table and gives 0, while index 1 is deleted with
    // result 1.
    EXPECT_EQ(Call(1040, {3}).result, 0);
    EXPECT_EQ(Call(1040, {1}).result, 1);
    // A null prefix pointer is reported through the error code, not through the result.
    EXPECT_EQ(Call(1039, {0, Addr(gateway.data()), 48, 1}).error, 10014);  // WSAEFAULT

    // The interface identifier, then autoconfiguration: the link-local address
    // becomes the first one; p1 to p3 are not stored.
    const std::uint8_t id[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x53, 0x02};
    EXPECT_EQ(Call(1044, {1, Addr(id)}).result, 0);
    std::uint8_t back[8] = {};
    EXPECT_EQ(Call(1045, {1, Addr(back)}).result, 0);
    EXPECT_EQ(0, std::memcmp(back, id, 8));
    // As with the addresses, an interface that does not exist gives -1.
    EXPECT_EQ(Call(1045, {4, Addr(back)}).result, -1);
    Addr6 other = Ip6("2001:db8:5::5");
    // With autoconfiguration on, the prefix length 200 and the null gateway do no harm: a length
    // that was refused above is accepted here because it is not used.
    EXPECT_EQ(Call(1033, {1, Addr(other.data()), 200, 0, 1}).result, 0);
    ASSERT_EQ(get(1), 0);
    // The link-local prefix fe80::/64 followed by the eight identifier bytes: 02 00 5E FF FE 00 53
    // 02 reads as 200:5eff:fe00:5302. The address set by hand earlier is no longer the first one.
    EXPECT_EQ(Text6(got.address), "fe80::200:5eff:fe00:5302");
    EXPECT_EQ(got.length, 64u);
    EXPECT_EQ(got.autoconfig, 1);
    // The router solicitation waits on the user-mode interface.
    std::uint8_t frame[1514];
    // Request 1010 hands over the waiting frame and returns its length. 54 bytes of Ethernet and
    // IPv6 headers plus the 8 fixed bytes of the message are the least it can have.
    std::int32_t n = Call(1010, {1, Addr(frame), sizeof frame}).result;
    ASSERT_GE(n, 54 + 8);
    // Type 133 is a router solicitation. Its source, at byte 22, must already be the new
    // link-local address.
    EXPECT_EQ(frame[54], 133);
    EXPECT_EQ(Text6(frame + 22), "fe80::200:5eff:fe00:5302");

    // Request 1046 alike; with bit 0 clear it only stores the byte.
    EXPECT_EQ(Call(1046, {1, 0x10}).result, 0);
    // 0x10 has bit 0 clear: the byte is stored as given, and autoconfiguration is not started.
    ASSERT_EQ(get(1), 0);
    EXPECT_EQ(got.autoconfig, 0x10);
    EXPECT_EQ(Call(1046, {1, 1}).result, 0);
    // A slot without an interface gives -1 here too, and the final read shows that slot 1 still
    // has its link-local address.
    EXPECT_EQ(Call(1046, {7, 1}).result, -1);
    ASSERT_EQ(get(1), 0);
    EXPECT_EQ(Text6(got.address), "fe80::200:5eff:fe00:5302");
}

}  // namespace
}  // namespace quenlo_test
