#include "manager/utilsettings.h"

#include <algorithm>
#include <cstdint>

#include "client/common/strstuff.h"
#include "platform/win32/registry.h"

namespace utilsettings {

namespace {

using win32::HKEY;

constexpr const char* kHostnames = "Hostnames";
constexpr const char* kDnsHosts = "DNSHosts";

// Opens (creating when missing) a key below the utilities key, or that key.
bool OpenKey(std::string_view sub, HKEY* key) {
    std::string path = kUtilitiesKey;
    if (!sub.empty()) path += "\\" + std::string(sub);
    return win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, path, key) == win32::ERROR_SUCCESS;
}

void LoadList(std::string_view sub, std::vector<std::string>& list) {
    HKEY key = 0;
    if (!OpenKey(sub, &key)) return;
    for (std::size_t i = 0; i < kHistoryMax; ++i) {
        std::string text;
        if (win32::RegQueryString(key, std::to_string(i), &text) != win32::ERROR_SUCCESS) break;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(i, list.size())), text);
    }
    win32::RegCloseKey(key);
}

void SaveList(HKEY utilities, std::string_view sub, const std::vector<std::string>& list) {
    win32::RegDeleteKey(utilities, sub);
    HKEY key = 0;
    if (!OpenKey(sub, &key)) return;
    for (std::size_t i = 0; i < list.size(); ++i) win32::RegSetString(key, std::to_string(i), list[i]);
    win32::RegCloseKey(key);
}

bool LoadNumber(HKEY key, std::string_view name, std::string& text) {
    win32::DWORD value = 0;
    if (win32::RegQueryDword(key, name, &value) != win32::ERROR_SUCCESS) return false;
    text = strstuff::ISTR(static_cast<std::int32_t>(value)).str();
    return true;
}

void SaveNumber(HKEY key, std::string_view name, const std::string& text) {
    win32::RegSetDword(key, name, static_cast<win32::DWORD>(strstuff::STRI(ShortString(text))));
}

}  // namespace

void RememberText(std::vector<std::string>& list, std::string_view text) {
    const std::string t(text.substr(0, 255));
    auto at = std::find(list.begin(), list.end(), t);
    if (at != list.end()) {
        list.erase(at);
    } else {
        while (list.size() >= kHistoryMax) list.pop_back();
    }
    list.insert(list.begin(), t);
}

void LoadUtilitySettings(TUtilitySettings& s) {
    LoadList(kHostnames, s.HostNames);
    LoadList(kDnsHosts, s.DnsHosts);
    HKEY key = 0;
    if (!OpenKey("", &key)) return;
    // Each read depends on the one before: the first missing value (a first
    // run) leaves this one and the rest as they were.
    std::string ping_time = s.PingTime, ping_size = s.PingSize, trace_time = s.TraceTime, trace_hops = s.TraceHops;
    std::string type;
    if (LoadNumber(key, "pingtime", ping_time)) {
        s.PingTime = ping_time;
        if (LoadNumber(key, "pingsize", ping_size)) {
            s.PingSize = ping_size;
            if (LoadNumber(key, "tracetime", trace_time)) {
                s.TraceTime = trace_time;
                if (LoadNumber(key, "tracehops", trace_hops)) {
                    s.TraceHops = trace_hops;
                    if (win32::RegQueryString(key, "digresourcetype", &type) == win32::ERROR_SUCCESS)
                        s.ResourceType = type;
                }
            }
        }
    }
    win32::RegCloseKey(key);
}

void SaveUtilitySettings(const TUtilitySettings& s) {
    HKEY key = 0;
    if (!OpenKey("", &key)) return;
    SaveList(key, kHostnames, s.HostNames);
    SaveList(key, kDnsHosts, s.DnsHosts);
    SaveNumber(key, "pingtime", s.PingTime);
    SaveNumber(key, "pingsize", s.PingSize);
    SaveNumber(key, "tracetime", s.TraceTime);
    SaveNumber(key, "tracehops", s.TraceHops);
    win32::RegSetString(key, "digresourcetype", s.ResourceType);
    win32::RegCloseKey(key);
}

}  // namespace utilsettings
