// What the manager's main window reads from and writes to the stack and the
// settings store, without any window: the interface list, one slot's
// addresses and dialer settings, the DNS list, the TCP settings and the
// profiles. Every value lives behind the client library's exports; nothing
// here keeps a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/services/shortstring.h"

namespace mansettings {

// Interface kinds as the manager sees them.
inline constexpr int kNdisKind = 1;
inline constexpr int kDialerKind = 2;
inline constexpr int kVpnKind = 3;

inline constexpr const char* kUnusedSlot = "<unused>";

// Names shown for adapters and dialer lines.
struct Namer {
    std::function<ShortString(const ShortString&)> adapter;  // AdapterDescription
    std::function<ShortString(const ShortString&)> dialer;   // DialerDeviceName
};

// The list item of every slot 1..NumInterfaces (item k is slot k + 1).
std::vector<std::string> InterfaceItems(const Namer& names);

// True when a slot of this kind has exactly this name. The walk covers every
// slot up to NumInterfaces and passes over the free ones, so an interface
// beyond a removed one is still found.
bool InterfaceExists(int kind, const ShortString& name);
// The slots 1..NumInterfaces in use, with their kind and name.
struct SlotInfo {
    int slot = 0;
    int kind = 0;
    ShortString name;
};
std::vector<SlotInfo> UsedSlots();

// ---- One slot's panels
enum class Panel { kNone, kAddress, kDialer };

struct DialerFields {
    std::string user, password, phones;
    bool save_password = true;
    bool auto_redial = false;
    std::string max_redials = "0";
    int dial_option = 0;
    std::string timeout = "0";
};

struct SlotView {
    Panel panel = Panel::kNone;
    std::string status;  // the status bar's panel text
    std::string address, netmask, gateway, mtu;
    std::string ipv6_address, ipv6_gateway;
    bool ipv6_auto = false;
    DialerFields dialer;  // kind 2 only
};

// What showinterface puts into the panels of a slot.
SlotView ReadSlot(int slot, const Namer& names);

struct AddressFields {
    std::string address, netmask, gateway, mtu;
    std::string ipv6_address, ipv6_gateway;
    bool ipv6_auto = false;
};
// "a/64" -> 64, "a" and "a/" -> 128; the address is the part before "/".
struct Ipv6Entry {
    std::uint8_t address[16] = {};
    std::uint32_t prefix = 128;
};
Ipv6Entry ParseIpv6Entry(const std::string& text);
// Applies the addresses when the slot is in use; false when it is not.
bool ApplyAddresses(int slot, const AddressFields& f);

// The dialer settings as they are sent: the texts converted, and an empty
// password unless it is to be saved, so that nothing else has to keep it out
// of the store.
struct DialerRecord {
    ShortString user, password, phones;
    std::uint8_t save_password = 0, auto_redial = 0, dial_option = 0;
    int max_redials = 0, timeout = 0;
};
DialerRecord DialerRecordFor(const DialerFields& f);
// Sends the dialer settings and the MTU of the dialer interface.
void ApplyDialer(int slot, const DialerFields& f, const std::string& mtu);

// ---- DNS servers and domain list
std::string DnsListText();
// Sets slots 1..4 from the first four words (missing words clear their
// slots) and the domain list.
void ApplyDns(const std::string& dns_list, const std::string& domain);
std::string DomainText();

// ---- TCP settings of the advanced dialog
struct TcpTexts {
    std::string mss, window, rto_max;
    bool bootp = false;
};
TcpTexts ReadTcp();
struct TcpValues {
    std::uint32_t mss = 0, window = 0, rto_max = 0;
};
// The values, or nothing with *why saying which one is refused: the segment
// size and window 1..65535, the time-out ceiling at least 1 s.
std::optional<TcpValues> CheckTcp(const TcpTexts& t, std::string* why);
// Checks and sends; false (nothing sent) with *why when a value is refused.
bool ApplyTcp(const TcpTexts& t, std::string* why);

// ---- Profiles
std::vector<std::string> ProfileNames();
std::string CurrentProfile();
// Saves the current settings as `name`, carries each dialer interface's
// settings of the profile `old` over and leaves `name` current.
void NewProfile(const std::string& old, const std::string& name);
void LoadProfile(const std::string& name);
void DeleteProfile(const std::string& name);

}  // namespace mansettings
