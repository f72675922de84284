// Win32 error numbers as this platform layer reports them, the calling
// thread's last error, and the message text of each number.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;

uint32_t GetLastError();
void SetLastError(uint32_t code);

// The one-line message of a code ("The I/O operation has been aborted ...");
// unknown codes get a generic text with the number.
std::string ErrorMessageText(uint32_t code);

// The code for an errno from a POSIX call underneath.
uint32_t ErrorFromErrno(int err);

}  // namespace win32
