// Registry keys and values, kept in one human-readable file,
// ConfigHome()/registry.reg:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Quenlo\Winsock\4.0\Utilities]
//   "pingtime"=dword:000003e8
//   "digresourcetype"="A"
//
// String data is written between double quotes with \\, \", \n, \r, \t and
// \xHH escapes; "@" names the default value. Key and value names compare
// without regard to ASCII case and keep the case they were created with.
// Every change is written through at once (atomically, under the file's
// lock), as other processes see registry changes at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using HKEY = std::uint32_t;

inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
inline constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;

// Opens `subkey` below `parent`, creating it and every missing key above it.
// A leading backslash is allowed; empty names between backslashes are not.
LONG RegCreateKeyEx(HKEY parent, std::string_view subkey, HKEY* result);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyEx(HKEY parent, std::string_view subkey, HKEY* result);
LONG RegCloseKey(HKEY key);

// Kind and data of a value. `type` and `data` may be null; `size` (may be
// null only with `data`) gives the buffer size and receives the data's
// size, a string's with its terminating NUL. A buffer too small gives
// ERROR_MORE_DATA and the size needed.
LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::uint8_t* data,
                     DWORD* size);
// Stores a value of kind REG_SZ (text up to the first NUL or `size`) or
// REG_DWORD (exactly 4 bytes); other kinds give ERROR_INVALID_PARAMETER.
LONG RegSetValueEx(HKEY key, std::string_view name, DWORD type, const std::uint8_t* data,
                   DWORD size);
LONG RegDeleteValue(HKEY key, std::string_view name);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKey(HKEY parent, std::string_view subkey);

// The typed reads and writes the programs use; a value of the other kind
// gives ERROR_UNSUPPORTED_TYPE.
LONG RegQueryString(HKEY key, std::string_view name, std::string* value);
LONG RegQueryDword(HKEY key, std::string_view name, DWORD* value);
LONG RegSetString(HKEY key, std::string_view name, std::string_view value);
LONG RegSetDword(HKEY key, std::string_view name, DWORD value);

}  // namespace win32
