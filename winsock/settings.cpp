/*
 * Keeps settings as text files in the configuration folder: a global file, which also names the
 * current profile, and one file per profile. No settings are cached here: a call picks its file by
 * scope and parses it afresh, so a change by another process shows at the next read. Changes run
 * under the folder's lock from the reading to the rename, while plain reads take no lock, because
 * a replaced file is seen old or new but whole. An empty path string stands for failure.
 */
#include "winsock/settings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "winsock/configfolder.h"

namespace wsock32::settings {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr const char* kGlobalFile = "winsock.ini";
constexpr const char* kProfileFolder = "profiles";
constexpr const char* kSuffix = ".ini";

std::string Folder() { return EnsureConfigFolder(); }
std::string LockPath(const std::string& folder) { return folder + "/.lock"; }
std::string GlobalPath(const std::string& folder) { return folder + "/" + kGlobalFile; }

std::string ProfilesFolder(const std::string& folder) {
    const std::string path = folder + "/" + kProfileFolder;
    // A folder that is there already is the normal case, so EEXIST is no failure.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
    return path;
}

std::string ProfilePath(const std::string& folder, const std::string& name) {
    const std::string file = ProfileFileName(name);
    const std::string profiles = ProfilesFolder(folder);
    // Either part can be empty; the result is then "" as a whole and not a stray path such as
    // "/Work.ini".
    return file.empty() || profiles.empty() ? "" : profiles + "/" + file;
}

// Only the interface scope uses the number: kInterface with 2 gives "interface 2".
std::string SectionName(Scope scope, int interface) {
    switch (scope) {
        case Scope::kGlobal: return "global";
        case Scope::kProfile: return "profile";
        case Scope::kInterface: return "interface " + std::to_string(interface);
    }
    return "";
}

std::string CurrentIn(const std::string& folder) {
    Sections global = ReadSections(GlobalPath(folder));
    auto it = global["profiles"].find("current");
    // A missing entry, or a stored name that makes no file name, falls back to the default
    // profile, so callers get a name that ProfileFileName accepts.
    if (it == global["profiles"].end() || ProfileFileName(it->second).empty()) return kDefaultProfile;
    return it->second;
}

// The file a scope lives in, for the current profile.
std::string PathOf(const std::string& folder, Scope scope) {
    // The global file is chosen without looking up the profile, so global settings work without a
    // profiles folder.
    return scope == Scope::kGlobal ? GlobalPath(folder) : ProfilePath(folder, CurrentIn(folder));
}

int Unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Plain(unsigned char c, bool first) {
    // "%" is not plain, so one in a name is escaped and cannot be mistaken for an escape. A
    // leading dot is escaped too: ".a" becomes "%2Ea.ini".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '-' || (c == '.' && !first);
}

// The profile name of a file name; "" when it is not one of ours.
std::string NameOfFile(const std::string& file) {
    // ".ini" alone is too short, and a temporary file such as "Work.ini.tmp.12" fails the suffix
    // test, so neither is listed.
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, kSuffix) != 0) return "";
    std::string name;
    for (std::size_t i = 0; i + 4 < file.size(); ++i) {
        if (file[i] != '%') {
            name += file[i];
            continue;
        }
        // Both hex digits must stand before the suffix: in "a%2F.ini", 8 bytes long, the "%" is at
        // 1 and 1 + 2 + 4 = 7 is still below 8.
        if (i + 2 + 4 >= file.size() + 0 || Unhex(file[i + 1]) < 0 || Unhex(file[i + 2]) < 0) return "";
        name += static_cast<char>(Unhex(file[i + 1]) << 4 | Unhex(file[i + 2]));
        i += 2;
    }
    // Encoding the name again must give the same file name, so that one profile has one file:
    // "%41.ini" decodes to "A", which belongs in "A.ini", and is refused.
    return ProfileFileName(name) == file ? name : "";
}

}  // namespace

std::string ProfileFileName(const std::string& name) {
    if (name.empty() || name.size() > 255) return "";
    static const char* digits = "0123456789ABCDEF";
    std::string file;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (Plain(c, i == 0)) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += digits[c >> 4];
            file += digits[c & 15];
        }
    }
    // An escape takes three bytes, so the encoded length has its own limit: 82 escaped bytes make
    // 246 and just fit with the suffix, 83 make 249 and do not.
    if (file.size() + 4 > 250) return "";
    return file + kSuffix;
}

std::optional<std::string> Read(Scope scope, int interface, const std::string& key) {
    const std::string folder = Folder();
    if (folder.empty()) return std::nullopt;
    // An empty path or a missing file reads as no sections, and both end as nullopt.
    Sections s = ReadSections(PathOf(folder, scope));
    const Section& section = s[SectionName(scope, interface)];
    auto it = section.find(key);
    if (it == section.end()) return std::nullopt;
    return it->second;
}

Section ReadSection(Scope scope, int interface) {
    const std::string folder = Folder();
    if (folder.empty()) return {};
    return ReadSections(PathOf(folder, scope))[SectionName(scope, interface)];
}

bool Write(Scope scope, int interface, const Changes& changes) {
    const std::string folder = Folder();
    if (folder.empty()) return false;
    // Keys are checked before anything is changed, so one bad key refuses the whole batch;
    // FormatSections would drop it without a word.
    for (const auto& change : changes)
        if (!ValidKey(change.first)) return false;
    FileLock hold(LockPath(folder));
    if (!hold.held()) return false;
    // The current profile is read under the lock, so a profile switch of
    // another process cannot slip between choosing the file and writing it.
    const std::string path = PathOf(folder, scope);
    if (path.empty()) return false;
    Sections s = ReadSections(path);
    Section& section = s[SectionName(scope, interface)];
    // Changes apply in order, so the later of two for one key wins. Erasing a key that is not
    // stored is no error.
    for (const auto& [key, value] : changes) {
        if (value) section[key] = *value;
        else section.erase(key);
    }
    return WriteFileAtomically(path, FormatSections(s), kFileMode);
}

std::string CurrentProfile() {
    const std::string folder = Folder();
    return folder.empty() ? kDefaultProfile : CurrentIn(folder);
}

std::vector<std::string> Profiles() {
    std::vector<std::string> names;
    const std::string folder = Folder();
    if (folder.empty()) return {kDefaultProfile};
    if (DIR* d = opendir(ProfilesFolder(folder).c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = NameOfFile(e->d_name);
            if (!name.empty()) names.push_back(std::move(name));
        }
        closedir(d);
    }
    const std::string current = CurrentIn(folder);
    // The current profile may have no file yet, as Write makes it at the first change.
    if (std::find(names.begin(), names.end(), current) == names.end()) names.push_back(current);
    std::sort(names.begin(), names.end());
    return names;
}

bool ProfileExists(const std::string& name) {
    const std::string folder = Folder();
    if (folder.empty()) return false;
    const std::string path = ProfilePath(folder, name);
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

Sections ReadProfile(const std::string& name) {
    const std::string folder = Folder();
    const std::string path = folder.empty() ? "" : ProfilePath(folder, name);
    return path.empty() ? Sections{} : ReadSections(path);
}

bool LoadProfile(const std::string& name) {
    const std::string folder = Folder();
    if (folder.empty() || ProfileFileName(name).empty()) return false;
    FileLock hold(LockPath(folder));
    if (!hold.held()) return false;
    // Tested under the lock, so that DeleteProfile in another process cannot remove the file
    // between the test and the switch.
    if (name != CurrentIn(folder) && access(ProfilePath(folder, name).c_str(), F_OK) != 0) return false;
    Sections global = ReadSections(GlobalPath(folder));
    global["profiles"]["current"] = name;
    return WriteFileAtomically(GlobalPath(folder), FormatSections(global), kFileMode);
}

bool SaveProfile(const std::string& name) {
    const std::string folder = Folder();
    if (folder.empty()) return false;
    const std::string target = ProfilePath(folder, name);
    if (target.empty()) return false;
    FileLock hold(LockPath(folder));
    if (!hold.held()) return false;
    const std::string current = ProfilePath(folder, CurrentIn(folder));
    // Saving the current profile onto itself changes nothing once its file exists. Without a file,
    // the write below makes an empty one, and ProfileExists then answers true.
    if (current == target && access(target.c_str(), F_OK) == 0) return true;
    return WriteFileAtomically(target, FormatSections(ReadSections(current)), kFileMode);
}

bool DeleteProfile(const std::string& name) {
    const std::string folder = Folder();
    if (folder.empty()) return false;
    const std::string path = ProfilePath(folder, name);
    if (path.empty()) return false;
    FileLock hold(LockPath(folder));
    // Without the lock, unlink does not run. Deleting the current profile leaves "current" in the
    // global file, so the name stays listed and its settings read as missing.
    return hold.held() && unlink(path.c_str()) == 0;
}

}  // namespace wsock32::settings
