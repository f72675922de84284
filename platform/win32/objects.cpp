/*
 * Finds the root folder from the environment and makes shared folders below it, accepting a path
 * only if it is a real directory and not a symbolic link.
 */
#include "platform/win32/objects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace win32 {

std::string ObjectRoot() {
    const char* root = std::getenv("QUENLO_ROOT");
    return root && *root ? root : "/run/quenlo";
}

std::string SharedFolder(const char* name) {
    const std::string root = ObjectRoot();
    const std::string path = root + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? path : "";
    // Made closed to the group and opened by chmod only once the final group is set. EEXIST means
    // another process was quicker; the lstat below checks what it made.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    if (st.st_uid == geteuid()) {
        struct stat device {};
        if (stat((root + "/Device/zelk_nt").c_str(), &device) == 0 && device.st_gid != st.st_gid)
            if (chown(path.c_str(), static_cast<uid_t>(-1), device.st_gid) != 0) return "";
        if (chmod(path.c_str(), S_ISVTX | S_ISGID | 0770) != 0) return "";
    }
    return path;
}

}  // namespace win32
