// Named mutexes of the machine: a lock file ROOT/BaseNamedObjects/NAME.
//
// A mutex exists while some process holds a handle on it: every handle holds
// a shared lock on the file, and a creation that cannot take the file's
// exclusive lock finds the mutex existing. A guard file keeps the check and
// the step down to the shared lock from interleaving with another creation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/handle.h"

namespace win32 {

// A handle of the layer's table (handle.h); 0 is no handle.
inline constexpr HANDLE kInvalidHandle = 0;

// The named mutex, not owned. GetLastError() is then ERROR_ALREADY_EXISTS
// when it existed before (the handle is valid all the same), ERROR_SUCCESS
// when this call made it, or another code with kInvalidHandle.
HANDLE CreateMutex(const std::string& name);
// A literal must not pick handle.h's CreateMutex(bool initial_owner).
inline HANDLE CreateMutex(const char* name) { return CreateMutex(std::string(name)); }
// CloseHandle (handle.h) ends the handle; the mutex ceases to exist with its
// last handle.

}  // namespace win32
