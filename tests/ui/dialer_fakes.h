// The dial engine's surroundings for the window tests: a stack with one
// dialer slot whose settings live in a real settings store under a
// temporary configuration folder, a modem line that connects on request,
// links that come up at once, and message boxes and file choosers that
// answer in place of the user.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/app/dialstuff.h"
#include "dialer/app/msgbox.h"
#include "dialer/app/script32.h"
#include "dialer/link/ppp_link.h"
#include "winsock/extensions.h"

namespace dialer_ui_test {

// Waits for a state, dispatching the window's messages; bounded in time.
inline bool WaitFor(const std::function<bool()>& done, int limit_ms = 5000) {
    // done() is asked before the clock, so a state that already holds returns true without
    // dispatching a single event. The limit is checked only between turns: a handler that runs a
    // nested loop can hold the wait well past limit_ms.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms) return false;
        // With nothing pending processEvents returns at once, so the sleep below keeps the loop
        // from spinning on the processor.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A configuration folder of the test's own for the settings store.
class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/dialer_ui_XXXXXX";
        // mkdtemp replaces the six X's inside the array and returns a pointer to that same array,
        // which is why the pattern is a writable local copy.
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "/tmp";
        // The variable belongs to the whole process, so two TempHome objects alive together would
        // share the later folder, and the first to go would unset it for both. Build this before
        // anything that opens the settings store.
        setenv("QUENLO_HOME", path.c_str(), 1);
    }
    ~TempHome() {
        unsetenv("QUENLO_HOME");
        // With an error code remove_all reports a failure instead of throwing it, and a throw out
        // of a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// The stack side: ifaces and their states are the fake's, settings go to the
// client library's store.
class FakeStack : public DialerExports {
public:
    // One interface as the engine sees it. Kind 2 is a dialer interface; a modem test sets kind 1
    // and expects nothing to happen. In the tests state 0 is let go, 1 online, 2 down but still
    // held, and 6 armed for dial on demand.
    struct Slot {
        int kind = 2;
        std::string info = "0 Test modem";
        int state = 0;
    };
    std::vector<Slot> ifaces{Slot{}};
    // The fake keeps no dialer settings itself, so what a test writes through wsock32 is what the
    // engine reads through this object.
    DialerExports& store = WinsockExports();
    // Taken around the slot states and state_writes. It is not recursive and State() locks it, so
    // code that already holds it must read ifaces directly.
    std::mutex mu;
    std::vector<std::pair<int, int>> state_writes;  // (slot, state)
    std::uint32_t address = 0, netmask = 0, gateway = 0;
    int mtu = 1500;
    int settings_writes = 0;

    int State(int i) {
        std::lock_guard<std::mutex> g(mu);
        // Interface numbers start at 1 and the vector at 0: with one slot State(1) reads
        // ifaces[0], while State(0) and State(2) give -1.
        return i >= 1 && i <= static_cast<int>(ifaces.size()) ? ifaces[i - 1].state : -1;
    }

    int NumInterfaces() override { return static_cast<int>(ifaces.size()); }
    int GetInterfaceInfo(int i, int* kind, ShortString* name, int max) override {
        std::lock_guard<std::mutex> g(mu);
        if (i < 1 || i > static_cast<int>(ifaces.size())) return -1;
        *kind = ifaces[i - 1].kind;
        // Cuts the text to max characters: "0 Test modem" with max 5 becomes "0 Tes".
        name->assign(ifaces[i - 1].info.substr(0, static_cast<std::size_t>(max)));
        return 0;
    }
    int GetInterfaceState(int i) override { return State(i); }
    int SetInterfaceState(int i, int state) override {
        std::lock_guard<std::mutex> g(mu);
        // Recorded before the range check, so a refused write shows up in state_writes as well.
        state_writes.emplace_back(i, state);
        if (i < 1 || i > static_cast<int>(ifaces.size())) return -1;
        ifaces[i - 1].state = state;
        return 0;
    }
    // The settings calls go to the client library's store.
    int GetDialerSettings(int i, ShortString* user, int user_max, ShortString* password, int password_max,
                          ShortString* phones, int phones_max, std::uint8_t* save_password, std::uint8_t* auto_redial,
                          int* max_redials, std::uint8_t* dial_option, int* timeout_minutes) override {
        return store.GetDialerSettings(i, user, user_max, password, password_max, phones, phones_max, save_password,
                                       auto_redial, max_redials, dial_option, timeout_minutes);
    }
    int get_interfacesetting_i(int i, const ShortString& key) override { return store.get_interfacesetting_i(i, key); }
    int get_globalsetting_i(const ShortString& key) override { return store.get_globalsetting_i(key); }
    int get_globalsetting_s(ShortString* b, const ShortString& key) override { return store.get_globalsetting_s(b, key); }
    int set_globalsetting_i(const ShortString& key, int v) override { return store.set_globalsetting_i(key, v); }
    int set_globalsetting_s(const ShortString& key, const ShortString& v) override {
        return store.set_globalsetting_s(key, v);
    }
    int get_profilesetting_i(const ShortString& key) override { return store.get_profilesetting_i(key); }
    int get_profilename(ShortString* name, int index, int kind) override {
        return store.get_profilename(name, index, kind);
    }
    bool GetModemProperties(int i, void* data, int* size) override { return store.GetModemProperties(i, data, size); }
    int SetModemProperties(int i, const void* data, int size) override { return store.SetModemProperties(i, data, size); }
    // The interface number is ignored: one address, mask, gateway and MTU serve all the slots.
    int GetInterfaceSettings(int, std::uint32_t* a, std::uint32_t* m, std::uint32_t* g, int* u) override {
        *a = address;
        *m = netmask;
        *g = gateway;
        *u = mtu;
        return 0;
    }
    int SetInterfaceSettings(int, std::uint32_t a, std::uint32_t m, std::uint32_t g, int u) override {
        address = a;
        netmask = m;
        gateway = g;
        mtu = u;
        // Counting the writes tells a write of unchanged values from no write at all, which the
        // values alone can't show.
        ++settings_writes;
        return 0;
    }
    int SetEUI(int, const std::uint8_t*) override { return 0; }
    int IPv6Autoconfig(int, int) override { return 0; }
    int GetTraceSettings(std::uint32_t* word) override {
        *word = 0;
        return 0;
    }
    int GetInterfacePacket(int, void*, int) override { return 0; }
    int PutInterfacePacket(int, const void*, int) override { return 0; }
    int do_bootp() override { return -1; }
    int puttracedata(const char*, int count) override { return count; }
};

// The modem line: dialling connects when the test says so; bytes the peer
// sends are queued by the test, bytes written are kept.
class FakeLine : public DialLine, public script32::ScriptLine {
public:
    // Atomic, so a test can set it directly, as with csBusy for a failed dial; mu covers only
    // input and sent.
    std::atomic<CallState> call{csIdle};
    std::atomic<bool> connect_at_once{false};
    std::mutex mu;
    std::deque<std::uint8_t> input;
    std::string sent;
    int opens = 0, closes = 0, dials = 0, hangups = 0;

    void PeerSends(const std::string& bytes) {
        std::lock_guard<std::mutex> g(mu);
        for (char c : bytes) input.push_back(static_cast<std::uint8_t>(c));
    }
    std::string Sent() {
        std::lock_guard<std::mutex> g(mu);
        return sent;
    }

    // SerialLine
    bool COMM_GET_CHAR(std::uint8_t& byte) override {
        std::lock_guard<std::mutex> g(mu);
        if (input.empty()) return false;
        byte = input.front();
        input.pop_front();
        return true;
    }
    std::int32_t COMM_WRITE(const std::uint8_t* data, std::int32_t length) override {
        std::lock_guard<std::mutex> g(mu);
        // PutChar comes through here too, so sent holds the bytes of the engine and of a script or
        // the terminal in the order written.
        sent.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        return length;
    }
    std::int32_t COMM_FREE() override { return 4096; }
    CallState CALL_STATE() override { return call.load(); }

    // DialLine
    void LINE_OPEN(std::uint32_t) override { ++opens; }
    void LINE_CLOSE() override {
        ++closes;
        // A close also drops the call but isn't counted in hangups, so the tests' hang-up counts
        // stand for LINE_HANGUP alone.
        call = csIdle;
    }
    ShortString LINE_GET_NAME() override { return "Test modem line"; }
    std::int32_t LINE_GET_DEVCONFIG(std::vector<std::uint8_t>& config) override {
        config.assign({'b', 'a', 'u', 'd'});
        return 0;
    }
    void LINE_SET_DEVCONFIG(std::span<const std::uint8_t>) override {}
    void LINE_DIAL(const ShortString&) override {
        ++dials;
        // Without connect_at_once the call stays at csDialling until the test sets another state
        // or the line is hung up or closed.
        call = connect_at_once ? csConnected : csDialling;
    }
    void LINE_HANGUP() override {
        ++hangups;
        call = csIdle;
    }
    std::int32_t REPLY_CODE() override { return 0; }
    void WAIT_READ(std::uint32_t ms) override {
        // Sleeps for at most 5 ms: a request for 1000 waits 5 and one for 2 waits 2. Bytes queued
        // meanwhile don't wake it; the next read finds them.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(ms, 5)));
    }
    script32::ScriptLine& SCRIPT_LINE() override { return *this; }

    // ScriptLine
    bool GetChar(std::uint8_t& byte) override { return COMM_GET_CHAR(byte); }
    bool PutChar(std::uint8_t byte) override { return COMM_WRITE(&byte, 1) == 1; }
    void Flush() override {}
    void SetCtsFlow(bool) override {}
    void EscapeFunction(Function) override {}
    void SetBreak(bool) override {}
    std::int32_t CommHandle() const override { return -1; }
};

// What the links did; the sessions belong to the engine, which deletes them.
struct LinkCounts {
    std::atomic<int> ppp_made{0}, slip_made{0}, ppp_starts{0}, ppp_stops{0};
};

class FakePpp : public PppSession {
public:
    // The counts are kept by reference, so the FakeLinks that made a session must outlive it.
    explicit FakePpp(LinkCounts& counts) : counts_(counts) {}
    Driver iface{2, "ppp", 4, 1500};
    std::atomic<std::uint8_t> state{lsIdle};
    Driver& IFACE() override { return iface; }
    void SET_AUTH(const ShortString&, const ShortString&) override {}
    void START() override {
        // Made and started are counted apart, since a session can be made and then dropped before
        // START, as when the terminal is disconnected. The link is up on return, with no
        // negotiation.
        ++counts_.ppp_starts;
        state = lsUp;
    }
    void STOP() override {
        ++counts_.ppp_stops;
        state = lsIdle;
    }
    std::uint8_t LINK_STATE() override { return state.load(); }
    ShortString STATUS_TEXT() override { return "PPP test status"; }
    ShortString TAKE_FAILURE_TEXT() override { return ""; }
    std::uint16_t TAKE_CAME_UP() override { return 0; }
    std::uint16_t ONLINE_MTU() override { return 1500; }
    bool TAKE_IPV6_UP() override { return false; }

private:
    LinkCounts& counts_;
};

class FakeSlip : public SlipSession {
public:
    Driver iface{2, "slip", 4, 1006};
    Driver& IFACE() override { return iface; }
    void SET_CSLIP(bool) override {}
};

class FakeLinks : public DialLinks {
public:
    LinkCounts counts;
    PppSession* NEW_PPP(SerialLine&) override {
        ++counts.ppp_made;
        return new FakePpp(counts);
    }
    SlipSession* NEW_SLIP(SerialLine&) override {
        ++counts.slip_made;
        return new FakeSlip;
    }
    void SET_IPV6_ENABLED(bool) override {}
};

// Records every message box; answers with `answer`.
class Boxes {
public:
    explicit Boxes(msgbox::Answer answer = msgbox::kAnswerOk) {
        // The hook holds `this`, so the object must stay where it was built. The destructor
        // installs an empty hook and not the earlier one, so two Boxes must not overlap: whichever
        // goes first takes the answers from the other.
        msgbox::SetHook([this, answer](const msgbox::Box& b) {
            seen.push_back(b);
            if (during) during(b);
            return answer;
        });
    }
    ~Boxes() { msgbox::SetHook({}); }
    bool Saw(const std::string& text) const {
        for (const auto& b : seen)
            if (b.text == text) return true;
        return false;
    }
    std::vector<msgbox::Box> seen;
    std::function<void(const msgbox::Box&)> during;
};

}  // namespace dialer_ui_test
