/*
 * Takes file paths apart, makes them absolute or relative by working on their text, and words
 * Win32 errors as reply lines. FILE_DIR rests on SPLIT_PATH, RELATIVE_TO_CWD on RELATIVE_PATH, and
 * PROGRAM_PATH on EXPAND_PATH. When the system cannot answer, EXPAND_PATH and RELATIVE_TO_CWD hand
 * back the path they were given, and PROGRAM_PATH gives an empty one.
 */
#include "client/common/windosex.h"

#include "client/common/strstuff.h"
#include "platform/win32/error.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace windosex {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

ShortString Cut(std::string_view s, std::size_t room) { return ShortString(s.substr(0, room)); }

// Error messages come as lines of at most this many characters.
constexpr std::size_t kMessageWidth = 80;

// Breaks the text at the last blank that keeps each line within width
// (a word longer than the width is cut); the blank becomes CR LF.
std::string WrapLines(std::string_view text, std::size_t width) {
    std::string out;
    while (text.size() > width) {
        // The search includes the index width itself: with a width of 5, "abcde fgh" breaks at the
        // blank at 5 and the line still has 5 characters.
        std::size_t cut = text.rfind(' ', width);
        // A blank at index 0 would make an empty line, so it counts as none and the text is cut at
        // the width.
        const bool at_blank = cut != std::string_view::npos && cut > 0;
        if (!at_blank) cut = width;
        out.append(text.substr(0, cut));
        out.append("\r\n");
        text.remove_prefix(at_blank ? cut + 1 : cut);
    }
    out.append(text);
    return out;
}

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
    // Searched in the file name alone, so a dot in a folder name starts no extension; ".profile"
    // is all extension and leaves an empty name.
    std::size_t dot = file.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot);

    directory = Cut(dir, directory_room);
    const char last = directory.empty() ? '\0' : directory.text[directory.len - 1];
    if (!directory.empty() && last != '\\' && last != '/') {
        // A directory that fills its room gives up its last character for the separator:
        // "/home/x/" in a room of 5 is cut to "/home" and ends as "/hom/".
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
        // readlink adds no closing zero, so the text is taken by its length n.
        return n > 0 ? EXPAND_PATH(ShortString(std::string_view(buf, static_cast<std::size_t>(n)))) : ShortString();
    }();
    return path;
}

ShortString SYS_ERROR_TEXT(bool success, std::int32_t code) {
    if (success) return ShortString("+OK");
    ShortString r("-ERR (");
    r.append(strstuff::ISTR(code).view());
    r.append(") ");
    r.append(WrapLines(win32::ErrorMessageText(static_cast<std::uint32_t>(code)), kMessageWidth));
    return r;
}

ShortString RELATIVE_PATH(const ShortString& path, const ShortString& base) {
    const ShortString p = strstuff::UPPER(path);
    const ShortString b = strstuff::UPPER(base);
    if (b.empty() || b.len > p.len || p.view().substr(0, b.len) != b.view()) return path;
    const bool at_boundary = IsSeparator(b.text[b.len - 1]) || p.len == b.len || IsSeparator(p.text[b.len]);
    if (!at_boundary) return path;
    // Cut from the path as given, so its case is kept: "/opt/Dialer/logs/a.log" with the base
    // "/OPT/dialer" gives "logs/a.log", and a path equal to its base gives an empty one.
    std::string_view rest = path.view().substr(b.len);
    if (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    return ShortString(rest);
}

ShortString RELATIVE_TO_CWD(const ShortString& path) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return path;
    return RELATIVE_PATH(path, ShortString(buf));
}

}  // namespace windosex
