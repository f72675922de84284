// The engine's ports onto the real system: the client library's exports and
// the process's clocks.
#include <time.h>

#include <chrono>
#include <thread>

#include "client/common/msclock.h"
#include "dialer/app/dialstuff.h"
#include "winsock/extensions.h"

namespace {

// Forwards each call, arguments and result unchanged, to the wsock32 function of the same name. It
// holds no state and checks nothing itself, so buffer sizes and interface numbers are the caller's
// responsibility. A new export needs a method in DialerExports as well as its forwarder here.
class Winsock final : public DialerExports {
public:
    int NumInterfaces() override { return wsock32::NumInterfaces(); }
    int GetInterfaceInfo(int i, int* kind, ShortString* name, int max) override {
        return wsock32::GetInterfaceInfo(i, kind, name, max);
    }
    int GetInterfaceState(int i) override { return wsock32::GetInterfaceState(i); }
    int SetInterfaceState(int i, int state) override { return wsock32::SetInterfaceState(i, state); }
    // The three maximums belong to the string before them; ReadDialerProperties() passes 255 for
    // each.
    int GetDialerSettings(int i, ShortString* user, int user_max, ShortString* password, int password_max,
                          ShortString* phones, int phones_max, std::uint8_t* save_password, std::uint8_t* auto_redial,
                          int* max_redials, std::uint8_t* dial_option, int* timeout_minutes) override {
        return wsock32::GetDialerSettings(i, user, user_max, password, password_max, phones, phones_max, save_password,
                                          auto_redial, max_redials, dial_option, timeout_minutes);
    }
    int get_interfacesetting_i(int i, const ShortString& key) override {
        return wsock32::get_interfacesetting_i(i, key);
    }
    int get_globalsetting_i(const ShortString& key) override { return wsock32::get_globalsetting_i(key); }
    int get_globalsetting_s(ShortString* buffer, const ShortString& key) override {
        return wsock32::get_globalsetting_s(buffer, key);
    }
    int set_globalsetting_i(const ShortString& key, int value) override {
        return wsock32::set_globalsetting_i(key, value);
    }
    int set_globalsetting_s(const ShortString& key, const ShortString& value) override {
        return wsock32::set_globalsetting_s(key, value);
    }
    int get_profilesetting_i(const ShortString& key) override { return wsock32::get_profilesetting_i(key); }
    int get_profilename(ShortString* name, int index, int kind) override {
        return wsock32::get_profilename(name, index, kind);
    }
    bool GetModemProperties(int i, void* data, int* size) override {
        return wsock32::GetModemProperties(i, data, size);
    }
    int SetModemProperties(int i, const void* data, int size) override {
        return wsock32::SetModemProperties(i, data, size);
    }
    int GetInterfaceSettings(int i, std::uint32_t* address, std::uint32_t* netmask, std::uint32_t* gateway,
                             int* mtu) override {
        return wsock32::GetInterfaceSettings(i, address, netmask, gateway, mtu);
    }
    int SetInterfaceSettings(int i, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway,
                             int mtu) override {
        return wsock32::SetInterfaceSettings(i, address, netmask, gateway, mtu);
    }
    // The 8 in the parameter is not enforced by the language, which sees a plain pointer, so the
    // caller must supply eight bytes.
    int SetEUI(int i, const std::uint8_t id[8]) override { return wsock32::SetEUI(i, id); }
    int IPv6Autoconfig(int i, int on) override { return wsock32::IPv6Autoconfig(i, on); }
    int GetTraceSettings(std::uint32_t* word) override { return wsock32::GetTraceSettings(word); }
    // PumpThread() takes a result above 0 as the length of a frame to send over the link, and
    // anything else as nothing to send.
    int GetInterfacePacket(int i, void* buffer, int size) override {
        return wsock32::GetInterfacePacket(i, buffer, size);
    }
    int PutInterfacePacket(int i, const void* frame, int length) override {
        return wsock32::PutInterfacePacket(i, frame, length);
    }
    int do_bootp() override { return wsock32::do_bootp(); }
    int puttracedata(const char* text, int count) override { return wsock32::puttracedata(text, count); }
};

// Offers separate clocks because they suit different uses: the monotonic one for measuring spans,
// the wall clock for the time stamps in the session log.
class System final : public DialClock {
public:
    std::uint32_t MSECS() override { return msclock::MSECS(); }
    // Counts from an arbitrary start, so only differences between two readings mean anything;
    // setting the system's date does not make it jump.
    std::uint64_t MONOTONIC_MS() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The seconds are widened before the multiplication so that it is done in 64 bits. Parts
        // of a millisecond are dropped: 2 s and 345678901 ns give 2345.
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    }
    std::time_t WALL_NOW() override { return std::time(nullptr); }
    // Blocks the calling thread for at least this long; the scheduler may make it longer.
    void SLEEP(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

// The object is created at the first call, once even if several threads arrive together, and lives
// until the program exits. Callers may keep the reference but must not delete it.
DialerExports& WinsockExports() {
    static Winsock exports;
    return exports;
}

// Shared by all callers in the same way as the exports above; System has no fields, so they cannot
// disturb one another through it.
DialClock& SystemClock() {
    static System clock;
    return clock;
}
