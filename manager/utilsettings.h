// The utilities page's histories and the settings it keeps in the registry
// from one run to the next, without the window system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace utilsettings {

inline constexpr std::size_t kHistoryMax = 20;
inline constexpr const char* kUtilitiesKey = "\\SOFTWARE\\Quenlo\\Winsock\\4.0\\Utilities";

// Puts text at the top of a history: moved there when it is held already,
// else added, pushing out the oldest once 20 are held. Text is cut to 255.
void RememberText(std::vector<std::string>& list, std::string_view text);

// The page's texts as the controls hold them; the defaults are the design's.
struct TUtilitySettings {
    std::vector<std::string> HostNames;  // newest first
    std::vector<std::string> DnsHosts;   // newest first
    std::string PingTime = "1000";
    std::string PingSize = "100";
    std::string TraceTime = "3";
    std::string TraceHops = "30";
    std::string ResourceType = "A";
};

// Reads the histories, then the four numbers and the type; stops at the
// first value it cannot read and keeps what it had for the rest.
void LoadUtilitySettings(TUtilitySettings& s);
// Writes the histories afresh (nothing but the list stays under them), the
// four numbers (0 for a text that is not one) and the type.
void SaveUtilitySettings(const TUtilitySettings& s);

}  // namespace utilsettings
