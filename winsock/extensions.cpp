/*
 * Implements the library's extension calls over two back ends. Interface, TCP and trace calls turn
 * their arguments into 64-bit words and go to the daemon through Req, which passes the addresses
 * of local variables where results are to be filled in. DNS servers, domain, dialer, modem and
 * keyed values are stored as text through the settings functions, in a global, profile or
 * interface scope. Conversions between that text and the callers' integers, addresses and byte
 * blocks happen here, and Out limits text to the caller's maximum.
 */
#include "winsock/extensions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include "winsock/device.h"
#include "winsock/settings.h"

namespace wsock32 {
namespace {

using settings::Scope;

std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
// Keeps just the low 32 bits, so -1 travels as 0x00000000FFFFFFFF and is not sign-extended to 64
// bits.
std::uint64_t U(std::int64_t v) { return static_cast<std::uint32_t>(v); }
// Drops the error half of the Result: callers see the request's own result, or -1 when the daemon
// could not be reached.
int Req(std::uint32_t n, std::uint64_t p0 = 0, std::uint64_t p1 = 0, std::uint64_t p2 = 0, std::uint64_t p3 = 0,
        std::uint64_t p4 = 0) {
    return SockIo(n, p0, p1, p2, p3, p4).result;
}

// A null target is skipped, a negative max counts as no room, and longer text is cut to max
// characters.
void Out(ShortString* target, std::string_view text, int max) {
    if (!target) return;
    const std::size_t room = max < 0 ? 0 : static_cast<std::size_t>(max);
    target->assign(text.substr(0, std::min(room, text.size())));
}

// Accepts signed and unsigned 32-bit values alike: "-1" and "4294967295" both give -1. Missing
// text, trailing characters, a leading plus or a value out of range give 0, so callers cannot tell
// these from a stored 0.
int ToInt(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::int64_t v = 0;
    const char* b = text->data();
    const char* e = b + text->size();
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || end != e || v < INT32_MIN || v > UINT32_MAX) return 0;
    return static_cast<int>(static_cast<std::uint32_t>(v));
}

int Status(bool ok) { return ok ? 0 : -1; }

bool ValidSlot(int k) { return k >= 1 && k <= 4; }
std::string DnsKey(int k) { return "dns" + std::to_string(k); }

// inet_pton returns 1 only for a valid address.
bool ParseV6(const std::string& text, std::uint8_t out[16]) { return inet_pton(AF_INET6, text.c_str(), out) == 1; }
std::string V6Text(const std::uint8_t a[16]) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a, text, sizeof text);
    return text;
}
bool AllZero(const std::uint8_t* a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i]) return false;
    return true;
}

// Two lowercase digits per byte, high half first: 0x3F becomes "3f". GetModemProperties reverses
// this.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A missing key empties the buffer and returns -1, which lets callers tell it from a key stored
// with empty text.
int GetText(Scope scope, int i, ShortString* buffer, const ShortString& key) {
    auto v = settings::Read(scope, i, key.str());
    Out(buffer, v ? *v : "", 255);
    return v ? 0 : -1;
}

}  // namespace

// ---- The stack

int NumInterfaces() { return Req(1041); }

int GetInterfaceInfo(int i, int* kind, ShortString* name, int max) {
    // The name comes back as a length byte followed by its characters, hence 256 bytes for up to
    // 255 characters. Nothing reaches the caller's variables when the request fails. Both outputs
    // may be null, as do_bootp uses for the name.
    std::int32_t k = 0;
    std::uint8_t raw[256] = {};
    const int r = Req(1018, U(i), Ptr(&k), Ptr(raw));
    if (r < 0) return r;
    if (kind) *kind = k;
    Out(name, std::string_view(reinterpret_cast<const char*>(raw + 1), raw[0]), max);
    return r;
}

// The address of the ShortString object itself is passed, not that of a converted string.
int AddInterface(const ShortString& name, int kind, int buffers) { return Req(1016, Ptr(&name), U(kind), U(buffers)); }
int RemoveInterface(int i) { return Req(1017, U(i)); }

// The request fills locals, so the caller may pass null for values it does not want, and the
// others change only when the result is 0.
int GetInterfaceSettings(int i, std::uint32_t* address, std::uint32_t* netmask, std::uint32_t* gateway, int* mtu) {
    std::uint32_t a = 0, n = 0, g = 0;
    std::int32_t m = 0;
    const int r = Req(1006, U(i), Ptr(&a), Ptr(&n), Ptr(&g), Ptr(&m));
    if (r == 0) {
        if (address) *address = a;
        if (netmask) *netmask = n;
        if (gateway) *gateway = g;
        if (mtu) *mtu = m;
    }
    return r;
}

int SetInterfaceSettings(int i, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway, int mtu) {
    return Req(1005, U(i), address, netmask, gateway, U(mtu));
}

// As in GetInterfaceSettings, locals take the reply and the caller's 16-byte buffers are written
// only on success.
int GetInterfaceIp6(int i, std::uint8_t address[16], std::uint32_t* prefix_length, std::uint8_t gateway[16],
                    std::uint8_t* autoconfig) {
    std::uint8_t a[16] = {}, g[16] = {}, ac = 0;
    std::uint32_t p = 0;
    const int r = Req(1032, U(i), Ptr(a), Ptr(&p), Ptr(g), Ptr(&ac));
    if (r == 0) {
        if (address) std::memcpy(address, a, 16);
        if (prefix_length) *prefix_length = p;
        if (gateway) std::memcpy(gateway, g, 16);
        if (autoconfig) *autoconfig = ac;
    }
    return r;
}

int SetInterfaceIp6(int i, const std::uint8_t address[16], std::uint32_t prefix_length,
                    const std::uint8_t gateway[16], std::uint8_t autoconfig) {
    return Req(1033, U(i), Ptr(address), prefix_length, Ptr(gateway), autoconfig);
}

// The result is the state itself, and a negative value means failure; LinkInterface compares it
// with its online value.
int GetInterfaceState(int i) { return Req(1022, U(i)); }
int SetInterfaceState(int i, int state) { return Req(1023, U(i), U(state)); }
int GetInterfacePacket(int i, void* buffer, int size) { return Req(1010, U(i), Ptr(buffer), U(size)); }
int PutInterfacePacket(int i, const void* frame, int length) { return Req(1009, U(i), Ptr(frame), U(length)); }
int SetEUI(int i, const std::uint8_t id[8]) { return Req(1044, U(i), Ptr(id)); }
int IPv6Autoconfig(int i, int on) { return Req(1046, U(i), U(on)); }

int GetTCPSettings(std::uint32_t* mss, std::uint32_t* window, std::uint32_t* rto_max_seconds) {
    std::uint32_t m = 0, w = 0, r = 0;
    const int result = Req(1028, Ptr(&m), Ptr(&w), Ptr(&r));
    // These outputs are written whatever the result, so values the request did not fill in arrive
    // as zero.
    if (mss) *mss = m;
    if (window) *window = w;
    if (rto_max_seconds) *rto_max_seconds = r;
    return result;
}
int SetTCPSettings(std::uint32_t mss, std::uint32_t window, std::uint32_t rto_max_seconds) {
    return Req(1027, mss, window, rto_max_seconds);
}

int GetTraceSettings(std::uint32_t* word) {
    const int r = Req(2001);
    // The word travels in the request's result, of which the low 16 bits count. A failure stores 0
    // here and is reported as -1 below, so a word of 0 remains distinguishable from an error.
    if (word) *word = r < 0 ? 0 : static_cast<std::uint32_t>(r) & 0xFFFF;
    return r < 0 ? -1 : 0;
}
int SetTraceSettings(std::uint32_t word) { return Req(2000, word & 0xFFFF); }
int gettracedata(char* buffer, int max) { return Req(2002, Ptr(buffer), U(max)); }
int puttracedata(const char* text, int count) { return Req(2003, Ptr(text), U(count & 0xFFFF)); }
int netstat(int index, void* entry) { return Req(1000, U(index), Ptr(entry)); }

// ---- DNS and domain

std::uint32_t GetDNS(int k) {
    std::uint8_t a[16];
    // An invalid slot gives 0, the same answer as an empty one.
    if (GetDNSv6(k, a) != 0) return 0;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Slots hold IPv6 addresses, and an IPv4 server is kept in the mapped form ::ffff:a.b.c.d. A
    // server with a true IPv6 address has no IPv4 value and reads as 0.
    if (std::memcmp(a, mapped, 12) != 0) return 0;
    std::uint32_t v;
    // The last four bytes are copied as they stand, which keeps network byte order.
    std::memcpy(&v, a + 12, 4);
    return v;
}

int SetDNS(int k, std::uint32_t address) {
    std::uint8_t a[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Without this, address 0 would be stored as ::ffff:0.0.0.0. Clearing the prefix makes all 16
    // bytes zero, which SetDNSv6 takes as an empty slot.
    if (address == 0) std::memset(a, 0, sizeof a);
    std::memcpy(a + 12, &address, 4);
    return SetDNSv6(k, a);
}

// Fails only for a slot outside 1 to 4. An empty slot, or stored text that is no IPv6 address,
// gives 16 zero bytes and the result 0.
int GetDNSv6(int k, std::uint8_t address[16]) {
    std::memset(address, 0, 16);
    if (!ValidSlot(k)) return -1;
    auto v = settings::Read(Scope::kProfile, 0, DnsKey(k));
    if (v && !ParseV6(*v, address)) std::memset(address, 0, 16);
    return 0;
}

int SetDNSv6(int k, const std::uint8_t address[16]) {
    if (!ValidSlot(k)) return -1;
    std::optional<std::string> value;
    // For an all-zero address the key is handed to settings::Write with no value instead of the
    // text "::".
    if (!AllZero(address, 16)) value = V6Text(address);
    return Status(settings::Write(Scope::kProfile, 0, {{DnsKey(k), value}}));
}

// A domain that was never set gives empty text and still returns 0.
int GetDomain(ShortString* text, int max) {
    Out(text, settings::Read(Scope::kProfile, 0, "domain").value_or(""), max);
    return 0;
}
int SetDomain(const ShortString& text) {
    return Status(settings::Write(Scope::kProfile, 0, {{"domain", text.str()}}));
}

// ---- Dialer settings and modem properties

int GetDialerSettings(int i, ShortString* user, int user_max, ShortString* password, int password_max,
                      ShortString* phones, int phones_max, std::uint8_t* save_password, std::uint8_t* auto_redial,
                      int* max_redials, std::uint8_t* dial_option, int* timeout_minutes) {
    // The section is read once and all fields are picked from that copy, so they come from a
    // single reading.
    const Section s = settings::ReadSection(Scope::kInterface, i);
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = s.find(key);
        return it == s.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Missing keys become empty text or 0, and the call still returns 0; null outputs are skipped.
    Out(user, get("user").value_or(""), user_max);
    Out(password, get("password").value_or(""), password_max);
    Out(phones, get("phones").value_or(""), phones_max);
    if (save_password) *save_password = static_cast<std::uint8_t>(ToInt(get("save-password")));
    if (auto_redial) *auto_redial = static_cast<std::uint8_t>(ToInt(get("auto-redial")));
    if (max_redials) *max_redials = ToInt(get("max-redials"));
    if (dial_option) *dial_option = static_cast<std::uint8_t>(ToInt(get("dial-option")));
    if (timeout_minutes) *timeout_minutes = ToInt(get("session-timeout"));
    return 0;
}

int SetDialerSettings(int i, const ShortString& user, const ShortString& password, const ShortString& phones,
                      std::uint8_t save_password, std::uint8_t auto_redial, int max_redials, std::uint8_t dial_option,
                      int timeout_minutes) {
    std::optional<std::string> stored_password;
    // The password is handed over only when it is to be saved; otherwise its key goes to
    // settings::Write without a value.
    if (save_password) stored_password = password.str();
    // All eight keys go in a single Write, under the names GetDialerSettings looks up.
    return Status(settings::Write(Scope::kInterface, i,
                                  {{"user", user.str()},
                                   {"password", stored_password},
                                   {"phones", phones.str()},
                                   {"save-password", std::to_string(save_password ? 1 : 0)},
                                   {"auto-redial", std::to_string(auto_redial)},
                                   {"max-redials", std::to_string(max_redials)},
                                   {"dial-option", std::to_string(dial_option)},
                                   {"session-timeout", std::to_string(timeout_minutes)}}));
}

// On entry *size is the room in data, on success the number of bytes written. The stored text
// "0a1f" needs room for 2 and gives 0x0A and 0x1F; too little room or an odd number of digits
// fails before data is touched.
bool GetModemProperties(int i, void* data, int* size) {
    auto v = settings::Read(Scope::kInterface, i, "modem");
    if (!v || !size || !data || v->size() % 2 != 0 || *size < 0 || v->size() / 2 > static_cast<std::size_t>(*size)) return false;
    auto* out = static_cast<std::uint8_t*>(data);
    for (std::size_t k = 0; k < v->size() / 2; ++k) {
        const int hi = HexValue((*v)[2 * k]), lo = HexValue((*v)[2 * k + 1]);
        // A bad digit can be met after earlier bytes were already written to data; *size then
        // keeps its old value.
        if (hi < 0 || lo < 0) return false;
        out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    *size = static_cast<int>(v->size() / 2);
    return true;
}

int SetModemProperties(int i, const void* data, int size) {
    // Null data is allowed only with size 0, which stores empty text.
    if (size < 0 || size > 1024 || (size > 0 && !data)) return -1;
    return Status(settings::Write(Scope::kInterface, i,
                                  {{"modem", Hex(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size))}}));
}

// ---- Keyed settings

int get_globalsetting_i(const ShortString& key) { return ToInt(settings::Read(Scope::kGlobal, 0, key.str())); }
// Integers are stored as decimal text, so the text getter sees them too: -1 is kept as "-1" and
// ToInt turns it back.
int set_globalsetting_i(const ShortString& key, int value) {
    return Status(settings::Write(Scope::kGlobal, 0, {{key.str(), std::to_string(value)}}));
}
int get_globalsetting_s(ShortString* buffer, const ShortString& key) { return GetText(Scope::kGlobal, 0, buffer, key); }
int set_globalsetting_s(const ShortString& key, const ShortString& value) {
    return Status(settings::Write(Scope::kGlobal, 0, {{key.str(), value.str()}}));
}
int get_profilesetting_i(const ShortString& key) { return ToInt(settings::Read(Scope::kProfile, 0, key.str())); }
int set_profilesetting_i(const ShortString& key, int value) {
    return Status(settings::Write(Scope::kProfile, 0, {{key.str(), std::to_string(value)}}));
}
int get_profilesetting_s(ShortString* buffer, const ShortString& key) { return GetText(Scope::kProfile, 0, buffer, key); }
int set_profilesetting_s(const ShortString& key, const ShortString& value) {
    return Status(settings::Write(Scope::kProfile, 0, {{key.str(), value.str()}}));
}
// The index picks the interface whose settings are read, so the same key can hold a different
// value for each interface.
int get_interfacesetting_i(int i, const ShortString& key) {
    return ToInt(settings::Read(Scope::kInterface, i, key.str()));
}
int set_interfacesetting_i(int i, const ShortString& key, int value) {
    return Status(settings::Write(Scope::kInterface, i, {{key.str(), std::to_string(value)}}));
}
int get_interfacesetting_s(ShortString* buffer, int i, const ShortString& key) {
    return GetText(Scope::kInterface, i, buffer, key);
}
// Here the value comes first and the key last, the reverse of the other two text setters. Both
// have the same type, so swapped arguments would compile.
int set_interfacesetting_s(const ShortString& value, int i, const ShortString& key) {
    return Status(settings::Write(Scope::kInterface, i, {{key.str(), value.str()}}));
}
// The keyed setters call settings::Write themselves, so this does nothing and reports success.
int savewinsocksettings() { return 0; }

// ---- Profiles

int get_profilename(ShortString* name, int index, int kind) {
    if (!name) return -1;
    // Cleared first, so a failed lookup leaves an empty name.
    name->assign("");
    // Index 0 names the current profile whatever the kind; the listing starts at 1.
    if (index == 0) {
        name->assign(settings::CurrentProfile());
        return 0;
    }
    if (index < 0) return -1;
    int n = 0;
    for (const std::string& profile : settings::Profiles()) {
        if (kind == 2) {
            bool dialer = false;
            // For kind 2 a profile counts only if one of its interface sections holds
            // "dial-option", a key that SetDialerSettings writes. The rfind from position 0 is a
            // prefix test.
            for (const auto& [section, values] : settings::ReadProfile(profile))
                if (section.rfind("interface ", 0) == 0 && values.count("dial-option")) dialer = true;
            if (!dialer) continue;
        }
        // Only profiles that passed the filter are counted, so index 2 with kind 2 is the second
        // dialer profile, not the second in the list.
        if (++n == index) {
            name->assign(profile);
            return 0;
        }
    }
    // Past the last match: a caller can list the names by counting up from 1 until -1 comes back.
    return -1;
}

int load_profile(const ShortString& name) { return Status(settings::LoadProfile(name.str())); }
int save_profile(const ShortString& name) { return Status(settings::SaveProfile(name.str())); }
int delete_profile(const ShortString& name) { return Status(settings::DeleteProfile(name.str())); }

}  // namespace wsock32
