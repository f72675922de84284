/*
 * Reads and writes single values in INI text through one shared line parser, so both sides agree
 * on what counts as a section or a key. A file is loaded whole and cut into views that keep their
 * line ends; each view is then classified. The reader stops at the first match, while the writer
 * rebuilds the text inside the UpdateStoreFile callback, copying the other lines unchanged.
 */
#include "platform/win32/inifile.h"

#include <optional>
#include <vector>

#include "platform/win32/storefile.h"

namespace win32 {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Line ends are removed only at the back, where SplitLines leaves them. The result is a view into
// the same characters, so it lives no longer than they do.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// One line of the file as the reader sees it.
struct Line {
    // kOther covers blank lines, comments, a "[" without "]" and text without "="; readers pass
    // over these and rewrites keep them. The views below point into the file text, which must
    // outlive the Line.
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // trimmed value of a key line
};

Line Classify(std::string_view raw) {
    std::string_view s = Trim(raw);
    Line line;
    if (s.empty() || s.front() == ';') return line;
    if (s.front() == '[') {
        // The first "]" ends the name and the rest of the line is ignored, so "[Port] x" is the
        // section "Port".
        size_t close = s.find(']');
        if (close == std::string_view::npos) return line;
        line.kind = Line::kSection;
        line.name = Trim(s.substr(1, close - 1));
        return line;
    }
    // Only the first "=" separates: "a=b=c" is key "a" with value "b=c".
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return line;
    line.kind = Line::kKey;
    line.name = Trim(s.substr(0, eq));
    line.value = Trim(s.substr(eq + 1));
    return line;
}

// The file cut into lines, each with its line end, so that a rewrite keeps
// what it does not change byte for byte.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // The line break belongs to the line before it: "a\nb" becomes "a\n" and "b", and joining
        // the pieces gives back the text.
        size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return lines;
}

std::string_view Unquote(std::string_view v) {
    // The length test keeps a lone quote from serving as both ends. Just one pair goes, and mixed
    // quotes stay.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string ProfileFilePath(std::string_view file) {
    std::string path(file);
    // Backslashes are turned first, so a name beginning with one also counts as absolute in the
    // test that follows.
    for (char& c : path)
        if (c == '\\') c = '/';
    if (!path.empty() && path.front() == '/') return path;
    return ConfigHome() + "/" + path;
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view default_value, std::uint32_t size,
                                    std::string_view file) {
    std::string result;
    // Tracked apart from the result, because a key that is present with an empty value must return
    // empty text and not the default.
    bool found = false;
    std::optional<std::string> text = ReadStoreFile(ProfileFilePath(file));
    if (text) {
        bool in_section = false;
        for (std::string_view raw : SplitLines(*text)) {
            Line line = Classify(raw);
            if (line.kind == Line::kSection) {
                // Only the first section of the name counts.
                if (in_section) break;
                in_section = SameName(line.name, Trim(section));
            } else if (in_section && line.kind == Line::kKey && SameName(line.name, Trim(key))) {
                result = Unquote(line.value);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        std::string_view d = default_value;
        while (!d.empty() && IsBlank(d.back())) d.remove_suffix(1);
        result = d;
    }
    // Must come before the cut: size is unsigned, and 0 - 1 would wrap to a huge limit. With size
    // 5, at most 4 characters remain.
    if (size == 0) return {};
    if (result.size() > size - 1) result.resize(size - 1);
    return result;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, std::string_view file) {
    std::string_view sec = Trim(section), k = Trim(key);
    // Tests the untrimmed arguments, because Trim would already have removed a trailing line break
    // and let the name pass.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    // Classify would read such a line back differently: key "a=b" would become key "a", and a
    // leading ";" or "[" would make it no key at all.
    if (k.empty() || k.find('=') != std::string_view::npos || k.front() == ';' || k.front() == '[')
        return false;
    if (sec.find(']') != std::string_view::npos) return false;

    std::string entry = std::string(k) + "=" + std::string(value);
    int rc = UpdateStoreFile(ProfileFilePath(file), [&](std::optional<std::string>& text) {
        // The line views point into this copy, so they stay valid when text is replaced. A missing
        // file acts as an empty one and ends up holding just the new section.
        std::string old = text ? *text : std::string();
        std::vector<std::string_view> lines = SplitLines(old);
        // Added lines follow the style of the file's first line.
        std::string_view eol = "\n";
        if (!lines.empty() && lines.front().size() >= 2 && lines.front().ends_with("\r\n")) eol = "\r\n";

        // lines.size() stands for "section not found". For the lines "[A]", "x=1", "", "[B]" and a
        // new key in A, insert_at goes to 1 at the header and 2 after "x=1"; the blank line leaves
        // it there, so the key lands before the gap.
        size_t section_at = lines.size(), insert_at = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            Line line = Classify(lines[i]);
            if (section_at == lines.size()) {
                if (line.kind == Line::kSection && SameName(line.name, sec)) {
                    section_at = i;
                    insert_at = i + 1;
                }
                continue;
            }
            // Stops at the next header, as the reader does; a later section of the same name is
            // not searched.
            if (line.kind == Line::kSection) break;
            if (line.kind == Line::kKey && SameName(line.name, k)) {
                // The replaced line keeps its own ending, including none at all on an unfinished
                // last line.
                std::string_view end = lines[i].ends_with("\r\n") ? "\r\n" : lines[i].ends_with("\n") ? "\n" : "";
                std::string out;
                for (size_t j = 0; j < lines.size(); ++j) {
                    if (j == i) {
                        // The key keeps the spelling it has in the file.
                        out += std::string(line.name) + "=" + std::string(value);
                        out += end;
                    } else {
                        out += lines[j];
                    }
                }
                text = std::move(out);
                return true;
            }
            // A new key goes after the last non-blank line of its section.
            if (!Trim(lines[i]).empty()) insert_at = i + 1;
        }

        std::string out;
        if (section_at == lines.size()) {
            out = old;
            // An unfinished last line is ended first, or the header would be glued to it. The
            // second eol leaves a blank line before the section; an empty file gets neither.
            if (!out.empty() && out.back() != '\n') out += eol;
            if (!out.empty()) out += eol;
            out += "[" + std::string(sec) + "]";
            out += eol;
            out += entry;
            out += eol;
        } else {
            for (size_t j = 0; j < insert_at; ++j) out += lines[j];
            // Needed when the section ends the file without a line break: "[A]\nx=1" plus y=2
            // becomes "[A]\nx=1\ny=2\n".
            if (!out.empty() && out.back() != '\n') out += eol;
            out += entry;
            out += eol;
            for (size_t j = insert_at; j < lines.size(); ++j) out += lines[j];
        }
        text = std::move(out);
        return true;
    });
    return rc == 0;
}

}  // namespace win32
