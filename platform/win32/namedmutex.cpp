#include "platform/win32/namedmutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/objects.h"

namespace win32 {
namespace {

thread_local std::uint32_t last_error = ERROR_SUCCESS;

// A name is one file name: no separators, nothing hidden.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
    return true;
}

int OpenLockFile(const std::string& path) {
    // Readable by the group suffices for flock; O_NOFOLLOW keeps a planted link out.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    struct stat st {};
    // The creator's umask must not keep the group out.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0640) fchmod(fd, 0640);
    return fd;
}

int Flock(int fd, int op) {
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

std::uint32_t ErrorOf(int e) { return e == EACCES || e == EPERM || e == ELOOP ? ERROR_ACCESS_DENIED : 1; }

}  // namespace

HANDLE CreateMutex(const std::string& name) {
    if (!ValidName(name)) {
        last_error = ERROR_INVALID_NAME;
        return kInvalidHandle;
    }
    const std::string folder = SharedFolder("BaseNamedObjects");
    if (folder.empty()) {
        last_error = ERROR_ACCESS_DENIED;
        return kInvalidHandle;
    }
    const int guard = OpenLockFile(folder + "/" + name + ".guard");
    if (guard < 0) {
        last_error = ErrorOf(errno);
        return kInvalidHandle;
    }
    const int fd = OpenLockFile(folder + "/" + name);
    if (fd < 0) {
        last_error = ErrorOf(errno);
        close(guard);
        return kInvalidHandle;
    }
    std::uint32_t result = ERROR_SUCCESS;
    if (Flock(guard, LOCK_EX) != 0) {
        result = ErrorOf(errno);
    } else {
        if (Flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                result = ERROR_ALREADY_EXISTS;
                if (Flock(fd, LOCK_SH) != 0) result = ErrorOf(errno);
            } else {
                result = ErrorOf(errno);
            }
        } else if (Flock(fd, LOCK_SH) != 0) {  // the step down, still under the guard
            result = ErrorOf(errno);
        }
        Flock(guard, LOCK_UN);
    }
    close(guard);
    last_error = result;
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS) {
        close(fd);
        return kInvalidHandle;
    }
    return static_cast<HANDLE>(fd) + 1;  // 0 stays the invalid handle
}

bool CloseHandle(HANDLE handle) {
    if (handle <= 0) {
        last_error = 6;  // ERROR_INVALID_HANDLE
        return false;
    }
    close(static_cast<int>(handle - 1));
    return true;
}

std::uint32_t GetLastError() { return last_error; }
void SetLastError(std::uint32_t code) { last_error = code; }

}  // namespace win32
