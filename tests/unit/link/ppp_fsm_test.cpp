// The automaton's transitions, scripted on the test clock: each row drives a
// fresh automaton and checks the packets it sent, its state and its events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/link/fake_owner.h"

namespace {

using linktest::Bytes;
using linktest::ClockScope;
using linktest::FakeOwner;

// Wait stands for one full restart period: the clock moves and the timer runs once.
enum Kind { Open, Up, Down, Close, Wait, Recv };
// The two markers are negative so they cannot be mistaken for a real id, which is 0 to 255.
constexpr int LAST_REQ = -1;   // the id of our last Configure-Request
constexpr int LAST_TERM = -2;  // the id of our last Terminate-Request

// Drive reads code, id and data for Recv only, so the other kinds are written with the kind alone.
struct Step {
    Kind kind;
    std::uint8_t code = 0;
    int id = 0;
    Bytes data = {};
};

// The packets and events of `before` are thrown away ahead of `steps`; a row therefore lists only
// what its own steps cause. Both `sent` and `events` are compared exactly, so anything extra fails
// the row as well.
struct Row {
    const char* name;
    std::vector<Step> before;  // brings the automaton where the row starts
    std::vector<Step> steps;   // what the row checks
    std::vector<std::uint8_t> sent;  // codes sent during steps
    std::uint8_t state;
    std::uint16_t events;  // bits set during steps
};

// Open, Up, the peer's request acked and ours acked: opened.
const std::vector<Step> kOpened = {{Open}, {Up}, {Recv, 1, 7, {}}, {Recv, 2, LAST_REQ, {}}};

// Runs the steps in order against one automaton. The clock moves in Wait alone, so packets
// received between two waits all arrive at the same instant.
void Drive(TPppFsm& fsm, FakeOwner& owner, ClockScope& clock, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Open: fsm.OPEN(); break;
            case Up: fsm.UP(); break;
            case Down: fsm.DOWN(); break;
            case Close: fsm.CLOSE(); break;
            case Wait:
                // 3000 ms is the restart period, so a running timer is due exactly now. The clock
                // has to move first, because FSM_TIMER compares against it.
                clock.Advance(3000);
                fsm.FSM_TIMER();
                break;
            case Recv: {
                // The markers are resolved when the step runs, not when the table is built: the
                // automaton picks a new id with each request, and an Ack, Nak or Terminate-Ack has
                // to name the latest one to count.
                const std::uint8_t id = static_cast<std::uint8_t>(
                    s.id == LAST_REQ ? fsm.last_request_id : s.id == LAST_TERM ? fsm.last_terminate_id : s.id);
                owner.Feed(fsm, s.code, id, s.data);
                break;
            }
        }
    }
}

TEST(PppFsm, ScenarioTable) {
    // Codes in the rows: 1 Configure-Request, 2 Ack, 3 Nak, 5 Terminate-Request, 6 Terminate-Ack,
    // 7 Code-Reject. The data of a received Code-Reject is the start of the rejected packet, so
    // {12, 4, 0, 4} rejects code 12 and {1, 4, 0, 4} rejects Configure-Request. The last row needs
    // ten waits to reach stopped: nine repeat the request, the tenth gives up.
    const Row rows[] = {
        {"crossed connection: a second Ack in ackrcvd restarts", {{Open}, {Up}, {Recv, 2, LAST_REQ}},
         {{Recv, 2, LAST_REQ}}, {1}, fsReqSent, 0},
        {"Ack with another id changes nothing", {{Open}, {Up}}, {{Recv, 2, 99}}, {}, fsReqSent, 0},
        {"peer request then our Ack: opened", {{Open}, {Up}}, {{Recv, 1, 7}, {Recv, 2, LAST_REQ}}, {2}, fsOpened,
         FSM_EV_UP},
        {"Nak in opened renegotiates", kOpened, {{Recv, 3, LAST_REQ}}, {1}, fsReqSent, FSM_EV_DOWN},
        {"close: Terminate-Ack of our request ends it at once", kOpened, {{Close}, {Recv, 6, LAST_TERM}}, {5},
         fsClosed, FSM_EV_DOWN | FSM_EV_FINISHED},
        {"close: a stray Terminate-Ack is not ours", kOpened, {{Close}, {Recv, 6, 200}}, {5}, fsClosing,
         FSM_EV_DOWN},
        {"close without an answer: two Terminate-Requests, then finished", kOpened,
         {{Close}, {Wait}, {Wait}}, {5, 5}, fsClosed, FSM_EV_DOWN | FSM_EV_FINISHED},
        {"Terminate-Request in opened: ack, stopping, finished at the timeout", kOpened, {{Recv, 5, 9}, {Wait}},
         {6}, fsStopped, FSM_EV_DOWN | FSM_EV_FINISHED},
        {"unknown code in opened: Code-Reject, still opened", kOpened, {{Recv, 12, 4, {1, 2, 3}}}, {7}, fsOpened,
         0},
        {"Code-Reject of an extension code: harmless, any id", kOpened, {{Recv, 7, 77, {12, 4, 0, 4}}}, {},
         fsOpened, 0},
        {"Code-Reject of a needed code stops the layer, any id", kOpened, {{Recv, 7, 77, {1, 4, 0, 4}}}, {5},
         fsStopping, FSM_EV_DOWN},
        {"Code-Reject in reqsent of a needed code: finished", {{Open}, {Up}}, {{Recv, 7, 50, {5, 1, 0, 4}}}, {},
         fsStopped, FSM_EV_FINISHED},
        {"close in starting: initial, no event", {{Open}}, {{Close}}, {}, fsInitial, 0},
        {"down in opened: starting", kOpened, {{Down}}, {}, fsStarting, FSM_EV_DOWN},
        {"request in stopped restarts the negotiation", {{Open}, {Up}, {Wait}, {Wait}, {Wait}, {Wait}, {Wait},
                                                          {Wait}, {Wait}, {Wait}, {Wait}, {Wait}},
         {{Recv, 1, 3}}, {1, 2}, fsAckSent, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The clock comes first so that it is destroyed last, after the automaton and its owner.
        ClockScope clock;
        FakeOwner owner;
        TPppFsm fsm(&owner, PPP_LCP);
        Drive(fsm, owner, clock, row.before);
        owner.sent.clear();
        // Testing an event also clears it, so asking for all 16 bits empties event_bits before the
        // steps under test.
        fsm.FSM_TEST_EVENT(0xFFFF);
        Drive(fsm, owner, clock, row.steps);
        EXPECT_EQ(owner.Codes(), row.sent);
        // Comparing names instead of numbers makes a failed row print readable states.
        EXPECT_EQ(FSM_STATE_NAME(fsm.state), std::string(FSM_STATE_NAME(row.state)));
        EXPECT_EQ(fsm.event_bits, row.events);
    }
}

// The first request leaves at UP with id 1, nine timeouts send ids 2 to 10, and the tenth timeout
// ends the attempt without sending.
TEST(PppFsm, RequestsRetriedTenTimesThenFinished) {
    ClockScope clock;
    FakeOwner owner;
    TPppFsm fsm(&owner, PPP_IPCP);
    fsm.OPEN();
    EXPECT_TRUE(fsm.FSM_TEST_EVENT(FSM_EV_STARTED));
    fsm.UP();
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].protocol, PPP_IPCP);
    // Code 1, id 1 and length 4: the plain automaton adds no options, so the header is the whole
    // packet.
    EXPECT_EQ(owner.sent[0].packet, (Bytes{1, 1, 0, 4}));
    // Ten sends are allowed and the first has already been counted.
    EXPECT_EQ(fsm.restart_counter, 9);
    // One millisecond short of the deadline. The first pass of the loop below then runs the timer
    // at 5999 ms, well past it, and still just one request goes out: a late timer does not make up
    // for lost time.
    clock.Advance(2999);
    fsm.FSM_TIMER();
    EXPECT_EQ(owner.sent.size(), 1u) << "not before the 3 seconds";
    for (int i = 0; i < 9; ++i) {
        clock.Advance(3000);
        fsm.FSM_TIMER();
    }
    EXPECT_EQ(owner.sent.size(), 10u);
    EXPECT_EQ(owner.sent.back().packet[1], 10);
    // The tenth request still gets its full period to be answered, so the layer is not finished
    // yet.
    EXPECT_FALSE(fsm.FSM_TEST_EVENT(FSM_EV_FINISHED));
    clock.Advance(3000);
    fsm.FSM_TIMER();
    EXPECT_EQ(owner.sent.size(), 10u);
    EXPECT_EQ(fsm.state, fsStopped);
    EXPECT_TRUE(fsm.FSM_TEST_EVENT(FSM_EV_FINISHED));
    EXPECT_FALSE(fsm.FSM_TEST_EVENT(FSM_EV_FINISHED)) << "cleared by the test";
}

TEST(PppFsm, RejectsCarryThePacketWithinThePeersMruAndProtocolRejectsNameTheirProtocol) {
    ClockScope clock;
    FakeOwner owner;
    TPppFsm fsm(&owner, PPP_LCP);
    Drive(fsm, owner, clock, kOpened);
    owner.sent.clear();
    owner.Feed(fsm, 12, 0x21, {0xAA, 0xBB});
    ASSERT_EQ(owner.sent.size(), 1u);
    // A Code-Reject's length is its own 4 bytes plus the 6 of the rejected packet, which follows
    // unchanged from its code on. The id is read back from the packet because the test does not
    // depend on its value.
    EXPECT_EQ(owner.sent[0].packet, (Bytes{7, owner.sent[0].packet[1], 0, 10, 12, 0x21, 0, 6, 0xAA, 0xBB}));

    // Untrimmed, the reject would be 4 + 4 + 300 = 308 bytes. The peer's limit of 64 leaves room
    // for the first 60 bytes of the rejected packet.
    owner.peer_mru = 64;
    owner.sent.clear();
    owner.Feed(fsm, 13, 1, Bytes(300, 0x55));
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].packet.size(), 64u);
    // The length field has to follow the trimmed size, or the peer would drop the reject as longer
    // than its frame.
    EXPECT_EQ(owner.sent[0].packet[3], 64);

    // The first two bytes of a Protocol-Reject name the protocol, here 0x8057 for IPV6CP, and the
    // rest is the start of the rejected packet. The id 99 matches nothing this side sent and does
    // not need to.
    owner.Feed(fsm, 8, 99, {0x80, 0x57, 1, 1, 0, 4});
    EXPECT_EQ(owner.rejected, (std::vector<std::uint16_t>{0x8057}));
    EXPECT_EQ(fsm.state, fsOpened) << "a Protocol-Reject stops only the protocol it names";

    // On a network control protocol, LCP's codes 8 to 11 are unknown codes.
    TPppFsm ipcp(&owner, PPP_IPCP);
    Drive(ipcp, owner, clock, kOpened);
    owner.sent.clear();
    // Code 9 is an Echo-Request to LCP, but here it draws a Code-Reject instead of an Echo-Reply.
    owner.Feed(ipcp, 9, 3, {1, 2, 3, 4});
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].packet[0], 7);
}

TEST(PppFsm, EchoReplyCarriesTheClockAndMalformedPacketsAreDropped) {
    ClockScope clock;
    FakeOwner owner;
    TPppFsm fsm(&owner, PPP_LCP);
    Drive(fsm, owner, clock, kOpened);
    owner.sent.clear();
    // Four different bytes, so a clock written in the wrong order or place would show.
    linktest::now_ms = 0x11223344;
    owner.Feed(fsm, 9, 5, {1, 2, 3, 4, 5});
    ASSERT_EQ(owner.sent.size(), 1u);
    // The reply keeps the id and the length 4 + 5 = 9. The clock takes the first four data bytes
    // and the fifth comes back as it was sent.
    Bytes want = {10, 5, 0, 9, 0, 0, 0, 0, 5};
    const std::uint32_t t = 0x11223344;
    // The clock goes out in the machine's own byte order, so the expected bytes are copied from
    // memory, not spelled out.
    std::memcpy(want.data() + 4, &t, 4);
    EXPECT_EQ(owner.sent[0].packet, want);

    owner.sent.clear();
    // Length field beyond the frame, below 4, and a frame of 3 bytes.
    for (std::uint16_t claimed : {std::uint16_t{200}, std::uint16_t{3}}) {
        // A valid Terminate-Request would be acknowledged and would end the opened state, so
        // silence and an unchanged state below prove that the packet was dropped.
        PACKET* p = owner.Packet(PPP_LCP, 5, 1, {});
        // 14 is the Ethernet header in front of the packet; the length field is the packet's third
        // and fourth byte.
        p->frame[14 + 2] = static_cast<std::uint8_t>(claimed >> 8);
        p->frame[14 + 3] = static_cast<std::uint8_t>(claimed);
        fsm.RECEIVE(p);
        // A malformed packet is consumed like a good one: the pointer is nulled, and the caller
        // must not release it again.
        EXPECT_EQ(p, nullptr);
    }
    PACKET* p = owner.Packet(PPP_LCP, 5, 1, {});
    // The length field still says 4, but the frame ends after 3 bytes, so the header itself is
    // incomplete.
    p->length = 14 + 3;
    fsm.RECEIVE(p);
    EXPECT_TRUE(owner.sent.empty());
    EXPECT_EQ(fsm.state, fsOpened);
    // Another protocol's packet is left to the caller.
    PACKET* other = owner.Packet(PPP_IPCP, 5, 1, {});
    fsm.RECEIVE(other);
    // Still set, so the packet remains the caller's to pass on or, as here, to release.
    ASSERT_NE(other, nullptr);
    RELEASE(other);
}

}  // namespace
