/*
 * Drives a modem session as a state machine that Tick advances: offline, dialling, negotiating for
 * PPP, online, and unloading at the end. Init comes first: it claims an interface and builds both
 * links. DoDial then picks one as active_link_, Connected runs the login, and GoOnline hands the
 * addresses to the stack and starts the pump thread. Failures pass through RedialStep or
 * DropSession, which hang up and may dial again. Hooks can pump messages in the middle of this, so
 * commands check busy_ and leave a request in pending_ when the engine is occupied. Done hangs up,
 * frees the links and gives the interface back.
 */
#include "dialer/app/dialstuff.h"

#include <algorithm>

#include "client/common/hex.h"
#include "client/common/msclock.h"
#include "client/common/strstuff.h"
#include "dialer/app/tracedev.h"
#include "dialer/link/link_trace.h"
#include "dialer/link/ppp_link.h"

using namespace std::string_view_literals;

namespace {

constexpr int kDialerKind = 2;
constexpr int kMaxText = 255;
// The smallest MTU that IPv4 allows on a link; GoOnline takes a smaller configured value as not
// set.
constexpr std::uint16_t kMinMtu = 68;

// Only the low 8 bits of a setting count as its flag: 0x101 is on, 0x100 is off.
bool LowByte(int value) { return (value & 0xFF) != 0; }

ShortString TapiError(std::int32_t code) {
    // The cast passes a negative code on as its bit pattern, so -1 goes to HEX8 as 0xFFFFFFFF.
    return ShortString("line failure - TAPI error (") + hex::HEX8(static_cast<std::uint32_t>(code)) + ")"sv;
}

}  // namespace

// Holds the busy counter for one engine call. When the outermost call ends,
// a request recorded meanwhile is carried out.
class Tdialer::BusyHold {
public:
    explicit BusyHold(Tdialer& d) : d_(d) { ++d_.busy_; }
    ~BusyHold() {
        if (--d_.busy_ != 0 || d_.pending_ == DialRequest::None) return;
        const DialRequest r = d_.pending_;
        // Cleared before the request runs, because RunRequest opens holds of its own and the end
        // of those would find the same request and run it again.
        d_.pending_ = DialRequest::None;
        d_.RunRequest(r);  // the engine may be gone after this (a closed window)
    }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

private:
    Tdialer& d_;
};

Tdialer::Tdialer(DialerExports& exports, DialLine& line, DialLinks& links, DialClock& clock)
    : exports_(exports), line_(line), links_(links), clock_(clock) {}

Tdialer::~Tdialer() {
    // The threads end before the links are freed: the pump works on the engine, and the BOOTP
    // thread holds a pointer to the exports.
    pump_stop_ = true;
    JoinPump();
    if (bootp_.joinable()) bootp_.join();
    Release();
}

// ---- Time

std::uint32_t Tdialer::FutureSecs(std::int64_t seconds) { return clock_.MSECS() + msclock::SECS_TO_MS(seconds); }

// The signed difference keeps the test right when the tick wraps. With when at 0xFFFFFFF0 and now
// at 0x10 the difference is 32, so the time has passed; with the two swapped it is -32, so it has
// not. This holds only for deadlines less than 2^31 ms away, a limit FutureSecs keeps.
bool Tdialer::Elapsed(std::uint32_t when) { return static_cast<std::int32_t>(clock_.MSECS() - when) >= 0; }

void Tdialer::RefreshOnlineSeconds() {
    const std::uint64_t ms = clock_.MONOTONIC_MS() - connect_time_ms_;
    // Rounds to the nearest second, so 1499 ms gives 1 and 1500 ms gives 2, and stops at the
    // largest signed 32-bit value instead of turning negative.
    online_seconds = static_cast<std::int32_t>(std::min<std::uint64_t>((ms + 500) / 1000, 0x7FFFFFFF));
}

// The flag is needed because every tick value is a valid deadline, so none can stand for "not
// armed".
bool Tdialer::UnloadDue() { return unload_armed && Elapsed(unload_deadline); }

void Tdialer::ArmUnload() {
    unload_deadline = FutureSecs(unload_timeout);
    unload_armed = true;
}

std::uint8_t Tdialer::OfflineInterfaceState() const {
    return dial_option == doLoginOnActivity ? ifsOnDemand : ifsOffline;
}

// ---- Set-up and release

void Tdialer::ClaimSearch(std::int32_t& count) {
    // Slots may be empty anywhere below the highest one in use.
    const int highest = exports_.NumInterfaces();
    // The search ends at the first free dialer interface, so count covers only those seen up to
    // there. With a busy dialer at 1, another kind at 2 and a free dialer at 3, count is 2 and
    // interface 3 is claimed. With none free, interface_number stays at the 0 that Init gave it.
    for (int i = 1; i <= highest; ++i) {
        int kind = 0;
        ShortString info;
        if (exports_.GetInterfaceInfo(i, &kind, &info, kMaxText) < 0 || kind != kDialerKind) continue;
        ++count;
        if (exports_.GetInterfaceState(i) == ifsFree) {
            interface_number = i;
            return;
        }
    }
}

void Tdialer::ReadDialerSettings() {
    // Both start at 0, so a call that fills in nothing leaves no redials and no session timeout.
    // The locals also stand in for session_timeout, which is atomic and cannot be passed as an int
    // pointer.
    int redials = 0, timeout = 0;
    exports_.GetDialerSettings(interface_number, &user_name, kMaxText, &password, kMaxText, &phone_list, kMaxText,
                               &save_password, &auto_redial, &redials, &dial_option, &timeout);
    max_redials = redials;
    session_timeout = timeout;
}

bool Tdialer::Init(std::int32_t n, std::int32_t& count) {
    // A repeated Init first frees the links of the one before.
    Release();
    interface_number = n;
    slip = 0;
    tapi_device_id = -1;
    count = 0;
    pending_ = DialRequest::None;
    unload_armed = false;
    if (n == 0) {
        launched_for_interface = 0;
        ClaimSearch(count);
    } else {
        launched_for_interface = 1;
        int kind = 0;
        ShortString info;
        // A given interface must exist, be of the dialer kind and be free; otherwise the number
        // falls back to 0 and Init returns false. count stays 0 on this path, since nothing is
        // searched.
        if (n < 0 || exports_.GetInterfaceInfo(n, &kind, &info, kMaxText) < 0 || kind != kDialerKind ||
            exports_.GetInterfaceState(n) != ifsFree)
            interface_number = 0;
    }

    bool ok = false;
    if (interface_number > 0) {
        int kind = 0;
        exports_.GetInterfaceInfo(interface_number, &kind, &line_name, kMaxText);
        interface_kind = kind;
        // The interface's name is the device id in hex. A value with the top bit set turns
        // negative in the cast and is refused below.
        tapi_device_id = static_cast<std::int32_t>(hex::STR_TO_HEX(line_name));
        if (tapi_device_id >= 0) {
            // Both links are built now, although a session uses one, because the choice between
            // PPP and SLIP is read from the settings only at dial time.
            ppp_ = links_.NEW_PPP(line_);
            slip_link_ = links_.NEW_SLIP(line_);
            ok = ppp_ && slip_link_ && ppp_->IFACE().ATTACH() && slip_link_->IFACE().ATTACH();
            if (!ok) Release();
        }
        // An interface this dialer cannot drive stays free for another.
        if (!ok) interface_number = 0;
    }

    pump_thread_id = 0;
    SetState(dsOffline);
    connect_time_ms_ = clock_.MONOTONIC_MS();
    online_seconds = 0;
    if (interface_number > 0) {
        exports_.SetInterfaceState(interface_number, ifsOffline);
        ReadDialerSettings();
        if (dial_option == doNoAutoLogin || dial_option == doLoginOnActivity)
            exports_.SetInterfaceState(interface_number, ifsOnDemand);
        unload_timeout = exports_.get_interfacesetting_i(interface_number, "unload-timeout");
    }
    logging = static_cast<std::uint8_t>(exports_.get_globalsetting_i("logging") & 0xFF);
    exports_.get_globalsetting_s(&log_file_name, "dialerlogfilename");
    if (log_file_name.empty()) log_file_name = ShortString("dialer.log");
    busy_ = 0;
    return ok;
}

void Tdialer::Release() {
    // Each link is detached, cleaned up and freed exactly once.
    active_link_ = nullptr;
    if (ppp_) {
        ppp_->IFACE().DETACH();
        ppp_->IFACE().DONE();
        delete ppp_;
        ppp_ = nullptr;
    }
    if (slip_link_) {
        slip_link_->IFACE().DETACH();
        slip_link_->IFACE().DONE();
        delete slip_link_;
        slip_link_ = nullptr;
    }
}

void Tdialer::Done() {
    DoHangup(false);
    // DoHangup waits for the pump only for a limited time, so the join here makes sure it has
    // ended before Release deletes the links it uses.
    JoinPump();
    Release();
    if (interface_number > 0) {
        exports_.SetInterfaceState(interface_number, ifsDown);
        clock_.SLEEP(100);
        exports_.SetInterfaceState(interface_number, ifsFree);
        interface_number = 0;  // no longer ours
    }
    exports_.set_globalsetting_i("logging", logging);
    exports_.set_globalsetting_s("dialerlogfilename", log_file_name);
}

// ---- Requests

void Tdialer::Request(DialRequest request) {
    if (request == DialRequest::None) return;
    if (busy_ == 0) {
        RunRequest(request);
        return;
    }
    // The order of the enum values is the ranking: a waiting Redial gives way to Quit, and a
    // Disconnect that comes after Quit is dropped. The interaction is ended in either case.
    if (request > pending_) pending_ = request;
    EndInteraction();
}

void Tdialer::RunRequest(DialRequest request) {
    switch (request) {
        case DialRequest::None: break;
        case DialRequest::Redial: {
            // One hold spans both steps. Without it, a request recorded during the hang-up would
            // run as soon as DoHangup returned, before the dial.
            BusyHold hold(*this);
            DoHangup(false);
            DoDial(1);
            break;
        }
        case DialRequest::Disconnect: DoHangup(true); break;
        case DialRequest::ProfileChange:
        case DialRequest::Close:
        // No hold is taken here, because its destructor would touch the engine after the window
        // may have closed it.
        case DialRequest::Quit: CarryOut(request); break;
    }
}

void Tdialer::Dial(std::int32_t n) {
    // The attempt number is lost when the engine is busy; the recorded redial starts again at
    // attempt 1.
    if (busy_ != 0) return Request(DialRequest::Redial);
    DoDial(n);
}

void Tdialer::Redial() {
    if (busy_ != 0) return Request(DialRequest::Redial);
    RunRequest(DialRequest::Redial);
}

void Tdialer::Hangup(bool final) {
    // A recorded hang-up is always carried out as a final one, whatever was passed here.
    if (busy_ != 0) return Request(DialRequest::Disconnect);
    DoHangup(final);
}

// ---- Hooks that may pump messages (the engine is busy meanwhile)

bool Tdialer::CallAskPassword() {
    // A request that arrives during the prompt counts as a cancel, even if the user confirmed the
    // password.
    return AskPassword(user_name, password) && !Interrupted();
}

void Tdialer::CallLogin() {
    if (login_option == 1)
        ManualLogin();
    else if (login_option == 2)
        ScriptLogin();
}

// ---- Dial and hang-up

void Tdialer::SetState(DialState s) {
    // Stored before the hook runs, so StateChanged reads the new state.
    state = s;
    StateChanged();
}

void Tdialer::SetLinkAddress(std::uint32_t address) {
    if (!active_link_) return;
    std::uint32_t a, mask, gateway, mtu;
    active_link_->GET_DRIVER(a, mask, gateway, mtu);
    active_link_->SET_DRIVER(address, mask, gateway, 0);  // an MTU below IPv4's leaves it as it is
}

void Tdialer::DoDial(std::int32_t n) {
    BusyHold hold(*this);
    if (state != dsOffline || interface_number <= 0 || !ppp_ || !slip_link_) return;
    // Read before the state turns to ifsDialling, so that a cancelled password prompt can put it
    // back.
    const int before = exports_.GetInterfaceState(interface_number);
    ShowProgress(1);
    attempt = n;
    line_.LINE_OPEN(static_cast<std::uint32_t>(tapi_device_id));
    line_name = line_.LINE_GET_NAME();

    // The modem configuration stored for the interface, else the modem's own,
    // which is then stored so the next dial finds one.
    std::vector<std::uint8_t> config;
    line_.LINE_GET_DEVCONFIG(config);
    std::vector<std::uint8_t> stored(1024);
    int size = static_cast<int>(stored.size());
    if (exports_.GetModemProperties(interface_number, stored.data(), &size)) {
        // The size comes back from the call, so it is held within the 1024 bytes of the buffer.
        stored.resize(static_cast<std::size_t>(std::clamp(size, 0, 1024)));
        config = std::move(stored);
    } else {
        line_.LINE_GET_DEVCONFIG(config);
        exports_.SetModemProperties(interface_number, config.data(), static_cast<int>(config.size()));
    }
    line_.LINE_SET_DEVCONFIG(config);

    exports_.SetInterfaceState(interface_number, ifsDialling);

    // Settings, password and link are chosen at the first attempt and kept for its redials, so
    // attempt 2 does not ask for the password again.
    if (n == 1 || !active_link_) {
        ReadDialerSettings();
        login_option = static_cast<std::uint8_t>(exports_.get_interfacesetting_i(interface_number, "loginoption"));
        slip = LowByte(exports_.get_interfacesetting_i(interface_number, "slip_ppp")) ? 1 : 0;
        unload_timeout = exports_.get_interfacesetting_i(interface_number, "unload-timeout");
        if (!save_password && !CallAskPassword()) {
            // Cancelled: the line closes and the interface is as before the dial.
            line_.LINE_CLOSE();
            // Only the two resting states are put back. A dial started by activity finds
            // ifsDialling here; restoring that would make the next OfflineTick dial and prompt
            // again, so OfflineInterfaceState is used instead.
            exports_.SetInterfaceState(interface_number, before == ifsOffline || before == ifsOnDemand
                                                             ? before
                                                             : OfflineInterfaceState());
            ShowProgress(0);
            return;
        }
        if (!slip) {
            ppp_->SET_AUTH(user_name, password);
            active_link_ = &ppp_->IFACE();
        } else {
            active_link_ = &slip_link_->IFACE();
            slip_link_->SET_CSLIP(LowByte(exports_.get_interfacesetting_i(interface_number, "cslip")));
        }
        links_.SET_IPV6_ENABLED(LowByte(exports_.get_interfacesetting_i(interface_number, "ipv6_enabled")));
    }
    // The SLIP address comes from this attempt's login or from the settings.
    if (slip) SetLinkAddress(0);

    number_dialled = NthPhoneNumber(phone_list, n);
    ShowLine1(ShortString(slip ? "SLIP connection to " : "PPP connection to ") + number_dialled);
    ShowLine2(line_name);
    ShowStatus1(ShortString("dialling - attempt ") + strstuff::ISTR(n));
    // Cleared only at the first attempt, so that during a redial the reason for the last failure
    // stays in view.
    if (n == 1) ShowStatus2(ShortString());
    ShowProgress(2);

    line_.LINE_DIAL(number_dialled);
    // Set before the state changes, so the first DialingTick does not compare against the deadline
    // of an earlier phase.
    deadline = FutureSecs(DialTimeout);
    SetState(dsDialling);
    online_seconds = 0;
    // A new dial calls off an unload that was armed while offline.
    unload_armed = false;
    LogStart();
}

void Tdialer::DoHangup(bool final) {
    BusyHold hold(*this);
    LogFinish(final);
    const std::uint8_t s = state;
    if (s == dsDialling) {
        line_.LINE_HANGUP();
        line_.LINE_CLOSE();
        ShowStatus1("dialing aborted.");
        SetState(dsOffline);
        // A hang-up that is not final leaves the interface state alone here, as the redial that
        // follows sets ifsDialling itself.
        if (final) exports_.SetInterfaceState(interface_number, ifsDown);
        return;
    }
    // When offline or unloading there is no call to end, so Done and a redial can call this in
    // those states.
    if (s != dsNegotiating && s != dsOnline) return;
    ShowStatus1("disconnecting.");
    {
        std::lock_guard<std::recursive_mutex> lock(section_);
        // The pump stops touching the link before the line goes.
        pump_stop_ = true;
        if (!slip) {
            // PPP is stopped and polled while the line is still open, as the terminate exchange
            // has to go out over it.
            ppp_->STOP();
            ppp_->IFACE().BEGINPOLL();  // starts the terminate exchange
        } else {
            slip_link_->IFACE().BEGINPOLL();
        }
        line_.LINE_HANGUP();
        line_.LINE_CLOSE();
    }
    // OnlineTick marks the interface ifsUnload before it calls here when the unload time is up,
    // and that mark is what leads to dsUnloading.
    SetState(exports_.GetInterfaceState(interface_number) == ifsUnload ? dsUnloading : dsOffline);
    // Waits outside the lock and for at most 5 seconds. A pump that is still running then is not
    // joined here, which could block for longer, but in GoOnline, Done or the destructor.
    const std::uint32_t until = FutureSecs(5);
    while (pump_thread_id != 0 && !Elapsed(until)) clock_.SLEEP(10);
    if (pump_thread_id == 0) JoinPump();
    ShowStatus1("disconnected.");
    exports_.SetInterfaceState(interface_number, final ? int{ifsDown} : int{OfflineInterfaceState()});
}

void Tdialer::JoinPump() {
    // The test allows repeated calls and calls before a pump was started; joining a thread that is
    // not joinable throws.
    if (pump_.joinable()) pump_.join();
}

// ---- The state machine

void Tdialer::Tick() {
    // Keeps a tick that arrives while a login or prompt pumps messages from entering the state
    // machine a second time.
    if (busy_ != 0 || interface_number <= 0) return;
    BusyHold hold(*this);
    std::uint32_t word = 0;
    if (exports_.GetTraceSettings(&word) == 0) LINK_TRACE::WORD.store(static_cast<std::uint16_t>(word));
    switch (state) {
        case dsOffline: OfflineTick(); break;
        case dsDialling: DialingTick(); break;
        case dsNegotiating: NegotiatingTick(); break;
        case dsOnline: OnlineTick(); break;
        default: break;
    }
}

void Tdialer::OfflineTick() {
    if (UnloadDue()) {
        exports_.SetInterfaceState(interface_number, ifsUnload);
        SetState(dsUnloading);
        return;
    }
    const int s = exports_.GetInterfaceState(interface_number);
    if (s == ifsUnload) {
        // The unload mark is taken back and becomes a timer: with an unload_timeout of 30,
        // UnloadDue turns true 30 seconds later unless a dial disarms it. A further mark before
        // then starts the time afresh.
        exports_.SetInterfaceState(interface_number, OfflineInterfaceState());
        ArmUnload();
    } else if (dial_option == doLoginOnActivity && s == ifsDialling) {
        DoDial(1);
    }
}

// Steps 1 and 2 of dialling and negotiating; true when one applied.
bool Tdialer::UnloadSteps() {
    if (UnloadDue()) {
        exports_.SetInterfaceState(interface_number, ifsUnload);
        ShowStatus2("connection closed.");
        DoHangup(true);
        return true;
    }
    if (exports_.GetInterfaceState(interface_number) == ifsUnload) {
        // Resetting the mark acknowledges it, so it is handled once. The timer starts only when
        // the dialer was launched for a given interface and the dial option is one of the two
        // tested; otherwise the dial simply goes on.
        exports_.SetInterfaceState(interface_number, ifsDialling);
        if (launched_for_interface && (dial_option == doLoginLogoutOnLoad || dial_option == doLoginOnActivity))
            ArmUnload();
        return true;
    }
    return false;
}

void Tdialer::DialingTick() {
    if (UnloadSteps()) return;
    if (Elapsed(deadline)) {
        ShowStatus2("dial failed - TIMED OUT");
        RedialStep("too many dial attempts.", "TIMED OUT");
        return;
    }
    ShortString reason;
    switch (line_.CALL_STATE()) {
        // A call that went idle ends the attempt for good, without a redial or an error message.
        case csIdle: DoHangup(true); return;
        case csDialling: return;
        case csBusy: reason = ShortString("BUSY"); break;
        case csDisconnected: reason = ShortString("DISCONNECTED"); break;
        case csFailed: reason = TapiError(line_.REPLY_CODE()); break;
        case csConnected: Connected(); return;
        default: return;
    }
    ShowStatus2(ShortString("dial failed - ") + reason);
    RedialStep("too many dial attempts.", reason);
}

void Tdialer::Connected() {
    LogStart();
    // Taken before the login, so the time spent in the login counts as online time.
    connect_time_ms_ = clock_.MONOTONIC_MS();
    ShowProgress(4);
    CallLogin();
    // The login may have hung up (a failed script), lost the line, or had a
    // command of the user's waiting for its end: then this attempt goes no
    // further here.
    if (state != dsDialling || line_.CALL_STATE() != csConnected || Interrupted()) return;
    if (!slip) {
        ShowStatus1("negotiating PPP");
        ShowStatus2(ShortString());
        ppp_->START();
        // A fresh deadline, because the login may have used up the dial timeout; no tick checks it
        // while the login runs.
        deadline = FutureSecs(PppTimeout);
        SetState(dsNegotiating);
    } else {
        GoOnline();
    }
}

void Tdialer::NegotiatingTick() {
    if (UnloadSteps()) return;
    if (Elapsed(deadline)) {
        ShowStatus2("PPP negotiation timed out.");
        RedialStep("Modem connection timed out during PPP negotiation.", ShortString());
        return;
    }
    RefreshOnlineSeconds();
    ShortString reason;
    switch (line_.CALL_STATE()) {
        case csConnected: break;
        case csDisconnected:
        case csFailed:
            // Taken even when the TAPI error replaces it on the next line, since taking it clears
            // it and no later attempt shows it.
            reason = ppp_->TAKE_FAILURE_TEXT();
            if (line_.CALL_STATE() == csFailed) reason = TapiError(line_.REPLY_CODE());
            if (!reason.empty()) ShowStatus2(reason);
            RedialStep("Modem connection failed during PPP negotiation.", reason);
            return;
        default: DoHangup(true); return;
    }
    // PPP is polled from the tick during negotiation; the pump thread starts only in GoOnline.
    ppp_->IFACE().BEGINPOLL();
    // Several layers can come up between two ticks. Their steps are then shown in rising order and
    // the highest remains.
    const std::uint16_t up = ppp_->TAKE_CAME_UP();
    if (up & CAME_UP_LCP) ShowProgress(5);
    if (up & CAME_UP_CHAP) ShowProgress(6);
    if (up & CAME_UP_PAP) ShowProgress(7);
    if (up & CAME_UP_IPCP) ShowProgress(8);
    ShowStatus1(ppp_->STATUS_TEXT());
    const std::uint8_t ls = ppp_->LINK_STATE();
    if (ls == lsUp) {
        GoOnline();
    } else if (ls == lsIdle || ls == lsFailed) {
        reason = ppp_->TAKE_FAILURE_TEXT();
        if (!reason.empty()) ShowStatus2(ShortString("PPP negotiation failed - ") + reason);
        RedialStep(ls == lsIdle ? "Modem connection failed during PPP negotiation." : "PPP negotiation failed.",
                   reason);
    }
}

void Tdialer::OnlineTick() {
    // While online, deadline is the end of the session, but GoOnline sets it only for a positive
    // session_timeout. Otherwise it still holds an earlier phase's time, so the timeout is tested
    // first.
    if (session_timeout > 0 && Elapsed(deadline)) {
        ShowStatus2("session timeout - disconnected");
        DoHangup(false);
        return;
    }
    if (UnloadDue()) {
        ShowStatus2("connection closed.");
        exports_.SetInterfaceState(interface_number, ifsUnload);
        DoHangup(true);
        return;
    }
    RefreshOnlineSeconds();
    bool drop = false, lost = false;
    {
        std::lock_guard<std::recursive_mutex> lock(section_);
        // One branch runs per tick. TAKE_IPV6_UP clears its flag when called, so it stands last: a
        // tick spent on another branch leaves the flag for a later one.
        if (exports_.GetInterfaceState(interface_number) == ifsUnload) {
            exports_.SetInterfaceState(interface_number, ifsOnline);
            if (launched_for_interface &&
                (dial_option == doLoginLogoutOnLoad || dial_option == doLoginOnActivity))
                ArmUnload();
        } else if (!slip && ppp_->LINK_STATE() != lsUp) {
            drop = true;
        } else if (line_.CALL_STATE() != csConnected) {
            lost = true;
        } else if (!slip && ppp_->TAKE_IPV6_UP()) {
            tracedev::TRACE_LINE("Do autoconfig");
            // The interface identifier is handed over before autoconfiguration is started.
            exports_.SetEUI(interface_number, ppp_->IFACE().interface_id);
            exports_.IPv6Autoconfig(interface_number, 1);
        }
    }
    // Carried out after the section is free: the pump needs it to finish.
    if (lost) ShowStatus2("connection lost.");
    if (drop || lost) DropSession();
}

void Tdialer::DropSession() {
    if (auto_redial) {
        // The hang-up brings the state back to dsOffline, without which DoDial returns at once.
        DoHangup(false);
        DoDial(1);
    } else {
        DoHangup(true);
    }
}

void Tdialer::RedialStep(const ShortString& message, const ShortString& reason) {
    // max_redials limits the attempts in total, the first included: with 3, attempts 1 and 2 are
    // followed by another and the third failure is final. With 0 or 1 the first failure is final.
    if (attempt < max_redials) {
        DoHangup(false);
        DoDial(attempt + 1);
    } else {
        DoHangup(true);
        // Shown after the hang-up, so the line is not held open while an error box waits for the
        // user.
        ShowError(message, reason);
    }
}

void Tdialer::GoOnline() {
    ShowProgress(10);
    std::uint32_t address = 0, netmask = 0, gateway = 0;
    int stack_mtu = 0;
    exports_.GetInterfaceSettings(interface_number, &address, &netmask, &gateway, &stack_mtu);
    std::uint16_t mtu = static_cast<std::uint16_t>(stack_mtu & 0xFFFF);
    // A configured 0 gives the link's largest MTU. PPP then lowers the result to its own limit:
    // 1500 configured with an ONLINE_MTU of 1400 gives 1400.
    if (mtu < kMinMtu) mtu = active_link_->largest_mtu;
    if (!slip) mtu = std::min(mtu, ppp_->ONLINE_MTU());
    active_link_->mtu.store(mtu);

    std::uint32_t link_address, link_mask, link_gateway, link_mtu;
    active_link_->GET_DRIVER(link_address, link_mask, link_gateway, link_mtu);
    if (slip && link_address == 0) {
        // No address from the login: the configured one.
        link_address = address;
        link_mask = netmask;
        link_gateway = gateway;
        active_link_->SET_DRIVER(link_address, link_mask, link_gateway, 0);
    }
    // The stack gets the addresses and MTU before the interface is marked online.
    exports_.SetInterfaceSettings(interface_number, link_address, link_mask, link_gateway, mtu);
    ShowStatus1("Online.");
    ShowStatus2(ShortString());
    exports_.SetInterfaceState(interface_number, ifsOnline);
    // The 64-bit factor keeps a very large number of minutes from overflowing before FutureSecs
    // limits it.
    if (session_timeout > 0) deadline = FutureSecs(60LL * session_timeout);

    JoinPump();  // a pump that outlived its hang-up's wait has ended by now
    // Cleared only after the join, or an old pump could miss its stop signal. The join also has to
    // come before pump_ is assigned, as assigning to a thread that is still joinable ends the
    // program.
    pump_stop_ = false;
    SetState(dsOnline);
    // Set before the thread starts, so a hang-up right afterwards waits for it. 0 means no pump,
    // so the next line skips it when the counter wraps.
    pump_thread_id = ++pump_generation_;
    if (pump_thread_id == 0) pump_thread_id = ++pump_generation_;
    pump_ = std::thread(PumpThread, this);
    if (LowByte(exports_.get_profilesetting_i("do-bootp"))) {
        // Waits for an earlier BOOTP run to end, since its thread object is used again.
        if (bootp_.joinable()) bootp_.join();
        bootp_ = std::thread(BootpThread, &exports_);
    }
}

// ---- Hooks as the engine alone has them

void Tdialer::ShowLine1(ShortString text) { tracedev::TRACE_LINE(text.view()); }
void Tdialer::ShowLine2(ShortString text) { tracedev::TRACE_LINE(text.view()); }
void Tdialer::ShowStatus1(ShortString text) { tracedev::TRACE_LINE(text.view()); }
void Tdialer::ShowStatus2(ShortString text) { tracedev::TRACE_LINE(text.view()); }
void Tdialer::ShowError(ShortString message, ShortString detail) {
    tracedev::TRACE_LINE((ShortString("Error : ") + message + " "sv + detail).view());
}

// ---- Phone list

ShortString NthPhoneNumber(const ShortString& list, std::int32_t attempt) {
    // Walks the list from the start for each call. With "111%2;222", attempts 1 and 2 give 111,
    // attempt 3 gives 222, and attempt 4 finds the remainder empty and starts over with 111. An
    // attempt below 1 returns the whole list unsplit.
    ShortString remainder, number = list;
    std::int32_t repeat = 0;
    for (std::int32_t i = 0; i < attempt; ++i) {
        if (repeat == 0) {
            if (remainder.empty()) remainder = list;
            ShortString item = strstuff::PARSECH(';', remainder);
            number = strstuff::PARSECH('%', item);
            repeat = strstuff::STRI(item);
            // A missing or zero count means one use. Left at 0, it would drop to -1 below, the
            // test for 0 would not match on the next rounds, and the same number would be kept.
            if (repeat <= 0) repeat = 1;
        }
        --repeat;
    }
    return number;
}
