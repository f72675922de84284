// The dial engine's scenarios on a fake stack, line, links and clock.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// ---- Numbers and redials

TEST(PhoneList, RepeatsAndWalksTheList) {
    struct Row {
        const char* list;
        std::vector<std::string> numbers;  // attempts 1, 2, ...
    };
    // A "%n" suffix repeats its number n times before the list moves on, and the list wraps at its
    // end. With "A%3;B", attempts 1 to 3 give A, attempt 4 gives B and attempt 5 starts over with
    // A.
    const Row rows[] = {
        {"A%3;B", {"A", "A", "A", "B", "A"}},
        {"111%2;222", {"111", "111", "222", "111", "111"}},
        {"5550100", {"5550100", "5550100", "5550100"}},
        {"1; 2", {"1", " 2", "1"}},  // no trimming
        {"9%0;8%-4", {"9", "8", "9"}},  // a count of 0 or below dials once
    };
    for (const Row& r : rows)
        for (std::size_t a = 0; a < r.numbers.size(); ++a)
            EXPECT_EQ(NthPhoneNumber(ShortString(r.list), static_cast<std::int32_t>(a + 1)).str(), r.numbers[a])
                << r.list << " attempt " << a + 1;
}

// Each dial ends in busy, so the engine closes the line, moves to the next attempt and reopens it
// until five dials are used up. Intermediate failures stay silent; only the last one raises an
// error and puts the slot in its final state.
TEST_F(EngineTest, BusyFiveTimesOverARepeatingList) {
    exports.phones = "111%2;222";
    exports.max_redials = 5;
    line.on_dial = [](const ShortString&) { return csBusy; };
    TestDialer& d = Start();
    d.Dial(1);
    ASSERT_TRUE(TickUntil([&] { return d.state == dsOffline; }, 20));
    EXPECT_EQ(line.numbers, (std::vector<std::string>{"111", "111", "222", "111", "111"}));
    EXPECT_EQ(d.status2, "dial failed - BUSY");
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], (std::pair<std::string, std::string>{"too many dial attempts.", "BUSY"}));
    EXPECT_EQ(exports.slots[1].state, ifsDown) << "the last failure is final";
    EXPECT_EQ(line.opens, 5);
    EXPECT_EQ(line.closes, 5);
}

TEST_F(EngineTest, RedialLimits) {
    struct Row {
        int max_redials;
        int attempts;
    };
    // max_redials bounds the total number of dials, not the extra ones after the first: 4 gives
    // four dials. 0 still dials once, the same as 1.
    for (const Row r : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{4, 4}}) {
        line.numbers.clear();
        exports.max_redials = r.max_redials;
        line.on_dial = [](const ShortString&) { return csDisconnected; };
        TestDialer& d = Start();
        d.Dial(1);
        ASSERT_TRUE(TickUntil([&] { return !d.errors.empty(); }, 20)) << r.max_redials;
        EXPECT_EQ(static_cast<int>(line.numbers.size()), r.attempts) << "max redials " << r.max_redials;
        EXPECT_EQ(d.errors[0].second, "DISCONNECTED");
        // Done gives the interface slot back as free, which the Start of the next row needs in
        // order to claim it.
        d.Done();
    }
}

TEST_F(EngineTest, TapiFailureNamesTheReplyCode) {
    // The code is kept as a signed 32-bit value, hence the cast, but the message prints its bits
    // as eight hex digits.
    line.reply_code = static_cast<std::int32_t>(0x80000048u);
    line.on_dial = [](const ShortString&) { return csFailed; };
    TestDialer& d = Start();
    d.Dial(1);
    d.Tick();
    EXPECT_EQ(d.status2, "dial failed - line failure - TAPI error (80000048)");
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].second, "line failure - TAPI error (80000048)");
}

TEST_F(EngineTest, DialTimesOutAfterSixtySeconds) {
    TestDialer& d = Start();
    d.Dial(1);
    // The limit is inclusive: at 59990 ms the dial is still running, and 10 ms later, at exactly
    // 60000 ms, it fails.
    clock.Advance(59990);
    d.Tick();
    EXPECT_EQ(d.state, dsDialling);
    clock.Advance(10);
    d.Tick();
    EXPECT_EQ(d.status2, "dial failed - TIMED OUT");
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].second, "TIMED OUT");
}

TEST_F(EngineTest, PppNegotiationTimesOut) {
    exports.max_redials = 2;
    line.on_dial = [](const ShortString&) { return csConnected; };
    TestDialer& d = Start();
    d.Dial(1);
    d.Tick();
    ASSERT_EQ(d.state, dsNegotiating);
    EXPECT_EQ(links.ppp->starts, 1);
    // Negotiation has its own limit of 120000 ms, counted from the tick that saw the line connect.
    // 119990 ms leaves it running and the next 10 ms end it.
    clock.Advance(119990);
    d.Tick();
    EXPECT_EQ(d.state, dsNegotiating);
    clock.Advance(10);
    d.Tick();
    EXPECT_EQ(d.status2_history.back(), "PPP negotiation timed out.");
    EXPECT_EQ(d.state, dsDialling) << "a second attempt";
    EXPECT_EQ(d.attempt, 2);
    // This tick sees the second call connected and starts its negotiation, so the 120 seconds are
    // counted afresh from here. The single advance below then uses them up, and with max_redials
    // at 2 this timeout is the one reported as an error.
    d.Tick();
    clock.Advance(120000);
    d.Tick();
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], (std::pair<std::string, std::string>{"Modem connection timed out during PPP negotiation.", ""}));
    EXPECT_EQ(d.state, dsOffline);
}

TEST_F(EngineTest, PppFailureAndCameUpSteps) {
    line.on_dial = [](const ShortString&) { return csConnected; };
    TestDialer& d = Start();
    d.Dial(1);
    d.Tick();
    // Three layers reported in one mask must give three separate progress steps in a single tick,
    // the trailing 5, 7 and 8 of the expected list.
    links.ppp->came_up = CAME_UP_LCP | CAME_UP_PAP | CAME_UP_IPCP;
    d.Tick();
    EXPECT_EQ(d.progress, (std::vector<std::int32_t>{1, 2, 4, 5, 7, 8}));
    d.Tick();
    EXPECT_EQ(d.progress.size(), 6u) << "the mask is cleared when read";
    // A failed link carries its own reason text, which ends up both in the status line and as the
    // detail of the error.
    links.ppp->state = lsFailed;
    links.ppp->failure = "authentication refused";
    d.Tick();
    EXPECT_EQ(d.status2, "PPP negotiation failed - authentication refused");
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], (std::pair<std::string, std::string>{"PPP negotiation failed.", "authentication refused"}));
}

// ---- Online

TEST_F(EngineTest, OnlineTakesTheSmallerMtuAndPumpsFrames) {
    exports.mtu = 1500;
    TestDialer& d = Start();
    // The link's interface holds what the negotiation agreed. Going online copies its address and
    // gateway into the settings written to the stack.
    links.ppp->iface->ADD_ADDRESS(Ip("198.51.100.2"), 0xFFFFFFFFu, Ip("198.51.100.1"));
    links.ppp->online_mtu = 576;  // the peer's MRU
    DialToOnline();
    ASSERT_EQ(exports.settings_written.size(), 1u);
    EXPECT_EQ(exports.settings_written[0].mtu, 576);
    EXPECT_EQ(exports.settings_written[0].address, Ip("198.51.100.2"));
    EXPECT_EQ(exports.settings_written[0].gateway, Ip("198.51.100.1"));
    // The smaller value, min(1500, 576) = 576, has to reach the link's interface as well as the
    // stack, or the two sides would disagree on the largest frame.
    EXPECT_EQ(links.ppp->iface->mtu.load(), 576);
    EXPECT_EQ(exports.slots[1].state, ifsOnline);
    EXPECT_EQ(d.progress.back(), 10);

    // A frame the stack queued reaches the link, one the link received the stack.
    std::vector<std::uint8_t> frame(60, 0);
    // Bytes 12 and 13 are the EtherType, 08 00 for IPv4, and 0x45 at offset 14 opens an IPv4
    // header of version 4 with five 32-bit words.
    frame[12] = 0x08;
    frame[14] = 0x45;
    {
        // The session is online, so the pump thread is already reading the outbound list while the
        // test adds to it.
        std::lock_guard<std::mutex> lock(exports.frames_mutex);
        exports.outbound.push_back(frame);
    }
    // No Tick is needed here: frames move on the pump thread, so the test only waits for the
    // counter.
    ASSERT_TRUE(WaitFor([&] { return exports.frames_taken == 1; }));
    // Looped back as if the peer had answered: the link's received frame.
    PACKET* p = nullptr;
    // GET returns null until the pump has queued the frame, so this polls for about five seconds
    // at most before the assertion fails.
    for (int i = 0; i < 5000 && !p; ++i) {
        p = links.ppp->iface->pool.queue.GET();  // under the packet lock, as the link takes it
        if (!p) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->length, 60);
    links.ppp->iface->output.PUT(p);
    ASSERT_TRUE(WaitFor([&] { return exports.frames_put == 1; }));
    d.Hangup(true);
    // The id is back to 0 by the time Hangup returns, so the pump does not outlive the session.
    EXPECT_EQ(d.pump_thread_id.load(), 0u);
}

TEST_F(EngineTest, IdleTimeoutAgainstABusySession) {
    exports.timeout_minutes = 1;
    TestDialer& d = Start();
    DialToOnline();
    exports.endless_traffic = true;
    // Six steps of 30 s make 180 s, three times the one-minute limit, so the session survives only
    // if traffic keeps restarting the idle period.
    for (int i = 0; i < 6; ++i) {  // three minutes of traffic
        clock.Advance(30000);
        const int seen = exports.frames_taken;
        // One frame may have been under way when the clock moved. Waiting for a second makes sure
        // that at least one was handled at the new time before Tick compares the idle period with
        // the limit.
        ASSERT_TRUE(WaitFor([&] { return exports.frames_taken >= seen + 2; }));
        d.Tick();
        ASSERT_EQ(d.state, dsOnline) << "after " << (i + 1) * 30 << " s";
    }
    exports.endless_traffic = false;
    // Two passes begun since: the last one that saw traffic has finished.
    const int polls = links.ppp->iface->polls;
    ASSERT_TRUE(WaitFor([&] { return links.ppp->iface->polls >= polls + 2; }));
    // With no traffic left, 60000 ms reaches the one-minute limit exactly. The session ends
    // without an error box, and the slot goes to ifsOffline instead of the final ifsDown.
    clock.Advance(60000);
    d.Tick();
    EXPECT_EQ(d.status2_history.back(), "session timeout - disconnected");
    EXPECT_EQ(d.state, dsOffline);
    EXPECT_EQ(exports.slots[1].state, ifsOffline) << "not final";
    EXPECT_TRUE(d.errors.empty());
}

TEST_F(EngineTest, BootpRunsBesideThePumpWhenTheProfileAsks) {
    struct Row {
        int do_bootp;
        int runs;
    };
    // 0x100 is non-zero as an integer but its low byte is 0, so it must count as off.
    for (const Row r : {Row{0x100, 0}, Row{1, 1}}) {  // only the low byte counts
        exports.profile_i["do-bootp"] = r.do_bootp;
        exports.bootp_runs = 0;
        TestDialer& d = Start();
        DialToOnline();
        d.Hangup(true);
        d.Done();
        engine.reset();  // the BOOTP thread has ended with the engine
        EXPECT_EQ(exports.bootp_runs, r.runs) << r.do_bootp;
    }
}

TEST_F(EngineTest, ConnectionLostRedialsWithAutoRedial) {
    exports.auto_redial = 1;
    TestDialer& d = Start();
    DialToOnline();
    // Set before the drop, so that the automatic redial stays in dsDialling where the checks below
    // can see it.
    line.on_dial = [](const ShortString&) { return csDialling; };
    line.call_state = csDisconnected;
    d.Tick();
    // The redial can add later status lines, so the whole history is searched, not only the last
    // entry.
    EXPECT_NE(std::find(d.status2_history.begin(), d.status2_history.end(), "connection lost."),
              d.status2_history.end());
    EXPECT_EQ(d.state, dsDialling);
    EXPECT_EQ(line.numbers.size(), 2u);
}

TEST_F(EngineTest, Ipv6UpStartsAutoconfiguration) {
    TestDialer& d = Start();
    DialToOnline();
    links.ppp->ipv6_up = true;
    // Two ticks but a single entry in eui_set: autoconfiguration starts once per session, not on
    // each tick that finds IPv6 up.
    d.Tick();
    d.Tick();
    EXPECT_EQ(exports.eui_set, (std::vector<int>{1}));
    EXPECT_NE(exports.trace.find("Do autoconfig\r\n"), std::string::npos);
}

// ---- The interface state, unload and dial on demand

TEST_F(EngineTest, LastApplicationGoneUnloadsTheDialer) {
    exports.interface_settings["unload-timeout"] = 10;
    TestDialer& d = Start();
    // The slot state works as a mailbox. ifsUnload written from outside is a request; the engine
    // answers with ifsOffline and arms a deadline 10 s ahead, and writes ifsUnload itself only
    // when that passes, at 9990 + 10 ms.
    exports.slots[1].state = ifsUnload;
    d.Tick();
    EXPECT_EQ(exports.slots[1].state, ifsOffline);
    clock.Advance(9990);
    d.Tick();
    EXPECT_EQ(d.state, dsOffline);
    clock.Advance(10);
    d.Tick();
    EXPECT_EQ(d.state, dsUnloading);
    EXPECT_EQ(exports.slots[1].state, ifsUnload);
}

TEST_F(EngineTest, LastApplicationGoneWhileOnlineClosesADialerStartedForIt) {
    // With this dial option the dialer was started for the application, so the deadline both
    // closes the connection and unloads the dialer.
    exports.dial_option = doLoginLogoutOnLoad;
    exports.interface_settings["unload-timeout"] = 30;
    TestDialer& d = Start(1);
    DialToOnline();
    exports.slots[1].state = ifsUnload;
    d.Tick();
    EXPECT_EQ(exports.slots[1].state, ifsOnline) << "still online until the deadline";
    clock.Advance(29990);
    d.Tick();
    EXPECT_EQ(d.state, dsOnline);
    clock.Advance(10);
    d.Tick();
    EXPECT_EQ(d.status2_history.back(), "connection closed.");
    EXPECT_EQ(d.state, dsUnloading) << "the window closes";
    EXPECT_EQ(exports.slots[1].state, ifsDown);
    // The entry before the last must be ifsUnload: the slot passes through it before it ends in
    // ifsDown.
    EXPECT_EQ(exports.StatesOf(1).end()[-2], ifsUnload);
}

TEST_F(EngineTest, DialOnDemandForANamedInterface) {
    exports.slots[3] = {};
    exports.highest = 3;
    // This option arms the slot as ifsOnDemand at Start. Ticks alone then do nothing; a dial
    // begins only once the slot state is changed to ifsDialling.
    exports.dial_option = doLoginOnActivity;
    TestDialer& d = Start(3);
    EXPECT_EQ(d.interface_number, 3);
    EXPECT_EQ(exports.slots[3].state, ifsOnDemand);
    d.Tick();
    EXPECT_EQ(d.state, dsOffline);
    exports.slots[3].state = ifsDialling;  // the stack queued a frame
    d.Tick();
    EXPECT_EQ(d.state, dsDialling);
    EXPECT_EQ(line.numbers.size(), 1u);
}

// Counterpart of DialOnDemandForANamedInterface that leaves dial_option as the fixture has it: the
// slot is armed in the same way, yet the same ifsDialling request starts no dial.
TEST_F(EngineTest, DialOptionZeroArmsButDoesNotDial) {
    TestDialer& d = Start();
    EXPECT_EQ(exports.slots[1].state, ifsOnDemand);
    exports.slots[1].state = ifsDialling;
    d.Tick();
    EXPECT_EQ(d.state, dsOffline);
}

// ---- Mended faults

TEST_F(EngineTest, SlotWalkSkipsEmptySlots) {
    exports.slots.clear();
    exports.slots[1] = {1, "eth0", 1};  // not a dialer
    exports.slots[3] = {2, "00000000 busy", 5};  // a dialer in use
    exports.slots[5] = {2, "00000002 Modem", 0};
    // The highest slot number bounds the walk, not the number of entries, so the gaps at 2 and 4
    // must not stop it before slot 5.
    exports.highest = 5;
    std::int32_t count = 0;
    engine = std::make_unique<TestDialer>(exports, line, links, clock);
    ASSERT_TRUE(engine->Init(0, count));
    EXPECT_EQ(engine->interface_number, 5);
    // Slots 3 and 5 are both dialers and both count, although 3 is in use and only 5 can be
    // claimed. The device id comes from the hex digits that open the info text, so "00000002
    // Modem" gives 2.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(engine->tapi_device_id, 2);
}

// When Init finds no usable interface, the later calls on that engine, including a second Done,
// must leave the slots, the links and the line untouched.
TEST_F(EngineTest, NoInterfaceWritesNoStateBuildsNoLinksAndDialsNothing) {
    struct Row {
        const char* name;
        std::function<void(FakeExports&)> set;
        std::int32_t n;
    };
    // The last number is the interface asked for: 0 takes a free one, other values name a slot.
    // FFFFFFFF read as a signed 32-bit number is -1, which is refused as a device id.
    const Row rows[] = {
        {"none free", [](FakeExports& e) { e.slots[1].state = ifsOffline; }, 0},
        {"named slot in use", [](FakeExports& e) { e.slots[1].state = ifsOnline; }, 1},
        {"named slot missing", [](FakeExports&) {}, 4},
        {"negative device id", [](FakeExports& e) { e.slots[1].info = "FFFFFFFF Modem"; }, 0},
    };
    for (const Row& r : rows) {
        // A row changes slots and counters, so they are rebuilt here to keep its effects out of
        // the next one.
        exports.slots.clear();
        exports.slots[1] = {};
        exports.states_written.clear();
        links.counts = {};
        line.opens = 0;
        r.set(exports);
        const int before = exports.slots[1].state;
        TestDialer& d = Start(r.n, false);
        d.Dial(1);
        d.Tick();
        d.Done();
        d.Done();
        EXPECT_TRUE(exports.states_written.empty()) << r.name;
        EXPECT_EQ(exports.slots[1].state, before) << r.name;
        EXPECT_EQ(links.counts.ppp_made - links.counts.ppp_freed, 0) << r.name;
        EXPECT_EQ(line.opens, 0) << r.name;
    }
}

TEST_F(EngineTest, LinksBuiltOnceAreDestroyedOnce) {
    TestDialer& d = Start();
    d.Done();
    d.Done();  // a second Done finds nothing to release
    EXPECT_EQ(links.counts.ppp_made, 1);
    EXPECT_EQ(links.counts.ppp_freed, 1);
    EXPECT_EQ(links.counts.slip_freed, 1);
    // Each Init builds two links, PPP and SLIP, so detaches and dones count two per build and
    // reach four dones after the second Init further down.
    EXPECT_EQ(links.counts.detaches, 2);
    EXPECT_EQ(links.counts.dones, 2);
    // The closing 0 is the free state. A second Done that wrote it again would add another entry
    // to this list.
    EXPECT_EQ(exports.StatesOf(1), (std::vector<int>{5, 6, 2, 0})) << "freed once";

    // A profile change: Done, then Init on the same engine, then Done.
    std::int32_t count = 0;
    ASSERT_TRUE(d.Init(0, count));
    d.Done();
    EXPECT_EQ(links.counts.ppp_made, 2);
    EXPECT_EQ(links.counts.ppp_freed, 2);
    EXPECT_EQ(links.counts.dones, 4);
}

TEST_F(EngineTest, FailedScriptStopsTheTick) {
    exports.interface_settings["loginoption"] = 2;
    TestDialer& d = Start();
    // The callback runs inside Tick, so this Hangup arrives while the engine is busy. It is only
    // noted there and carried out when Tick unwinds, which is why hangups is 0 here and 1 after
    // the tick.
    d.during_login = [&] {
        // The window's script ended with an error: it reports and hangs up.
        d.Hangup(true);
        EXPECT_EQ(line.hangups, 0) << "nothing is hung up under the running script";
    };
    line.on_dial = [](const ShortString&) { return csConnected; };
    d.Dial(1);
    d.Tick();
    EXPECT_EQ(d.script_logins, 1);
    EXPECT_EQ(links.ppp->starts, 0) << "no PPP after a failed script";
    EXPECT_EQ(d.state, dsOffline);
    EXPECT_EQ(line.hangups, 1);
    EXPECT_EQ(exports.slots[1].state, ifsDown);
}

TEST_F(EngineTest, LineLostDuringLoginGoesNoFurther) {
    exports.interface_settings["loginoption"] = 1;
    TestDialer& d = Start();
    // The call drops while the manual login is still open. After the login returns, the line has
    // to be looked at again before PPP starts; the next tick then reports the loss.
    d.during_login = [&] { line.call_state = csDisconnected; };
    line.on_dial = [](const ShortString&) { return csConnected; };
    d.Dial(1);
    d.Tick();
    EXPECT_EQ(d.manual_logins, 1);
    EXPECT_EQ(links.ppp->starts, 0);
    d.Tick();
    EXPECT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].second, "DISCONNECTED");
}

// Disconnect and Redial are carried out by the engine itself. The other requests go to the window,
// and the fake window only records them, so the engine is left in dsDialling.
TEST_F(EngineTest, RequestsWhileBusyWaitForTheOutermostCall) {
    struct Row {
        const char* name;
        DialRequest request;
        std::uint8_t state_after;
        bool carried_by_window;
    };
    const Row rows[] = {
        {"Disconnect", DialRequest::Disconnect, dsOffline, false},
        {"Redial", DialRequest::Redial, dsDialling, false},
        // The window closes or changes the profile (Done) when asked.
        {"Close", DialRequest::Close, dsDialling, true},
        {"profile change", DialRequest::ProfileChange, dsDialling, true},
        {"quit", DialRequest::Quit, dsDialling, true},
    };
    for (const Row& r : rows) {
        exports.interface_settings["loginoption"] = 2;
        line.numbers.clear();
        line.hangups = 0;
        TestDialer& d = Start();
        bool interrupted_in_script = false;
        d.during_login = [&] {
            d.Request(r.request);
            interrupted_in_script = d.Interrupted();  // the script stops as on ESC
            EXPECT_EQ(line.hangups, 0) << r.name;
            EXPECT_TRUE(d.carried_out.empty()) << r.name;
        };
        line.on_dial = [](const ShortString&) { return csConnected; };
        d.Dial(1);
        // The first call has already connected and will lead into the login. A redial made after
        // it has to stay in dsDialling for the state check.
        line.on_dial = [](const ShortString&) { return csDialling; };
        d.Tick();
        // The callback captures this pass's locals by reference, so it is removed before they go
        // out of scope.
        d.during_login = nullptr;
        EXPECT_TRUE(interrupted_in_script) << r.name;
        // The request must be gone once carried out, otherwise the next script would be
        // interrupted as soon as it began.
        EXPECT_FALSE(d.Interrupted()) << r.name;
        EXPECT_EQ(links.ppp->starts, 0) << r.name;
        EXPECT_EQ(d.state, r.state_after) << r.name;
        if (r.carried_by_window) {
            ASSERT_EQ(d.carried_out, std::vector<DialRequest>{r.request}) << r.name;
            // False means that the engine had already left its own call, so the window may call
            // Done without pulling the links from under it.
            EXPECT_FALSE(d.carried_out_while_busy[0]) << r.name;
        }
        d.Done();
    }
}

TEST_F(EngineTest, CloseDuringThePasswordPromptEndsItAsCancel) {
    exports.save_password = 0;
    TestDialer& d = Start();
    // Close arrives while Dial is still waiting in the prompt. The prompt is ended as cancelled,
    // Dial unwinds without a number dialled, and only then is Close handed to the window.
    d.during_prompt = [&] { d.Request(DialRequest::Close); };
    d.Dial(1);
    EXPECT_EQ(d.password_prompts, 1);
    EXPECT_TRUE(d.ended_prompt);
    EXPECT_TRUE(line.numbers.empty()) << "a cancelled prompt dials nothing";
    EXPECT_EQ(d.carried_out, std::vector<DialRequest>{DialRequest::Close});
    EXPECT_FALSE(d.carried_out_while_busy[0]);
}

TEST_F(EngineTest, CancelledPromptRestoresTheStateBeforeTheDial) {
    exports.save_password = 0;
    struct Row {
        std::uint8_t dial_option;
        int state_after;
    };
    // A cancelled dial must put back the earlier slot state: a dialer armed for demand goes back
    // to ifsOnDemand so that later traffic can still trigger it, while the other goes to
    // ifsOffline.
    for (const Row r : {Row{doLoginOnLoad, ifsOffline}, Row{doLoginOnActivity, ifsOnDemand}}) {
        exports.dial_option = r.dial_option;
        line.opens = line.closes = 0;
        TestDialer& d = Start();
        d.confirm_password = false;
        d.Dial(1);
        EXPECT_EQ(exports.slots[1].state, r.state_after);
        EXPECT_EQ(d.progress.back(), 0);
        EXPECT_EQ(d.state, dsOffline);
        // The line is opened before the password is asked for, so cancelling has to close it
        // again.
        EXPECT_EQ(line.opens, 1);
        EXPECT_EQ(line.closes, 1);
        EXPECT_TRUE(line.numbers.empty());
        d.Done();
    }
}

TEST_F(EngineTest, ConfirmedPromptDialsWithTheTypedCredentials) {
    exports.save_password = 0;
    TestDialer& d = Start();
    // With no saved password Dial asks first, and the typed user and password must be in the PPP
    // link by the time it returns.
    d.Dial(1);
    EXPECT_EQ(links.ppp->user, "bob");
    EXPECT_EQ(links.ppp->password, "typed-pw");
    EXPECT_EQ(line.numbers.size(), 1u);
}

TEST_F(EngineTest, RedialDuringErrorBoxRunsAfterIt) {
    line.on_dial = [](const ShortString&) { return csBusy; };
    TestDialer& d = Start();
    d.Dial(1);
    line.on_dial = [](const ShortString&) { return csDialling; };
    // The error box is shown from within Tick, so a Redial made there is held back until the box
    // has returned: one number while it is up, two afterwards.
    d.during_error = [&] {
        d.Redial();
        EXPECT_EQ(line.numbers.size(), 1u) << "not while the box is up";
    };
    d.Tick();
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(line.numbers.size(), 2u);
    EXPECT_EQ(d.state, dsDialling);
}

TEST_F(EngineTest, SlipAddressFromScriptOrConfiguration) {
    exports.interface_settings["slip_ppp"] = 1;
    exports.interface_settings["loginoption"] = 2;
    TestDialer& d = Start();
    std::uint32_t script_ip = Ip("198.51.100.7");
    // script_ip is captured by reference, so the third session can change the address without a
    // new callback.
    d.during_login = [&] { d.SetLinkAddress(script_ip); };
    DialToOnline();
    ASSERT_EQ(exports.settings_written.size(), 1u);
    EXPECT_EQ(exports.settings_written[0].address, Ip("198.51.100.7"));
    EXPECT_EQ(exports.settings_written[0].mtu, 1500) << "SLIP keeps the stack's MTU";
    d.Hangup(false);

    exports.interface_settings["loginoption"] = 0;  // no script: not the last session's address
    DialToOnline();
    EXPECT_EQ(exports.settings_written.back().address, Ip("192.0.2.5"));
    EXPECT_EQ(exports.settings_written.back().netmask, Ip("255.255.255.0"));
    EXPECT_EQ(exports.settings_written.back().gateway, Ip("192.0.2.1"));
    d.Hangup(false);

    exports.interface_settings["loginoption"] = 2;
    // An address of 0 counts as none given and falls back to the configured 192.0.2.5.
    script_ip = 0;  // the script left "$ip" empty
    DialToOnline();
    EXPECT_EQ(exports.settings_written.back().address, Ip("192.0.2.5"));
    EXPECT_EQ(links.slip->cslip, false);
}

TEST_F(EngineTest, HangupStopsThePumpBeforeTheLineCloses) {
    // Twenty rounds give a race between the pump and the closing line a chance to show, and even
    // and odd rounds cover both arguments of Hangup.
    for (int round = 0; round < 20; ++round) {
        TestDialer& d = Start();
        DialToOnline();
        // More than two polls prove that the pump is really running, otherwise the checks after
        // Hangup would pass for nothing.
        ASSERT_TRUE(WaitFor([&] { return links.ppp->iface->polls > 2; }));
        d.Hangup(round % 2 == 0);
        EXPECT_EQ(links.ppp->iface->polls_after_close, 0) << "round " << round;
        const int polls = links.ppp->iface->polls;
        // A pump that was still alive would raise the poll count during this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(links.ppp->iface->polls, polls + 0) << "the pump has ended";
        d.Done();
    }
}

TEST_F(EngineTest, DoneWhileOnlineJoinsThePump) {
    TestDialer& d = Start();
    DialToOnline();
    ASSERT_NE(d.pump_thread_id.load(), 0u);
    // Done without a Hangup has to end the pump itself before it frees the PPP link that the pump
    // polls.
    d.Done();
    EXPECT_EQ(d.pump_thread_id.load(), 0u);
    EXPECT_EQ(links.counts.ppp_freed, 1);
    EXPECT_EQ(exports.StatesOf(1).back(), ifsFree);
}

TEST_F(EngineTest, TimeoutsAreClamped) {
    struct Row {
        const char* name;
        int unload_timeout;
        std::uint32_t wait_ms;
        std::uint8_t state_after;
    };
    // The timeout is in seconds. 3000000 s is 3,000,000,000 ms, beyond the 2,147,483,647 of a
    // signed 32-bit value, so unclamped it could look already past. One day, 86400000 ms, must
    // still be too early.
    const Row rows[] = {
        {"negative: at once", -5, 0, dsUnloading},
        {"huge: not after a day", 3000000, 86400000, dsOffline},
        {"beyond 2^31 s", 0x7FFFFFFF, 86400000, dsOffline},
    };
    for (const Row& r : rows) {
        exports.slots[1].state = 0;
        exports.interface_settings["unload-timeout"] = r.unload_timeout;
        TestDialer& d = Start();
        exports.slots[1].state = ifsUnload;
        d.Tick();
        clock.Advance(r.wait_ms);
        // Set back so that the next tick only checks the deadline and does not find a new unload
        // request.
        exports.slots[1].state = ifsOffline;
        d.Tick();
        EXPECT_EQ(d.state, r.state_after) << r.name;
    }
}

TEST_F(EngineTest, HugeSessionTimeoutDoesNotEndTheSession) {
    // 60 * 40000000 is 2,400,000,000 s, above the signed 32-bit maximum, and must not wrap to a
    // negative limit that ends the session at once.
    exports.timeout_minutes = 40000000;  // 60 * minutes overflows 32 bits
    TestDialer& d = Start();
    DialToOnline();
    clock.Advance(3600000);
    d.Tick();
    EXPECT_EQ(d.state, dsOnline);
}

TEST_F(EngineTest, UnloadDeadlineOfZeroIsArmed) {
    exports.interface_settings["unload-timeout"] = 0;
    TestDialer& d = Start();
    clock.msecs = 0;  // now + 0 s computes to 0
    exports.slots[1].state = ifsUnload;
    d.Tick();
    // 0 is a valid deadline, so a separate flag has to say whether one is set.
    ASSERT_TRUE(d.unload_armed);
    EXPECT_EQ(d.unload_deadline, 0u);
    clock.Advance(10);
    d.Tick();
    EXPECT_EQ(d.state, dsUnloading);
}

TEST_F(EngineTest, OnlineTimeIsMonotonic) {
    TestDialer& d = Start();
    DialToOnline();
    // Online time follows only the monotonic clock: 90000 ms gives 90 s and 30000 more give 120,
    // whatever the wall clock and the millisecond tick do.
    clock.wall = clock.wall - 86400;  // the wall clock is set back a day
    clock.mono += 90000;
    d.Tick();
    EXPECT_EQ(d.online_seconds, 90);
    clock.msecs = 0xFFFFFFF0u;  // the millisecond tick wraps meanwhile
    clock.mono += 30000;
    d.Tick();
    EXPECT_EQ(d.online_seconds, 120);
}

TEST_F(EngineTest, ModemConfigurationStoredOnceThenApplied) {
    TestDialer& d = Start();
    line.current_config = {7, 7, 7};
    d.Dial(1);
    EXPECT_EQ(exports.modem_blob, (std::vector<std::uint8_t>{7, 7, 7})) << "a miss stores the modem's own";
    EXPECT_EQ(line.config_set, (std::vector<std::uint8_t>{7, 7, 7}));
    d.Hangup(false);
    // A stored configuration wins from now on, although the modem itself still reports 7, 7, 7.
    exports.modem_blob = {9, 8};
    d.Dial(1);
    EXPECT_EQ(line.config_set, (std::vector<std::uint8_t>{9, 8}));
}

TEST_F(EngineTest, PasswordsNeverReachTheTraceOrTheLog) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char dir[] = "/tmp/dialer-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/dialer.log";
    exports.global_i["logging"] = 1;
    exports.global_s["dialerlogfilename"] = log;
    // Forces the prompt, so the typed password passes through the engine as well as the stored
    // one.
    exports.save_password = 0;
    TestDialer& d = Start();
    tracedev::AssignTraceDevice(exports);
    DialToOnline();
    d.Hangup(true);
    d.Done();
    EXPECT_EQ(exports.trace.find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(exports.trace.find("typed-pw"), std::string::npos);
    std::FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    // Proves that the log was written, so that finding no password in it means something.
    EXPECT_NE(text.find(" start"), std::string::npos);
    // Both passwords end in "pw", so this one search covers them.
    EXPECT_EQ(text.find("pw"), std::string::npos);
    std::remove(log.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace enginetest
