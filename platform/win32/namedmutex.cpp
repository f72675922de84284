/*
 * Makes a machine-wide named mutex out of flock locks on a file in the BaseNamedObjects folder.
 * CreateMutex opens a guard file and the lock file, decides under the guard's exclusive lock
 * whether the mutex is new, then hands the descriptor, now holding a shared lock, to a NamedMutex
 * in the handle table. The lock lives with that descriptor, so it must stay open as long as the
 * handle.
 */
#include "platform/win32/namedmutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/win32/objects.h"

namespace win32 {
namespace {

// The lock file behind one handle; closing the handle drops its lock.
class NamedMutex : public HandleObject {
public:
    explicit NamedMutex(int fd) : fd_(fd) {}
    ~NamedMutex() override { Close(); }
    void Close() override {
        if (fd_ >= 0) close(fd_);
        // Close can run before the destructor calls it again; -1 keeps the second call from
        // closing a number that has since been reused.
        fd_ = -1;
    }

private:
    int fd_;
};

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
        SetLastError(ERROR_INVALID_NAME);
        return kInvalidHandle;
    }
    const std::string folder = SharedFolder("BaseNamedObjects");
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return kInvalidHandle;
    }
    const int guard = OpenLockFile(folder + "/" + name + ".guard");
    if (guard < 0) {
        SetLastError(ErrorOf(errno));
        return kInvalidHandle;
    }
    const int fd = OpenLockFile(folder + "/" + name);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        close(guard);
        return kInvalidHandle;
    }
    std::uint32_t result = ERROR_SUCCESS;
    // flock converts a lock by dropping it and taking the new one. Without the guard, another
    // creation could take the exclusive lock in that gap and also report a new mutex.
    if (Flock(guard, LOCK_EX) != 0) {
        result = ErrorOf(errno);
    } else {
        // Success means no other handle holds its shared lock, so the mutex is new. Two creations
        // in one process conflict as well, since a flock lock belongs to the open file, not to the
        // process.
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
    SetLastError(result);
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS) {
        close(fd);
        return kInvalidHandle;
    }
    const HANDLE handle = AddHandle(std::make_shared<NamedMutex>(fd));
    if (handle == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

}  // namespace win32
