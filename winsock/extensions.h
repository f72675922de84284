// The client library's extension exports: the stack's interfaces, TCP and
// trace settings, frames of user-mode interfaces and socket table, each one
// device request; and the settings and profiles of the store (settings.h).
//
// Texts cross as short strings. i is an interface slot, k a DNS slot 1..4.
// Results: 0 for success and -1 for failure unless a comment says otherwise.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"

namespace wsock32 {

// ---- The stack (one request each)
int NumInterfaces();                                                     // highest slot in use
int GetInterfaceInfo(int i, int* kind, ShortString* name, int max);      // below 0: no slot
int AddInterface(const ShortString& name, int kind, int buffers);        // the slot, or -1
int RemoveInterface(int i);
int GetInterfaceSettings(int i, std::uint32_t* address, std::uint32_t* netmask, std::uint32_t* gateway, int* mtu);
int SetInterfaceSettings(int i, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway, int mtu);
int GetInterfaceIp6(int i, std::uint8_t address[16], std::uint32_t* prefix_length, std::uint8_t gateway[16],
                    std::uint8_t* autoconfig);
int SetInterfaceIp6(int i, const std::uint8_t address[16], std::uint32_t prefix_length,
                    const std::uint8_t gateway[16], std::uint8_t autoconfig);
int GetInterfaceState(int i);  // 0..6, or -1
int SetInterfaceState(int i, int state);
int GetInterfacePacket(int i, void* buffer, int size);  // frame length, 0 when none, -1
int PutInterfacePacket(int i, const void* frame, int length);
int SetEUI(int i, const std::uint8_t id[8]);
int IPv6Autoconfig(int i, int on);
int GetTCPSettings(std::uint32_t* mss, std::uint32_t* window, std::uint32_t* rto_max_seconds);
int SetTCPSettings(std::uint32_t mss, std::uint32_t window, std::uint32_t rto_max_seconds);
int GetTraceSettings(std::uint32_t* word);
int SetTraceSettings(std::uint32_t word);  // low 16 bits
int gettracedata(char* buffer, int max);   // bytes taken, 0 when none
int puttracedata(const char* text, int count);
// The socket at `index` (from 0) as a 65-byte TNetstatEntry; below 0 past the last.
inline constexpr int kNetstatEntrySize = 65;
int netstat(int index, void* entry);

// ---- Settings of the current profile (written through at once)
std::uint32_t GetDNS(int k);  // IPv4 (network order); 0 for an empty or IPv6 slot
int SetDNS(int k, std::uint32_t address);  // stored IPv4-mapped; 0 empties the slot
int GetDNSv6(int k, std::uint8_t address[16]);  // all zero: empty
int SetDNSv6(int k, const std::uint8_t address[16]);
int GetDomain(ShortString* text, int max);
int SetDomain(const ShortString& text);
// The password is stored only with save_password set; a call with it clear
// erases a stored one.
int GetDialerSettings(int i, ShortString* user, int user_max, ShortString* password, int password_max,
                      ShortString* phones, int phones_max, std::uint8_t* save_password, std::uint8_t* auto_redial,
                      int* max_redials, std::uint8_t* dial_option, int* timeout_minutes);
int SetDialerSettings(int i, const ShortString& user, const ShortString& password, const ShortString& phones,
                      std::uint8_t save_password, std::uint8_t auto_redial, int max_redials, std::uint8_t dial_option,
                      int timeout_minutes);
// True with the stored blob (at most *size bytes in, its size out).
bool GetModemProperties(int i, void* data, int* size);
int SetModemProperties(int i, const void* data, int size);

// Integer settings read from text give 0 when absent or not a number.
int get_globalsetting_i(const ShortString& key);
int set_globalsetting_i(const ShortString& key, int value);
int get_globalsetting_s(ShortString* buffer, const ShortString& key);
int set_globalsetting_s(const ShortString& key, const ShortString& value);
int get_profilesetting_i(const ShortString& key);
int set_profilesetting_i(const ShortString& key, int value);
int get_profilesetting_s(ShortString* buffer, const ShortString& key);
int set_profilesetting_s(const ShortString& key, const ShortString& value);
int get_interfacesetting_i(int i, const ShortString& key);
int set_interfacesetting_i(int i, const ShortString& key, int value);
int get_interfacesetting_s(ShortString* buffer, int i, const ShortString& key);
int set_interfacesetting_s(const ShortString& value, int i, const ShortString& key);
// Every change is already written; kept for callers that save at the end.
int savewinsocksettings();

// BOOTP for the online dialer link (else the first online interface): the
// address, netmask and router it gives go to the interface, its DNS servers
// and domain to the current profile. 0, or -1 when no server answered.
int do_bootp();

// Index 0: the current profile; 1, 2, ...: the profiles in name order (kind
// 2: only those holding dialer settings); an empty name past the last.
int get_profilename(ShortString* name, int index, int kind);
int load_profile(const ShortString& name);    // makes it current
int save_profile(const ShortString& name);    // a copy of the current settings; the current stays
int delete_profile(const ShortString& name);

}  // namespace wsock32
