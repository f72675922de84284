/*
 * Connects the windows' settings interface to the client library. A call made through
 * WindowExports reaches the wsock32 function of the same name with its arguments unchanged, and
 * that function's result comes straight back. The adapter has no state of its own, so one shared
 * object serves all callers.
 */
#include "dialer/app/winexports.h"

#include "winsock/extensions.h"

namespace {

class Winsock final : public WindowExports {
public:
    // The wsock32 qualifier is needed throughout the class: without it the name would find the
    // member itself and the call would recurse.
    int load_profile(const ShortString& name) override { return wsock32::load_profile(name); }
    int save_profile(const ShortString& name) override { return wsock32::save_profile(name); }
    int delete_profile(const ShortString& name) override { return wsock32::delete_profile(name); }
    int SetDialerSettings(int i, const ShortString& user, const ShortString& password, const ShortString& phones,
                          std::uint8_t save_password, std::uint8_t auto_redial, int max_redials,
                          std::uint8_t dial_option, int timeout_minutes) override {
        return wsock32::SetDialerSettings(i, user, password, phones, save_password, auto_redial, max_redials,
                                          dial_option, timeout_minutes);
    }
    int set_interfacesetting_i(int i, const ShortString& key, int value) override {
        return wsock32::set_interfacesetting_i(i, key, value);
    }
    int get_interfacesetting_s(ShortString* buffer, int i, const ShortString& key) override {
        return wsock32::get_interfacesetting_s(buffer, i, key);
    }
    int set_interfacesetting_s(const ShortString& value, int i, const ShortString& key) override {
        return wsock32::set_interfacesetting_s(value, i, key);
    }
    std::uint32_t GetDNS(int k) override { return wsock32::GetDNS(k); }
    int SetDNS(int k, std::uint32_t address) override { return wsock32::SetDNS(k, address); }
    int GetDomain(ShortString* text, int max) override { return wsock32::GetDomain(text, max); }
    int SetDomain(const ShortString& text) override { return wsock32::SetDomain(text); }
    int savewinsocksettings() override { return wsock32::savewinsocksettings(); }
};

}  // namespace

// The object is built on the first call and lives until the program ends, so callers may keep the
// reference and must not delete it.
WindowExports& WinsockWindowExports() {
    static Winsock exports;
    return exports;
}
