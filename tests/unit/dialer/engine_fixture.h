// The dial engine on a fake stack, a fake modem line, fake links and an
// injected clock. The fake stack keeps slots, settings and every interface
// state written; the line connects, fails or stays busy as a test says; the
// clock moves only when a test (or the engine's sleep) moves it.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialer/app/dialstuff.h"
#include "dialer/app/script32.h"
#include "dialer/app/tracedev.h"
#include "dialer/link/ppp_link.h"
#include "driver/net/net_pkt.h"

namespace enginetest {

// Builds everything a test of the dial engine needs: fakes for its stack, clock, line and links, a
// dialer that records its hooks, and a fixture that ties them together. A test sets fields on the
// fakes, calls Start(), then drives the engine with Dial and Tick and reads back what the fakes
// recorded. A dial asks the line's callback for the call state, and the PPP fake stays in
// negotiation until a test sets its state. A pump thread may call into the fakes meanwhile, so
// fields it shares are atomic or guarded by frames_mutex.
inline std::uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// ---- The stack and the settings store.
class FakeExports : public DialerExports {
public:
    struct Slot {
        int kind = 2;
        std::string info = "00000001 Modem";
        int state = 0;
    };
    // Keyed by interface number. A number without an entry gives -1 from the info and state calls,
    // which lets a test leave gaps below `highest`.
    std::map<int, Slot> slots;
    int highest = 0;

    // Dialer settings of the current profile.
    std::string user = "alice", password = "s3cr3t-pw", phones = "5550100";
    std::uint8_t save_password = 1, auto_redial = 0, dial_option = doNoAutoLogin;
    int max_redials = 1, timeout_minutes = 0;
    // An absent key reads as 0. DialToOnline looks up "slip_ppp" with operator[], which also
    // stores that 0.
    std::map<std::string, int> interface_settings;  // "loginoption", "slip_ppp", ...
    std::map<std::string, int> global_i;
    std::map<std::string, std::string> global_s;
    std::map<std::string, int> profile_i;
    std::string profile = "Home";
    std::vector<std::uint8_t> modem_blob;  // empty: none stored
    std::uint32_t address = Ip("192.0.2.5"), netmask = Ip("255.255.255.0"), gateway = Ip("192.0.2.1");
    int mtu = 1500;

    // What the engine did.
    std::vector<std::pair<int, int>> states_written;
    // One call of SetInterfaceSettings, in the order the values were passed, with the addresses in
    // network byte order as Ip() makes them.
    struct Settings {
        std::uint32_t address, netmask, gateway;
        int mtu;
    };
    std::vector<Settings> settings_written;
    std::vector<int> eui_set;
    std::atomic<int> bootp_runs{0};

    // Frames: the stack hands out `outbound` ones; what the pump puts is kept.
    std::mutex frames_mutex;
    std::deque<std::vector<std::uint8_t>> outbound;
    std::vector<std::vector<std::uint8_t>> inbound;  // what the pump put
    std::atomic<bool> endless_traffic{false};  // a busy session: a frame on every poll
    std::atomic<int> frames_taken{0};
    std::atomic<int> frames_put{0};
    std::string trace;  // what reached the stack's trace

    int NumInterfaces() override { return highest; }
    // Cuts the info text to `max` characters; a shorter text is taken whole. For an unknown slot
    // it returns -1 and leaves both outputs untouched.
    int GetInterfaceInfo(int i, int* kind, ShortString* name, int max) override {
        auto it = slots.find(i);
        if (it == slots.end()) return -1;
        *kind = it->second.kind;
        name->assign(std::string_view(it->second.info).substr(0, static_cast<std::size_t>(max)));
        return 0;
    }
    int GetInterfaceState(int i) override {
        auto it = slots.find(i);
        return it == slots.end() ? -1 : it->second.state;
    }
    // The request is recorded before the slot is looked up, so states_written also shows writes to
    // slots that do not exist.
    int SetInterfaceState(int i, int state) override {
        states_written.emplace_back(i, state);
        auto it = slots.find(i);
        if (it == slots.end()) return -1;
        it->second.state = state;
        return 0;
    }
    // Hands out the current fields whatever the interface number and buffer sizes. The password is
    // filled in even when save_password is 0, so acting on that flag is left to the engine.
    int GetDialerSettings(int, ShortString* u, int, ShortString* p, int, ShortString* ph, int, std::uint8_t* save,
                          std::uint8_t* redial, int* max, std::uint8_t* option, int* timeout) override {
        *u = ShortString(user);
        *p = ShortString(password);
        *ph = ShortString(phones);
        *save = save_password;
        *redial = auto_redial;
        *max = max_redials;
        *option = dial_option;
        *timeout = timeout_minutes;
        return 0;
    }
    int get_interfacesetting_i(int, const ShortString& key) override {
        auto it = interface_settings.find(key.str());
        return it == interface_settings.end() ? 0 : it->second;
    }
    int get_globalsetting_i(const ShortString& key) override {
        auto it = global_i.find(key.str());
        return it == global_i.end() ? 0 : it->second;
    }
    // A missing key gives an empty text and still returns 0, so a caller can tell it from a stored
    // name only by the emptiness.
    int get_globalsetting_s(ShortString* buffer, const ShortString& key) override {
        auto it = global_s.find(key.str());
        *buffer = ShortString(it == global_s.end() ? std::string() : it->second);
        return 0;
    }
    // Writes to the same map the getter reads, so a stored value is seen by the next engine
    // started in the test.
    int set_globalsetting_i(const ShortString& key, int value) override {
        global_i[key.str()] = value;
        return 0;
    }
    int set_globalsetting_s(const ShortString& key, const ShortString& value) override {
        global_s[key.str()] = value.str();
        return 0;
    }
    int get_profilesetting_i(const ShortString& key) override {
        auto it = profile_i.find(key.str());
        return it == profile_i.end() ? 0 : it->second;
    }
    int get_profilename(ShortString* name, int, int) override {
        *name = ShortString(profile);
        return 0;
    }
    // Fails when nothing is stored or when the blob exceeds the capacity passed in *size: 3 bytes
    // do not fit a capacity of 2, and then data and *size stay as they were. On success *size
    // becomes the real length.
    bool GetModemProperties(int, void* data, int* size) override {
        if (modem_blob.empty() || static_cast<int>(modem_blob.size()) > *size) return false;
        std::memcpy(data, modem_blob.data(), modem_blob.size());
        *size = static_cast<int>(modem_blob.size());
        return true;
    }
    // Replaces the stored blob with a copy, which GetModemProperties returns from then on.
    int SetModemProperties(int, const void* data, int size) override {
        const auto* b = static_cast<const std::uint8_t*>(data);
        modem_blob.assign(b, b + size);
        return 0;
    }
    int GetInterfaceSettings(int, std::uint32_t* a, std::uint32_t* m, std::uint32_t* g, int* t) override {
        *a = address;
        *m = netmask;
        *g = gateway;
        *t = mtu;
        return 0;
    }
    // Records without applying: GetInterfaceSettings goes on returning the address, netmask,
    // gateway and mtu set by the test.
    int SetInterfaceSettings(int, std::uint32_t a, std::uint32_t m, std::uint32_t g, int t) override {
        settings_written.push_back({a, m, g, t});
        return 0;
    }
    int SetEUI(int i, const std::uint8_t*) override {
        eui_set.push_back(i);
        return 0;
    }
    int IPv6Autoconfig(int, int) override { return 0; }
    int GetTraceSettings(std::uint32_t* word) override {
        *word = 0;
        return 0;
    }
    int GetInterfacePacket(int, void* buffer, int size) override {
        std::lock_guard<std::mutex> lock(frames_mutex);
        std::vector<std::uint8_t> frame;
        // Takes precedence over the queue. A new 60-byte frame is made on each call, so the source
        // never runs dry and frames waiting in outbound stay there.
        if (endless_traffic) {
            frame.assign(60, 0);
            frame[12] = 0x08;
            frame[14] = 0x45;
        } else if (!outbound.empty()) {
            frame = std::move(outbound.front());
            outbound.pop_front();
        } else {
            return 0;
        }
        // A frame longer than the buffer is cut, and its tail is lost because the frame has
        // already left the queue: 1500 bytes queued and 600 asked for give 600 and nothing later.
        const int n = std::min<int>(size, static_cast<int>(frame.size()));
        std::memcpy(buffer, frame.data(), static_cast<std::size_t>(n));
        ++frames_taken;
        return n;
    }
    int PutInterfacePacket(int, const void* frame, int length) override {
        {
            std::lock_guard<std::mutex> lock(frames_mutex);
            const auto* b = static_cast<const std::uint8_t*>(frame);
            inbound.emplace_back(b, b + length);
        }
        // Counted after the frame is stored, so a test that waits for this number finds the frame
        // already in inbound.
        ++frames_put;
        return 0;
    }
    int do_bootp() override {
        ++bootp_runs;
        return 0;
    }
    // Shares the frames lock, since trace text may arrive from the engine's thread or the pump's.
    // `count` gives the length, so no terminating zero is needed.
    int puttracedata(const char* text, int count) override {
        std::lock_guard<std::mutex> lock(frames_mutex);
        trace.append(text, static_cast<std::size_t>(count));
        return 0;
    }

    // The states written to slot i, in order.
    std::vector<int> StatesOf(int i) const {
        std::vector<int> r;
        for (auto& [slot, s] : states_written)
            if (slot == i) r.push_back(s);
        return r;
    }
};

// ---- The injected clock: MSECS starts just below the 32-bit wrap.
class FakeClock : public DialClock {
public:
    // 30001 ms after the start this reads 0. Waits that cross that point work only if the engine
    // compares by unsigned difference and not by which value is larger.
    std::atomic<std::uint32_t> msecs{0xFFFFFFFFu - 30000};
    std::atomic<std::uint64_t> mono{5000000};
    // Advance() does not move this one, so time stamps stay put unless a test sets it.
    std::atomic<std::time_t> wall{1797700000};  // a December evening of 2026

    std::uint32_t MSECS() override { return msecs; }
    std::uint64_t MONOTONIC_MS() override { return mono; }
    std::time_t WALL_NOW() override { return wall; }
    // The fake clocks jump by the full time while only about 200 microseconds really pass, so long
    // waits in the engine end quickly.
    void SLEEP(std::uint32_t ms) override {
        Advance(ms);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // lets the pump thread run
    }
    // Moves both tick counters by the same amount. The two additions are separate, so another
    // thread may briefly see one moved and the other not.
    void Advance(std::uint32_t ms) {
        msecs += ms;
        mono += ms;
    }
};

// ---- The modem line.
class NullScriptLine : public script32::ScriptLine {
public:
    // No character ever arrives, and the argument is left as it was. Together with PutChar, which
    // accepts everything, this lets script code run on a silent line.
    bool GetChar(std::uint8_t&) override { return false; }
    bool PutChar(std::uint8_t) override { return true; }
    void Flush() override {}
    void SetCtsFlow(bool) override {}
    void EscapeFunction(Function) override {}
    void SetBreak(bool) override {}
    std::int32_t CommHandle() const override { return -1; }
};

// A line without a modem. LINE_DIAL asks on_dial for a call state and keeps it, and CALL_STATE
// returns it until an open, a hang-up or the test itself changes it. The counters and lists record
// what the engine asked for.
class FakeLine : public DialLine {
public:
    // The call state a dial leads to (the first tick sees it), by attempt.
    std::function<CallState(const ShortString& number)> on_dial = [](const ShortString&) { return csDialling; };
    std::atomic<CallState> call_state{csIdle};
    std::int32_t reply_code = 0;
    std::vector<std::string> numbers;
    int opens = 0, closes = 0, hangups = 0;
    std::vector<std::uint32_t> devices_opened;
    std::vector<std::uint8_t> current_config = {1, 2, 3};
    std::vector<std::uint8_t> config_set;
    std::atomic<bool> open{false};

    bool COMM_GET_CHAR(std::uint8_t&) override { return false; }
    // Accepts the whole write and drops the bytes. With COMM_FREE fixed at 4096 the output never
    // looks full.
    std::int32_t COMM_WRITE(const std::uint8_t*, std::int32_t length) override { return length; }
    std::int32_t COMM_FREE() override { return 4096; }
    CallState CALL_STATE() override { return call_state; }

    // Also resets the call state, so a result left from an earlier call does not show up on a
    // newly opened line.
    void LINE_OPEN(std::uint32_t device_id) override {
        ++opens;
        devices_opened.push_back(device_id);
        open = true;
        call_state = csIdle;
    }
    // Leaves call_state alone. What matters is the `open` flag, against which the link interfaces
    // check their polls.
    void LINE_CLOSE() override {
        ++closes;
        open = false;
    }
    ShortString LINE_GET_NAME() override { return ShortString("Fake Modem"); }
    std::int32_t LINE_GET_DEVCONFIG(std::vector<std::uint8_t>& config) override {
        config = current_config;
        return 0;
    }
    // Kept apart from current_config, so a test can tell what the engine set from what the device
    // reported; reading the configuration again still gives the old bytes.
    void LINE_SET_DEVCONFIG(std::span<const std::uint8_t> config) override {
        config_set.assign(config.begin(), config.end());
    }
    void LINE_DIAL(const ShortString& number) override {
        // Stored before on_dial runs, so the callback can use numbers.size() as the attempt
        // number: it is 1 on the first dial and 2 on the second.
        numbers.push_back(number.str());
        call_state = on_dial(number);
    }
    void LINE_HANGUP() override {
        ++hangups;
        call_state = csIdle;
    }
    std::int32_t REPLY_CODE() override { return reply_code; }
    // Ignores the time asked for and pauses about 300 microseconds of real time. That keeps a
    // reading loop from spinning and leaves the fake clock where it is.
    void WAIT_READ(std::uint32_t) override { std::this_thread::sleep_for(std::chrono::microseconds(300)); }
    script32::ScriptLine& SCRIPT_LINE() override { return script_line; }

    NullScriptLine script_line;
};

// ---- The links: interface objects of the dialer's packet module whose
// polls record whether the line was still open.
class FakeLinkIface : public Driver {
public:
    FakeLinkIface(const char* link_name, FakeLine& line) : Driver(2, ShortString(link_name), 8, 1500), line_(line) {}
    void BEGINPOLL() override {
        ++polls;
        // A poll with the line closed means the link was still being pumped after LINE_CLOSE. A
        // test expecting an orderly shutdown wants this count at 0.
        if (!line_.open) ++polls_after_close;
    }
    void DETACH() override { ++detaches; }
    // Counted first, then passed on, so the base class still does its own clean-up.
    void DONE() override {
        ++dones;
        Driver::DONE();
    }
    std::atomic<int> polls{0};
    std::atomic<int> polls_after_close{0};
    int detaches = 0, dones = 0;

private:
    FakeLine& line_;
};

// Totals that outlive the sessions. The detach and done numbers are added when a session is
// destroyed, so they do not yet include a session that is still alive.
struct LinkCounts {
    int ppp_made = 0, slip_made = 0, ppp_freed = 0, slip_freed = 0;
    int detaches = 0, dones = 0;
};

class FakePpp : public PppSession {
public:
    FakePpp(FakeLine& line, LinkCounts& counts) : iface(new FakeLinkIface("PPP", line)), counts_(counts) {}
    // The interface's counts must be taken over before it is deleted, because they live inside it
    // and tests want them after the engine has freed the session.
    ~FakePpp() override {
        counts_.detaches += iface->detaches;
        counts_.dones += iface->dones;
        ++counts_.ppp_freed;
        delete iface;
    }
    Driver& IFACE() override { return *iface; }
    void SET_AUTH(const ShortString& u, const ShortString& p) override {
        user = u.str();
        password = p.str();
    }
    // Goes as far as negotiating. Nothing here brings the link up by itself: the test plays the
    // far end by setting `state`.
    void START() override {
        ++starts;
        state = lsNegotiating;
    }
    void STOP() override {
        ++stops;
        state = lsIdle;
    }
    std::uint8_t LINK_STATE() override { return state; }
    ShortString STATUS_TEXT() override { return ShortString("negotiating PPP"); }
    ShortString TAKE_FAILURE_TEXT() override {
        // Copied before the clear, so a failure text is handed out once and the next call gives an
        // empty one.
        ShortString t(failure);
        failure.clear();
        return t;
    }
    // Reading takes the value away: with came_up at 3 the first call returns 3 and the next one 0.
    // TAKE_IPV6_UP works the same way.
    std::uint16_t TAKE_CAME_UP() override { return std::exchange(came_up, 0); }
    std::uint16_t ONLINE_MTU() override { return online_mtu; }
    bool TAKE_IPV6_UP() override { return std::exchange(ipv6_up, false); }

    // Owned by this session and deleted with it. Tests reach the driver's counters through it.
    FakeLinkIface* iface;
    std::atomic<std::uint8_t> state{lsIdle};
    std::string user, password, failure;
    std::uint16_t came_up = 0;
    std::uint16_t online_mtu = 1500;
    bool ipv6_up = false;
    int starts = 0, stops = 0;

private:
    LinkCounts& counts_;
};

// Has no negotiation and no state of its own, which is why DialToOnline expects a SLIP session to
// be online after the first tick.
class FakeSlip : public SlipSession {
public:
    FakeSlip(FakeLine& line, LinkCounts& counts) : iface(new FakeLinkIface("SLIP", line)), counts_(counts) {}
    ~FakeSlip() override {
        counts_.detaches += iface->detaches;
        counts_.dones += iface->dones;
        ++counts_.slip_freed;
        delete iface;
    }
    Driver& IFACE() override { return *iface; }
    void SET_CSLIP(bool on) override { cslip = on; }
    FakeLinkIface* iface;
    bool cslip = false;

private:
    LinkCounts& counts_;
};

// Makes the sessions the engine asks for and remembers the latest of each kind. The engine owns
// them, and the pointers here are not reset when it frees them, so after that a test should read
// `counts` instead.
class FakeLinks : public DialLinks {
public:
    explicit FakeLinks(FakeLine& line) : line_(line) {}
    PppSession* NEW_PPP(SerialLine&) override {
        ++counts.ppp_made;
        ppp = new FakePpp(line_, counts);
        return ppp;
    }
    SlipSession* NEW_SLIP(SerialLine&) override {
        ++counts.slip_made;
        slip = new FakeSlip(line_, counts);
        return slip;
    }
    void SET_IPV6_ENABLED(bool on) override { ipv6 = on; }

    LinkCounts counts;
    FakePpp* ppp = nullptr;  // the latest; owned by the engine
    FakeSlip* slip = nullptr;
    bool ipv6 = false;

private:
    FakeLine& line_;
};

// ---- The engine with recording hooks.
class TestDialer : public Tdialer {
public:
    using Tdialer::Tdialer;

    void ShowLine1(ShortString t) override { line1 = t.str(); }
    void ShowLine2(ShortString t) override { line2 = t.str(); }
    void ShowStatus1(ShortString t) override { status1 = t.str(); }
    void ShowStatus2(ShortString t) override {
        status2 = t.str();
        // status2 holds the latest text alone; the history keeps the ones that appear briefly
        // between two ticks.
        status2_history.push_back(status2);
    }
    void ShowError(ShortString m, ShortString d) override {
        errors.emplace_back(m.str(), d.str());
        // Runs after the error is recorded, so the callback sees it in `errors` and can act on the
        // dialer from inside the hook, as a user might while a message is shown.
        if (during_error) during_error();
    }
    void StateChanged() override { states.push_back(state); }
    void ShowProgress(std::int32_t step) override { progress.push_back(step); }
    bool AskPassword(ShortString& u, ShortString& p) override {
        ++password_prompts;
        // Cleared first, since an earlier EndInteraction may have left it set and this prompt
        // would then count as cancelled.
        ended_prompt = false;
        // The callback may do something that makes the engine call EndInteraction. The prompt then
        // returns false even if confirm_password is set, and leaves the name and password as they
        // were.
        if (during_prompt) during_prompt();
        if (ended_prompt || !confirm_password) return false;  // Cancel
        u = ShortString(typed_user);
        p = ShortString(typed_password);
        return true;
    }
    void ManualLogin() override {
        ++manual_logins;
        if (during_login) during_login();
    }
    void ScriptLogin() override {
        ++script_logins;
        if (during_login) during_login();
    }
    void EndInteraction() override { ended_prompt = true; }
    void CarryOut(DialRequest r) override {
        carried_out.push_back(r);
        // Filled in step with carried_out: entry n tells whether the dialer was still busy when
        // request n was handed over.
        carried_out_while_busy.push_back(Busy());
    }

    std::string line1, line2, status1, status2;
    std::vector<std::string> status2_history;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::uint8_t> states;
    std::vector<std::int32_t> progress;
    std::function<void()> during_prompt, during_login, during_error;
    bool confirm_password = true;
    bool ended_prompt = false;
    std::string typed_user = "bob", typed_password = "typed-pw";
    int password_prompts = 0, manual_logins = 0, script_logins = 0;
    std::vector<DialRequest> carried_out;
    std::vector<bool> carried_out_while_busy;
};

// Owns the fakes and one engine at a time. Start() must run before any helper that uses `engine`,
// since SetUp prepares the packets, slot 1 and the trace but leaves the pointer empty.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NET_PKT::INIT_PACKETS());
        exports.slots[1] = {};
        exports.highest = 1;
        tracedev::AssignTraceDevice(exports);
    }
    void TearDown() override {
        // Undoes the set-up in reverse order: first the engine, then the trace output, and the
        // packets last, after the objects that may use them.
        engine.reset();
        tracedev::Output().Close();
        NET_PKT::DONE_PACKETS();
    }

    // `expect` is the result Init should give, so a failing start can be tested too; a mismatch is
    // reported and the test goes on. On a second call the new engine is built before the old one
    // is destroyed.
    TestDialer& Start(std::int32_t n = 0, bool expect = true) {
        engine = std::make_unique<TestDialer>(exports, line, links, clock);
        std::int32_t count = 0;
        EXPECT_EQ(engine->Init(n, count), expect);
        return *engine;
    }
    // Ticks (10 ms of clock each) until the predicate holds; at most n ticks.
    template <class P>
    bool TickUntil(P done, int n = 20000) {
        // The predicate is tested before each tick, so a condition that already holds costs no
        // time. The default of 20000 ticks is 200 seconds on the fake clock, enough to pass the
        // wrap of msecs.
        for (int i = 0; i < n; ++i) {
            if (done()) return true;
            clock.Advance(10);
            engine->Tick();
        }
        return done();
    }
    // Waits (real time, bounded) for a state the pump thread brings about.
    template <class P>
    static bool WaitFor(P done) {
        // Up to 5000 sleeps of 1 ms, so about five seconds or somewhat more. Neither the fake
        // clock nor the engine moves here.
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    // Dials attempt 1 and brings PPP up on the first ticks.
    void DialToOnline() {
        // Stays in place after the helper returns, so later dials in the same test also connect
        // unless the test sets another callback.
        line.on_dial = [](const ShortString&) { return csConnected; };
        engine->Dial(1);
        // A failed ASSERT leaves this helper but not the test that called it; the test goes on
        // with the dialer in whatever state it reached.
        ASSERT_EQ(engine->state, dsDialling);
        engine->Tick();  // connected: login, PPP starts
        ASSERT_EQ(engine->state, exports.interface_settings["slip_ppp"] ? dsOnline : dsNegotiating);
        if (engine->state == dsNegotiating) {
            // Acts as the far end agreeing. The engine learns of it at the next tick, not at once.
            links.ppp->state = lsUp;
            engine->Tick();
        }
        ASSERT_EQ(engine->state, dsOnline);
    }

    // Order matters: `links` is built from `line`, and the engine holds references to the members
    // above it, so it stands last and is destroyed first.
    FakeExports exports;
    FakeClock clock;
    FakeLine line;
    FakeLinks links{line};
    std::unique_ptr<TestDialer> engine;
};

}  // namespace enginetest
