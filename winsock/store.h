// Settings files: sections of "key=value" lines, read whole, changed under
// the folder's lock file and written back atomically.
//
//     [section]
//     key=value
//
// Values are stored escaped ("\\", "\n", "\r" and "\xHH" for other bytes
// outside 32..126), so any short string survives. Lines that are neither a
// section, a pair nor blank or a "#" comment are skipped when read.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace wsock32 {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

std::string EscapeValue(std::string_view value);
std::string UnescapeValue(std::string_view text);
// A key or section name the format can hold: 1..255 printable bytes without
// "=", "[", "]" or "#", not starting or ending with a blank.
bool ValidKey(std::string_view key);

std::string FormatSections(const Sections& sections);
Sections ParseSections(std::string_view text);

// The file's sections; empty when it does not exist.
Sections ReadSections(const std::string& path);
// Takes the lock file `lock` (exclusive; other processes wait), reads the
// file, lets `edit` change it and, when edit returns true, writes it back
// through a temporary file and a rename with the given mode. False when the
// folder, the lock or the write fails (the file is then unchanged).
bool EditSections(const std::string& lock, const std::string& path, mode_t mode,
                  const std::function<bool(Sections&)>& edit);

// The lock file held for the life of the object; reentrant within a thread
// of the process is not needed: callers take it once per change.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Writes `data` to path through path.tmp.PID and a rename, with the mode.
bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

}  // namespace wsock32
