/*
 * Turns maps of sections into text and back, and replaces files so that a reader sees either the
 * old content or the new. A change reads the whole file, edits the map and writes all of it back;
 * the lock must be held from the read to the rename, or a change made in between is lost. Escaping
 * and parsing belong together: the parser splits at newlines and trims blanks, so EscapeValue
 * hides the bytes this would damage. Comments and skipped lines do not enter the map, so a rewrite
 * drops them.
 */
#include "winsock/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wsock32 {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// A blank is escaped only at the start or the end, where ParseSections would trim it: " a b"
// becomes "\x20a b".
std::string EscapeValue(std::string_view value) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 32 || c > 126 || (c == ' ' && (out.empty()))) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    // A trailing blank would be lost to trimming.
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
        out += "\\x20";
    }
    return out;
}

std::string UnescapeValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        if (e == 'n') {
            out += '\n';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 'x' && i + 2 < text.size() + 0 && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) << 4 | HexDigit(text[i + 2]));
            i += 2;
        } else {
            // Takes the byte after the backslash as it stands, which also turns a doubled
            // backslash into one. A malformed "\x4" gives "x4".
            out += e;
        }
    }
    return out;
}

bool ValidKey(std::string_view key) {
    if (key.empty() || key.size() > 255 || key.front() == ' ' || key.back() == ' ') return false;
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c > 126 || c == '=' || c == '[' || c == ']' || c == '#') return false;
    }
    return true;
}

std::string FormatSections(const Sections& sections) {
    std::string out;
    for (const auto& [name, section] : sections) {
        // An empty section is left out, so erasing its last key removes the header too.
        if (section.empty() || !ValidKey(name)) continue;
        if (!out.empty()) out += '\n';
        out += "[" + name + "]\n";
        for (const auto& [key, value] : section)
            if (ValidKey(key)) out += key + "=" + EscapeValue(value) + "\n";
    }
    return out;
}

Sections ParseSections(std::string_view text) {
    Sections sections;
    std::string current;
    bool in_section = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = Trim(text.substr(0, nl));
        // The last line may lack its newline; the whole rest is then removed, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = std::string(Trim(line.substr(1, line.size() - 2)));
            // A header with a bad name stops storing until the next good one, so its pairs do not
            // land in the section before it.
            in_section = ValidKey(current);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!in_section || eq == std::string_view::npos) continue;
        const std::string key(Trim(line.substr(0, eq)));
        // The first "=" splits the line, so "a=b=c" stores "b=c" under "a". A repeated key keeps
        // its last value.
        if (ValidKey(key)) sections[current][key] = UnescapeValue(Trim(line.substr(eq + 1)));
    }
    return sections;
}

Sections ReadSections(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 22)) text.append(buf, n);
        std::fclose(f);
    }
    return ParseSections(text);
}

FileLock::FileLock(const std::string& path) {
    // The lock belongs to this opening of the file, so a second FileLock on the same path waits
    // even within one thread, and a nested one would wait for ever. Close-on-exec keeps a started
    // program from holding the lock further.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int r;
    do {
        r = flock(fd_, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    // The file lies beside its target because rename does not cross file systems. The name has
    // only the process id, so threads writing the same path need the lock.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;  // the umask must not widen or narrow it
    std::size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the new name does not stand for unwritten data
    // after a crash. Both calls come before "&& ok" so that the descriptor is closed even after a
    // failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool EditSections(const std::string& lock, const std::string& path, mode_t mode,
                  const std::function<bool(Sections&)>& edit) {
    FileLock hold(lock);
    if (!hold.held()) return false;
    Sections sections = ReadSections(path);
    if (!edit(sections)) return true;
    return WriteFileAtomically(path, FormatSections(sections), mode);
}

}  // namespace wsock32
