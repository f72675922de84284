/*
 * Keeps a registry as text in one file under ConfigHome() and answers Windows-style registry calls
 * from it. No parsed copy outlives a call: a query reads and parses the file afresh through
 * LoadHive, while a change goes through ChangeHive, which parses, edits and formats the text
 * inside UpdateStoreFile. A handle stands for a full key path in a table guarded by
 * g_handles_lock, and the path is looked up again at each use. Callers start at
 * HKEY_LOCAL_MACHINE, which needs no opening, and create or open keys below it. The string and
 * dword helpers at the end wrap the general query and set calls.
 */
#include "platform/win32/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/storefile.h"

namespace win32 {
namespace {

constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";

// An empty name is the key's default value, written as @ in the file. REG_SZ data is held without
// its terminator; REG_DWORD data has exactly 4 bytes in the machine's byte order, and Format
// relies on that length.
struct Value {
    std::string name;
    DWORD type = REG_SZ;
    std::string data;  // the text of REG_SZ, the 4 bytes of REG_DWORD
};

// Keys form a flat list; the tree exists only in the backslashes of their paths.
struct Key {
    std::string path;  // full path from the root name
    std::vector<Value> values;
};

using Hive = std::vector<Key>;

// Folds ASCII letters alone, so the bytes of other characters must match exactly, whatever the
// locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The separator test keeps ROOT\AB from counting as a subkey of ROOT\A.
bool IsSubkeyOf(std::string_view path, std::string_view parent) {
    return path.size() > parent.size() + 1 && path[parent.size()] == '\\' &&
           SameName(path.substr(0, parent.size()), parent);
}

std::string HivePath() { return ConfigHome() + "/registry.reg"; }

// ---- the file's text ----

const char kHex[] = "0123456789abcdef";

// Line breaks must be escaped because Parse cuts the text into lines before it looks at quotes.
// Other control bytes become two hex digits, 0x1f as \x1f; bytes from 0x80 up pass unchanged.
void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text at the start of `s`, leaving `s` after its closing quote.
std::optional<std::string> TakeQuoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::string out;
    size_t i = 1;
    for (;;) {
        if (i >= s.size()) return std::nullopt;
        char c = s[i++];
        if (c == '"') break;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return std::nullopt;
        char e = s[i++];
        switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            // Exactly two digits follow: \x41 gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 > s.size()) return std::nullopt;
            int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    // The view moves only on success, and past the closing quote, so Parse can check what follows.
    s.remove_prefix(i);
    return out;
}

// One malformed line fails the whole parse; the callers then return ERROR_BADDB, and ChangeHive
// leaves the file as it is. Blank lines and lines starting with ; are skipped and not kept, so the
// next change writes the file without them.
std::optional<Hive> Parse(std::string_view text) {
    Hive hive;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // The path needs at least one character between the brackets. It is taken literally,
            // without escapes, which is why ChildPath refuses control characters.
            if (line.back() != ']' || line.size() < 3) return std::nullopt;
            hive.push_back(Key{std::string(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        // A value belongs to the last key line above it, so one before any key is an error.
        if (hive.empty()) return std::nullopt;
        Value v;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            std::optional<std::string> name = TakeQuoted(line);
            if (!name) return std::nullopt;
            v.name = std::move(*name);
        }
        if (line.empty() || line.front() != '=') return std::nullopt;
        line.remove_prefix(1);
        if (line.starts_with("dword:")) {
            line.remove_prefix(6);
            // Exactly eight digits fill the 32 bits without overflow and leave no trailing text:
            // 0000001f gives 31.
            if (line.size() != 8) return std::nullopt;
            DWORD d = 0;
            for (char c : line) {
                int h = HexDigit(c);
                if (h < 0) return std::nullopt;
                d = d * 16 + static_cast<DWORD>(h);
            }
            v.type = REG_DWORD;
            v.data.assign(reinterpret_cast<const char*>(&d), 4);
        } else {
            std::optional<std::string> data = TakeQuoted(line);
            if (!data || !line.empty()) return std::nullopt;
            v.type = REG_SZ;
            v.data = std::move(*data);
        }
        hive.back().values.push_back(std::move(v));
    }
    return hive;
}

std::string Format(const Hive& hive) {
    std::string out;
    for (const Key& key : hive) {
        if (!out.empty()) out += '\n';
        out += '[' + key.path + "]\n";
        for (const Value& v : key.values) {
            if (v.name.empty()) out += '@';
            else AppendQuoted(out, v.name);
            out += '=';
            if (v.type == REG_DWORD) {
                DWORD d = 0;
                std::memcpy(&d, v.data.data(), 4);
                out += "dword:";
                // Eight digits, from the top four bits down, so 31 becomes 0000001f on any byte
                // order and Parse finds the length it demands.
                for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(d >> shift) & 15];
            } else {
                AppendQuoted(out, v.data);
            }
            out += '\n';
        }
    }
    return out;
}

// The pointer leads into the vector, so adding or removing a key makes it invalid. Of two entries
// with the same path, the first is found.
Key* FindKey(Hive& hive, std::string_view path) {
    for (Key& k : hive)
        if (SameName(k.path, path)) return &k;
    return nullptr;
}

Value* FindValue(Key& key, std::string_view name) {
    for (Value& v : key.values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

// ---- handles ----

std::mutex g_handles_lock;
// Maps open handles to key paths, not to Key objects, since each call parses a new hive. A handle
// thus outlives its key: after a deletion its use gives ERROR_KEY_DELETED, and it works again once
// the same path is recreated.
std::map<HKEY, std::string> g_handles;
HKEY g_next_handle = 0x100;

// Returns a copy, so the caller can work on the path after the lock is released. The predefined
// root is answered without the table, which never holds it.
std::optional<std::string> HandlePath(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return std::string(kRootName);
    std::lock_guard<std::mutex> hold(g_handles_lock);
    auto it = g_handles.find(key);
    if (it == g_handles.end()) return std::nullopt;
    return it->second;
}

HKEY NewHandle(std::string path) {
    std::lock_guard<std::mutex> hold(g_handles_lock);
    HKEY h;
    do {
        h = g_next_handle;
        // Handles run from 0x100 to 0x7ffffffc in steps of 4, then start over; the loop passes by
        // those still open after a wrap. This leaves 0 and the range from 0x80000000 up unused.
        g_next_handle = g_next_handle + 4 >= 0x80000000u ? 0x100 : g_next_handle + 4;
    } while (g_handles.count(h) != 0);
    g_handles.emplace(h, std::move(path));
    return h;
}

// The full path of `subkey` below the key `parent`, each name checked.
LONG ChildPath(HKEY parent, std::string_view subkey, std::string* out) {
    std::optional<std::string> base = HandlePath(parent);
    if (!base) return ERROR_INVALID_HANDLE;
    // One leading backslash is tolerated, and a trailing one ends the loop without harm, but an
    // empty name in the middle, as in A\\B, is refused. An empty subkey gives the parent's own
    // path.
    if (!subkey.empty() && subkey.front() == '\\') subkey.remove_prefix(1);
    std::string path = *base;
    while (!subkey.empty()) {
        size_t cut = subkey.find('\\');
        std::string_view name = subkey.substr(0, cut);
        if (name.empty()) return ERROR_INVALID_PARAMETER;
        // A line break in a name would split the key's line in the file, as paths are written
        // there without escapes.
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7f) return ERROR_INVALID_PARAMETER;
        path += '\\';
        path += name;
        subkey.remove_prefix(cut == std::string_view::npos ? subkey.size() : cut + 1);
    }
    *out = std::move(path);
    return ERROR_SUCCESS;
}

// Reads the hive for a query; a missing file is an empty hive.
LONG LoadHive(Hive* hive) {
    int error = 0;
    std::optional<std::string> text = ReadStoreFile(HivePath(), &error);
    // The error is tested first, because only an absent text without an error counts as a missing
    // file.
    if (error != 0) return ERROR_ACCESS_DENIED;
    if (!text) {
        hive->clear();
        return ERROR_SUCCESS;
    }
    std::optional<Hive> parsed = Parse(*text);
    if (!parsed) return ERROR_BADDB;
    *hive = std::move(*parsed);
    return ERROR_SUCCESS;
}

// Runs `change` on the hive under the file's lock and writes the result
// back when `change` succeeds and changed something.
template <typename Change>
LONG ChangeHive(Change change) {
    // Carries the answer of the callback out, as the callback itself can only say whether to
    // write.
    LONG result = ERROR_SUCCESS;
    int rc = UpdateStoreFile(HivePath(), [&](std::optional<std::string>& text) {
        Hive hive;
        if (text) {
            std::optional<Hive> parsed = Parse(*text);
            if (!parsed) {
                result = ERROR_BADDB;
                return false;
            }
            hive = std::move(*parsed);
        }
        bool changed = false;
        result = change(hive, changed);
        if (result != ERROR_SUCCESS || !changed) return false;
        text = Format(hive);
        return true;
    });
    // A registry error from the callback takes precedence; a file error is reported only when the
    // change itself went well.
    if (rc != 0 && result == ERROR_SUCCESS) result = rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
    return result;
}

}  // namespace

LONG RegCreateKeyEx(HKEY parent, std::string_view subkey, HKEY* result) {
    std::string path;
    if (LONG rc = ChildPath(parent, subkey, &path); rc != ERROR_SUCCESS) return rc;
    LONG rc = ChangeHive([&](Hive& hive, bool& changed) {
        // Every key on the way down exists afterwards, the root included.
        for (size_t cut = path.find('\\');; cut = path.find('\\', cut + 1)) {
            // For ROOT\A\B the rounds see ROOT, ROOT\A and ROOT\A\B; the last has cut at npos,
            // which makes substr take the whole path.
            std::string_view upto = std::string_view(path).substr(0, cut);
            // The root gets no entry here; RegSetValueEx adds one when a value is first set on it.
            if (FindKey(hive, upto) == nullptr && upto != kRootName) {
                hive.push_back(Key{std::string(upto), {}});
                changed = true;
            }
            if (cut == std::string::npos) break;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    *result = NewHandle(std::move(path));
    return ERROR_SUCCESS;
}

LONG RegOpenKeyEx(HKEY parent, std::string_view subkey, HKEY* result) {
    std::string path;
    if (LONG rc = ChildPath(parent, subkey, &path); rc != ERROR_SUCCESS) return rc;
    // The root counts as existing even when the file is missing or has no entry for it, so the
    // hive is not read.
    if (path != kRootName) {
        Hive hive;
        if (LONG rc = LoadHive(&hive); rc != ERROR_SUCCESS) return rc;
        if (FindKey(hive, path) == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    *result = NewHandle(std::move(path));
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    // The root has no table entry, so closing it does nothing and succeeds. Any other handle can
    // be closed once; a second close gives ERROR_INVALID_HANDLE.
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> hold(g_handles_lock);
    return g_handles.erase(key) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::uint8_t* data,
                     DWORD* size) {
    // The size is room on entry and need on return, so a buffer without one is refused. Without a
    // buffer the call just reports type and size.
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    std::optional<std::string> path = HandlePath(key);
    if (!path) return ERROR_INVALID_HANDLE;
    Hive hive;
    if (LONG rc = LoadHive(&hive); rc != ERROR_SUCCESS) return rc;
    Key* k = FindKey(hive, *path);
    // A root without an entry merely has no values, while any other missing key was deleted after
    // the handle was made.
    if (k == nullptr) return *path == kRootName ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    Value* v = FindValue(*k, name);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = v->type;
    // The terminator counts for text: abc needs 4 bytes, so a room of 3 gives ERROR_MORE_DATA with
    // 4 in *size and nothing copied.
    DWORD needed = static_cast<DWORD>(v->data.size() + (v->type == REG_SZ ? 1 : 0));
    if (size == nullptr) return ERROR_SUCCESS;
    DWORD room = *size;
    *size = needed;
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < needed) return ERROR_MORE_DATA;
    std::memcpy(data, v->data.data(), v->data.size());
    if (v->type == REG_SZ) data[v->data.size()] = 0;
    return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::string_view name, DWORD type, const std::uint8_t* data,
                   DWORD size) {
    std::string bytes;
    if (type == REG_SZ) {
        const char* text = reinterpret_cast<const char*>(data);
        // Text ends at its first NUL or at size, whichever comes first, so a caller may count the
        // terminator or not. Null data stores an empty text.
        size_t len = data == nullptr ? 0 : strnlen(text, size);
        bytes.assign(text == nullptr ? "" : text, len);
    } else if (type == REG_DWORD) {
        if (data == nullptr || size != 4) return ERROR_INVALID_PARAMETER;
        bytes.assign(reinterpret_cast<const char*>(data), 4);
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    std::optional<std::string> path = HandlePath(key);
    if (!path) return ERROR_INVALID_HANDLE;
    return ChangeHive([&](Hive& hive, bool& changed) {
        Key* k = FindKey(hive, *path);
        if (k == nullptr) {
            // A handle left over from a deleted key must not bring the key back; only the root is
            // added on demand.
            if (*path != kRootName) return ERROR_KEY_DELETED;
            hive.push_back(Key{*path, {}});
            k = &hive.back();
        }
        Value* v = FindValue(*k, name);
        if (v == nullptr) {
            k->values.push_back(Value{std::string(name), type, bytes});
        } else {
            v->type = type;
            v->data = bytes;
        }
        // Set even when the new value equals the old one, so each successful call writes the file.
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, std::string_view name) {
    std::optional<std::string> path = HandlePath(key);
    if (!path) return ERROR_INVALID_HANDLE;
    return ChangeHive([&](Hive& hive, bool& changed) {
        Key* k = FindKey(hive, *path);
        if (k == nullptr) return *path == kRootName ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (SameName(it->name, name)) {
                // The erase invalidates the iterator, so the loop must be left at once.
                k->values.erase(it);
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegDeleteKey(HKEY parent, std::string_view subkey) {
    std::string path;
    if (LONG rc = ChildPath(parent, subkey, &path); rc != ERROR_SUCCESS) return rc;
    if (path == kRootName) return ERROR_ACCESS_DENIED;
    return ChangeHive([&](Hive& hive, bool& changed) {
        // A key with subkeys is refused, as removing its entry alone would leave them without a
        // parent. Its values go with it.
        for (const Key& k : hive)
            if (IsSubkeyOf(k.path, path)) return ERROR_ACCESS_DENIED;
        for (auto it = hive.begin(); it != hive.end(); ++it) {
            if (SameName(it->path, path)) {
                hive.erase(it);
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegQueryString(HKEY key, std::string_view name, std::string* value) {
    DWORD type = 0, size = 0;
    if (LONG rc = RegQueryValueEx(key, name, &type, nullptr, &size); rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ) return ERROR_UNSUPPORTED_TYPE;
    // The value may change between the two reads; the second read decides.
    for (int tries = 0; tries < 4; ++tries) {
        // The size comes from the previous query. If the text has grown since, ERROR_MORE_DATA
        // brings the new size and the next round allocates that; after four rounds the call gives
        // up.
        std::string buf(size, '\0');
        LONG rc = RegQueryValueEx(key, name, &type, reinterpret_cast<std::uint8_t*>(buf.data()), &size);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return rc;
        if (type != REG_SZ) return ERROR_UNSUPPORTED_TYPE;
        // Drops the terminator, and any surplus if the text has shrunk since the size was asked.
        buf.resize(size > 0 ? size - 1 : 0);
        *value = std::move(buf);
        return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
}

LONG RegQueryDword(HKEY key, std::string_view name, DWORD* value) {
    DWORD type = 0;
    std::uint8_t buf[4];
    DWORD size = sizeof buf;
    LONG rc = RegQueryValueEx(key, name, &type, buf, &size);
    // A REG_DWORD always fits in 4 bytes, so ERROR_MORE_DATA can only mean a longer text. A text
    // of up to three characters fits too, hence the check of the type.
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && type != REG_DWORD)) return ERROR_UNSUPPORTED_TYPE;
    if (rc != ERROR_SUCCESS) return rc;
    std::memcpy(value, buf, 4);
    return ERROR_SUCCESS;
}

LONG RegSetString(HKEY key, std::string_view name, std::string_view value) {
    // The copy supplies the terminator that a string_view may lack. A NUL inside the value cuts
    // the stored text there, as RegSetValueEx stops at the first one.
    std::string text(value);
    return RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

LONG RegSetDword(HKEY key, std::string_view name, DWORD value) {
    std::uint8_t buf[4];
    std::memcpy(buf, &value, 4);
    return RegSetValueEx(key, name, REG_DWORD, buf, 4);
}

}  // namespace win32
