#include "winsock/configfolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace wsock32 {

std::string ConfigFolder() {
    if (const char* home = std::getenv("QUENLO_HOME"); home && *home) return home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/quenlo";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/quenlo";
    return {};
}

std::string EnsureConfigFolder() {
    const std::string folder = ConfigFolder();
    if (folder.empty()) return {};
    // Every missing part of the path, as mkdir -p does.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : "";
}

}  // namespace wsock32
