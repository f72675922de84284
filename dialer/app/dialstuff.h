// The dial engine: claims one dialer interface of the stack, dials the modem
// line, runs the login, brings PPP or SLIP up, moves the session's frames
// on a pump thread, times out, redials and hangs up, and keeps the stack's
// interface state in step. Everything it touches comes in through the small
// interfaces below (the stack's exports, the line, the links, the clock) and
// everything it shows goes out through its virtual hooks, so it runs
// headless; the dialer window derives from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "dialer/link/serial_line.h"
#include "driver/net/net_pkt.h"
#include "driver/services/shortstring.h"

namespace script32 {
class ScriptLine;
}

// ---- What the engine calls of the client library (one call each).
class DialerExports {
public:
    virtual ~DialerExports() = default;
    virtual int NumInterfaces() = 0;
    virtual int GetInterfaceInfo(int i, int* kind, ShortString* name, int max) = 0;
    virtual int GetInterfaceState(int i) = 0;
    virtual int SetInterfaceState(int i, int state) = 0;
    virtual int GetDialerSettings(int i, ShortString* user, int user_max, ShortString* password, int password_max,
                                  ShortString* phones, int phones_max, std::uint8_t* save_password,
                                  std::uint8_t* auto_redial, int* max_redials, std::uint8_t* dial_option,
                                  int* timeout_minutes) = 0;
    virtual int get_interfacesetting_i(int i, const ShortString& key) = 0;
    virtual int get_globalsetting_i(const ShortString& key) = 0;
    virtual int get_globalsetting_s(ShortString* buffer, const ShortString& key) = 0;
    virtual int set_globalsetting_i(const ShortString& key, int value) = 0;
    virtual int set_globalsetting_s(const ShortString& key, const ShortString& value) = 0;
    virtual int get_profilesetting_i(const ShortString& key) = 0;
    virtual int get_profilename(ShortString* name, int index, int kind) = 0;
    virtual bool GetModemProperties(int i, void* data, int* size) = 0;
    virtual int SetModemProperties(int i, const void* data, int size) = 0;
    virtual int GetInterfaceSettings(int i, std::uint32_t* address, std::uint32_t* netmask, std::uint32_t* gateway,
                                     int* mtu) = 0;
    virtual int SetInterfaceSettings(int i, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway,
                                     int mtu) = 0;
    virtual int SetEUI(int i, const std::uint8_t id[8]) = 0;
    virtual int IPv6Autoconfig(int i, int on) = 0;
    virtual int GetTraceSettings(std::uint32_t* word) = 0;
    // The pump thread's calls; they may run beside the main thread's.
    virtual int GetInterfacePacket(int i, void* buffer, int size) = 0;
    virtual int PutInterfacePacket(int i, const void* frame, int length) = 0;
    virtual int do_bootp() = 0;
    virtual int puttracedata(const char* text, int count) = 0;
};

// The client library itself.
DialerExports& WinsockExports();

// ---- The modem line. One object for the engine's life: LINE_OPEN starts a
// new call object on it at every attempt and LINE_CLOSE ends it, so the
// links built once on this line stay valid across attempts.
class DialLine : public SerialLine {
public:
    virtual void LINE_OPEN(std::uint32_t device_id) = 0;
    virtual void LINE_CLOSE() = 0;
    virtual ShortString LINE_GET_NAME() = 0;
    // The modem's current configuration ("comm/datamodem"); the TAPI result.
    virtual std::int32_t LINE_GET_DEVCONFIG(std::vector<std::uint8_t>& config) = 0;
    virtual void LINE_SET_DEVCONFIG(std::span<const std::uint8_t> config) = 0;
    virtual void LINE_DIAL(const ShortString& number) = 0;
    virtual void LINE_HANGUP() = 0;
    virtual std::int32_t REPLY_CODE() = 0;
    // The pump thread's wait for received bytes, at most ms. It may run
    // beside any other call on the main thread, LINE_CLOSE included.
    virtual void WAIT_READ(std::uint32_t ms) = 0;
    // The same line as the login script and the terminal drive it.
    virtual script32::ScriptLine& SCRIPT_LINE() = 0;
};

// ---- The session links as the engine drives them. Each is an interface
// object of the dialer's packet module (IFACE): poll, frames, counters and
// address entries.
class PppSession {
public:
    virtual ~PppSession() = default;
    virtual Driver& IFACE() = 0;
    virtual void SET_AUTH(const ShortString& user, const ShortString& password) = 0;
    virtual void START() = 0;
    virtual void STOP() = 0;
    virtual std::uint8_t LINK_STATE() = 0;  // lsIdle, lsNegotiating, lsUp, lsFailed
    virtual ShortString STATUS_TEXT() = 0;
    // The text of the last failure; the call clears it.
    virtual ShortString TAKE_FAILURE_TEXT() = 0;
    // The layers that came up since the last call (CAME_UP_*); cleared.
    virtual std::uint16_t TAKE_CAME_UP() = 0;
    // Our MTU, no more than the MRU the peer announced.
    virtual std::uint16_t ONLINE_MTU() = 0;
    // True once after IPV6CP came up; the identifier is IFACE().interface_id.
    virtual bool TAKE_IPV6_UP() = 0;
};

class SlipSession {
public:
    virtual ~SlipSession() = default;
    virtual Driver& IFACE() = 0;
    virtual void SET_CSLIP(bool on) = 0;
};

class DialLinks {
public:
    virtual ~DialLinks() = default;
    // nullptr when the link cannot be built (no memory for its pool).
    virtual PppSession* NEW_PPP(SerialLine& line) = 0;
    virtual SlipSession* NEW_SLIP(SerialLine& line) = 0;
    virtual void SET_IPV6_ENABLED(bool on) = 0;
};

// ---- Time. MSECS is the wrapping millisecond tick of the deadlines;
// MONOTONIC_MS never wraps nor jumps (online time); WALL_NOW stamps the log.
class DialClock {
public:
    virtual ~DialClock() = default;
    virtual std::uint32_t MSECS() = 0;
    virtual std::uint64_t MONOTONIC_MS() = 0;
    virtual std::time_t WALL_NOW() = 0;
    virtual void SLEEP(std::uint32_t ms) = 0;
};

DialClock& SystemClock();

// ---- The engine.
enum DialState : std::uint8_t {
    dsOffline = 0,
    dsDialling = 1,
    dsNegotiating = 2,
    dsOnline = 3,
    dsUnloading = 4,
};

enum DialOption : std::uint8_t {
    doNoAutoLogin = 0,
    doLoginOnLoad = 1,
    doLoginLogoutOnLoad = 2,
    doLoginOnActivity = 3,
};

// What the user or the program asks of a running dialer. While the engine
// is busy (a login, the password prompt, an error box pumping messages) a
// request is only recorded, and carried out when the engine's outermost
// call returns; a stronger request replaces a weaker one.
enum class DialRequest : std::uint8_t {
    None = 0,
    Redial = 1,
    Disconnect = 2,
    ProfileChange = 3,  // carried out by the window (CarryOut)
    Close = 4,          // the Close button, the tray menu's Close, the close message
    Quit = 5,           // a script's quit
};

inline constexpr std::int32_t DialTimeout = 60;   // seconds
inline constexpr std::int32_t PppTimeout = 120;   // seconds

class Tdialer {
public:
    Tdialer(DialerExports& exports, DialLine& line, DialLinks& links, DialClock& clock);
    virtual ~Tdialer();
    Tdialer(const Tdialer&) = delete;
    Tdialer& operator=(const Tdialer&) = delete;

    // Claims interface n (0: the first free dialer interface) and builds the
    // links; count is the number of dialer interfaces seen.
    bool Init(std::int32_t n, std::int32_t& count);
    void Done();
    void Dial(std::int32_t attempt);
    void Redial();
    void Hangup(bool final);
    void Tick();
    void SetState(DialState s);
    // The address a login gave the link (network byte order); 0 = none, and
    // a SLIP session then takes the configured one. Each SLIP dial clears
    // it, so a script must set "$ip" afresh (the window clears "$ip" before
    // each script).
    void SetLinkAddress(std::uint32_t address);
    // The window's commands go through here (see DialRequest).
    void Request(DialRequest request);
    // A request waits: a running script or terminal stops as on ESC.
    bool Interrupted() const { return pending_ != DialRequest::None; }
    bool Busy() const { return busy_ != 0; }

    // Session log.
    void LogLine(const ShortString& text);
    void LogStart();
    void LogFinish(bool final);

    // ---- The window hooks. The first five write to the trace here.
    virtual void ShowLine1(ShortString text);
    virtual void ShowLine2(ShortString text);
    virtual void ShowStatus1(ShortString text);
    virtual void ShowStatus2(ShortString text);
    virtual void ShowError(ShortString message, ShortString detail);
    virtual void StateChanged() = 0;
    virtual void ShowProgress(std::int32_t step) = 0;
    virtual bool AskPassword(ShortString& user_name, ShortString& password) = 0;
    virtual void ManualLogin() = 0;
    virtual void ScriptLogin() = 0;
    // A request arrived while a hook pumps messages: end the password prompt
    // as Cancel (a script or terminal sees Interrupted()).
    virtual void EndInteraction() {}
    // Carries out the requests that belong to the window (ProfileChange,
    // Close, Quit), at once or when the engine is no longer busy. The engine
    // touches nothing of itself after this call, but the window frees it
    // only once this returns.
    virtual void CarryOut(DialRequest request) { (void)request; }

    // ---- Engine fields the window reads.
    std::atomic<std::uint8_t> state{dsOffline};
    std::int32_t online_seconds = 0;
    std::uint8_t dial_option = doNoAutoLogin;
    ShortString log_file_name;
    std::uint8_t logging = 0;
    std::uint8_t session_logged = 0;
    std::int32_t interface_number = 0;
    std::uint8_t slip = 0;
    std::int32_t tapi_device_id = -1;
    ShortString user_name, password, phone_list;
    std::uint8_t save_password = 0;
    std::uint8_t login_option = 0;
    std::int32_t unload_timeout = 0;  // seconds
    ShortString line_name;
    std::int32_t interface_kind = 0;
    ShortString number_dialled;
    std::atomic<std::uint32_t> deadline{0};
    std::uint8_t launched_for_interface = 0;
    std::uint8_t auto_redial = 0;
    std::int32_t max_redials = 0;
    std::int32_t attempt = 0;
    std::atomic<std::int32_t> session_timeout{0};  // minutes
    std::uint32_t unload_deadline = 0;
    bool unload_armed = false;
    std::atomic<std::uint32_t> pump_thread_id{0};

    DialLine& line() { return line_; }
    Driver* active_link() { return active_link_; }

    // The deadline `seconds` ahead on the engine's clock; negative times
    // count as 0 and times of 2^31 ms or more as the longest that compares.
    std::uint32_t FutureSecs(std::int64_t seconds);

private:
    friend void PumpThread(Tdialer* engine);
    class BusyHold;

    void Release();
    void ClaimSearch(std::int32_t& count);
    void ReadDialerSettings();
    void DoDial(std::int32_t n);
    void DoHangup(bool final);
    void RedialStep(const ShortString& message, const ShortString& reason);
    void DropSession();
    void Connected();
    void GoOnline();
    bool UnloadSteps();
    void DialingTick();
    void NegotiatingTick();
    void OnlineTick();
    void OfflineTick();
    bool Elapsed(std::uint32_t when);
    bool UnloadDue();
    void ArmUnload();
    std::uint8_t OfflineInterfaceState() const;
    void RefreshOnlineSeconds();
    void JoinPump();
    void RunRequest(DialRequest request);
    bool CallAskPassword();
    void CallLogin();

    DialerExports& exports_;
    DialLine& line_;
    DialLinks& links_;
    DialClock& clock_;
    PppSession* ppp_ = nullptr;
    SlipSession* slip_link_ = nullptr;
    Driver* active_link_ = nullptr;
    std::uint64_t connect_time_ms_ = 0;
    std::recursive_mutex section_;
    std::thread pump_;
    std::thread bootp_;
    std::atomic<bool> pump_stop_{false};
    std::uint32_t pump_generation_ = 0;
    std::uint8_t busy_ = 0;
    DialRequest pending_ = DialRequest::None;
};

// The phone number of the given attempt: ";" separates numbers, "%n" after
// one repeats it n times.
ShortString NthPhoneNumber(const ShortString& list, std::int32_t attempt);

// The packet pump of an online session and the BOOTP thread.
void PumpThread(Tdialer* engine);
void BootpThread(DialerExports* exports);
