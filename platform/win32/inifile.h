// Profile (INI) files: sections of "key=value" lines, read and written with
// the private-profile meanings the programs rely on.
//
// Reading: section and key names compare without regard to ASCII case; the
// first matching section and the first matching key in it count; lines
// beginning with ";" are comments; blanks and tabs around names and values
// are dropped, and then one enclosing pair of matching quotes (double or
// single) is removed from the value. Writing changes that one line (or adds
// the key at the end of its section, or the section at the end of the file)
// and keeps every other line as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

// Where a profile file lies: a name that is not absolute is taken inside the
// configuration folder (ConfigHome); backslashes separate folders.
std::string ProfileFilePath(std::string_view file);

// The value of `key` in `section` of `file`, or `default_value` (trailing
// blanks removed) when there is none. `size` is the size of the caller's
// buffer with its terminating NUL: the text is cut to size - 1 characters
// (empty for size 0).
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view default_value, std::uint32_t size,
                                    std::string_view file);

// Sets `key` in `section` of `file` to `value`, creating what is missing
// (a new file with mode 0600). False, with nothing written, for names or a
// value that the file could not hold: a line break anywhere, an empty key, a
// key with "=" or beginning with ";" or "[", a section with "]", or when the
// file cannot be written.
bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, std::string_view file);

}  // namespace win32
