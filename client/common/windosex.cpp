#include "client/common/windosex.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace windosex {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

ShortString Cut(std::string_view s, std::size_t room) { return ShortString(s.substr(0, room)); }

}  // namespace

ShortString EXPAND_PATH(const ShortString& path) {
    if (path.empty()) return path;
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path.str()), ec);
    if (ec) return path;
    return ShortString(full.lexically_normal().native());
}

void SPLIT_PATH(const ShortString& path, ShortString& directory, std::size_t directory_room,
                ShortString& extension, std::size_t extension_room, ShortString& name, std::size_t name_room) {
    std::string_view s = path.view();
    std::size_t cut = s.size();
    while (cut > 0 && !IsSeparator(s[cut - 1])) --cut;
    std::string_view dir = s.substr(0, cut);
    std::string_view file = s.substr(cut);
    std::size_t dot = file.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot);

    directory = Cut(dir, directory_room);
    const char last = directory.empty() ? '\0' : directory.text[directory.len - 1];
    if (!directory.empty() && last != '\\' && last != '/') {
        if (directory.len == directory_room) --directory.len;
        if (directory.len < directory_room) directory.append(s.find('/') != std::string_view::npos ? '/' : '\\');
    }
    extension = Cut(ext, extension_room);
    name = Cut(file.substr(0, file.size() - ext.size()), name_room);
}

ShortString FILE_DIR(const ShortString& path) {
    ShortString directory, extension, name;
    SPLIT_PATH(path, directory, ShortString::kMax, extension, ShortString::kMax, name, ShortString::kMax);
    return directory;
}

const ShortString& PROGRAM_PATH() {
    static const ShortString path = [] {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        return n > 0 ? EXPAND_PATH(ShortString(std::string_view(buf, static_cast<std::size_t>(n)))) : ShortString();
    }();
    return path;
}

}  // namespace windosex
