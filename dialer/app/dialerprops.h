// The dialer properties of one interface as the properties dialog edits
// them: read from the settings store, shown in the dialog, read back from it
// and stored again.
#pragma once

#include <cstdint>
#include <string>

#include "dialer/app/dialer3.h"
#include "dialer/app/dialstuff.h"
#include "dialer/app/winexports.h"

struct TDialerProperties {
    std::string user;
    std::string password;
    std::string phones;
    bool save_password = true;
    bool auto_redial = false;
    std::int32_t max_redials = 0;
    std::int32_t dial_option = 0;
    std::int32_t login_option = 0;
    bool slip = false;
    bool cslip = false;
    bool ipv6 = false;
    std::uint32_t address = 0;  // network byte order
    std::uint32_t netmask = 0;
    std::uint32_t gateway = 0;
    std::int32_t mtu = 0;
    std::int32_t session_timeout = 0;  // minutes
    std::int32_t unload_timeout = 0;   // seconds
    bool show_dialer = false;
    std::string login_script;
    std::string dns_list;  // dotted addresses separated by blanks
    std::string domain_list;

    bool operator==(const TDialerProperties&) const = default;
};

// What the store holds for interface n; the unload time-out, the show-dialer
// switch and the login script come from the caller (the engine and the
// window keep them).
TDialerProperties ReadDialerProperties(DialerExports& stack, WindowExports& store, std::int32_t n);
// Stores them in the order the dialog's OK does. The password reaches the
// store only when it is to be saved.
void WriteDialerProperties(DialerExports& stack, WindowExports& store, std::int32_t n, const TDialerProperties& p);

// The dialog's fields from the properties; the login script is shown
// relative to `program_folder`.
void FillDialerSettings(TDialerSettings& d, const TDialerProperties& p, const std::string& program_folder);
// The properties as typed; numbers are read as the store would read them.
// The address keeps netmask and gateway from `was`, which the dialog does
// not show.
TDialerProperties ReadDialerSettings(const TDialerSettings& d, const TDialerProperties& was);
