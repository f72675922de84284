// Named mutexes of the machine: a lock file ROOT/BaseNamedObjects/NAME.
//
// A mutex exists while some process holds a handle on it: every handle holds
// a shared lock on the file, and a creation that cannot take the file's
// exclusive lock finds the mutex existing. A guard file keeps the check and
// the step down to the shared lock from interleaving with another creation.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

using HANDLE = std::intptr_t;
inline constexpr HANDLE kInvalidHandle = 0;

inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;

// The named mutex, not owned. GetLastError() is then ERROR_ALREADY_EXISTS
// when it existed before (the handle is valid all the same), ERROR_SUCCESS
// when this call made it, or another code with kInvalidHandle.
HANDLE CreateMutex(const std::string& name);
// Ends the handle; the mutex ceases to exist with its last handle.
bool CloseHandle(HANDLE handle);
// The error code the calling thread's last call of this layer left.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

}  // namespace win32
