/*
 * Holds a separate last-error number for each thread, turns such numbers into message text, and
 * maps POSIX errno values onto them. The mapping only returns a code; a caller that wants it
 * remembered passes it on to SetLastError.
 */
#include "platform/win32/error.h"

#include <cerrno>

namespace win32 {

namespace {
// Being thread-local, a failure in one thread cannot overwrite the number another thread is about
// to read. Nothing here resets it on success.
thread_local uint32_t last_error = ERROR_SUCCESS;
}

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

std::string ErrorMessageText(uint32_t code) {
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_NOT_OWNER: return "Attempt to release mutex not owned by caller.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_INCOMPLETE: return "Overlapped I/O event is not in a signaled state.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    // The number stays in the text, so code 1234 gives "Unknown error 1234."
    default: return "Unknown error " + std::to_string(code) + ".";
    }
}

// Takes errno as an argument, so the caller must read it before another call can change it. Call
// it only after a failure: 0 has no case of its own and would come back as ERROR_GEN_FAILURE.
uint32_t ErrorFromErrno(int err) {
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOTTY: return ERROR_NOT_SUPPORTED;  // the device lacks that control
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace win32
