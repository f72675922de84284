// The client library's exports that the dialer's windows call beyond those
// of the dial engine (DialerExports): the writing side of the settings and
// the profiles. Behind one interface so that tests can watch every write;
// the calls keep the exports' names and meanings.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"

class WindowExports {
public:
    virtual ~WindowExports() = default;

    virtual int load_profile(const ShortString& name) = 0;
    virtual int save_profile(const ShortString& name) = 0;
    virtual int delete_profile(const ShortString& name) = 0;
    virtual int SetDialerSettings(int i, const ShortString& user, const ShortString& password,
                                  const ShortString& phones, std::uint8_t save_password, std::uint8_t auto_redial,
                                  int max_redials, std::uint8_t dial_option, int timeout_minutes) = 0;
    virtual int set_interfacesetting_i(int i, const ShortString& key, int value) = 0;
    virtual int get_interfacesetting_s(ShortString* buffer, int i, const ShortString& key) = 0;
    virtual int set_interfacesetting_s(const ShortString& value, int i, const ShortString& key) = 0;
    virtual std::uint32_t GetDNS(int k) = 0;
    virtual int SetDNS(int k, std::uint32_t address) = 0;
    virtual int GetDomain(ShortString* text, int max) = 0;
    virtual int SetDomain(const ShortString& text) = 0;
    virtual int savewinsocksettings() = 0;
};

// The client library itself.
WindowExports& WinsockWindowExports();
