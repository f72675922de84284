/*
 * Replaces text files whole under a lock and finds the folder they live in. UpdateStoreFile makes
 * the folder, takes the lock, reads through ReadStoreFile, hands the text to the callback, then
 * writes a temporary file and renames it into place. The read must follow the lock, or a
 * concurrent writer's change could be lost, and the sync must precede the rename. Failures come
 * back as errno values, and Fd closes the descriptors on every return path.
 */
#include "platform/win32/storefile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {
namespace {

void (*g_before_rename)(const std::string&) = nullptr;

// Closes the descriptor when the scope ends.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Recurses to the nearest existing ancestor, then creates downward: with only /a present, /a/b/c
// makes /a/b, then /a/b/c. The slash > 0 test ends the recursion at the root.
int MakeFolders(const std::string& folder) {
    if (folder.empty()) return 0;
    struct stat st{};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        int rc = MakeFolders(folder.substr(0, slash));
        if (rc != 0) return rc;
    }
    // Another process may have made the folder since the stat, so EEXIST counts as success.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

int WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

std::string ConfigHome() {
    if (const char* home = getenv("QUENLO_HOME"); home != nullptr && *home != '\0') return home;
    if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/quenlo";
    if (const char* user = getenv("HOME"); user != nullptr && *user != '\0') return std::string(user) + "/.config/quenlo";
    // A program started without an environment (from a service, say).
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, leaving found null.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.config/quenlo";
    return {};
}

std::string EnsureConfigHome() {
    const std::string folder = ConfigHome();
    if (folder.empty() || MakeFolders(folder) != 0) return {};
    return folder;
}

std::optional<std::string> ReadStoreFile(const std::string& path, int* error) {
    if (error != nullptr) *error = 0;
    Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        // A missing file leaves error at 0, which lets UpdateStoreFile tell a new file from an
        // unreadable one.
        if (error != nullptr && errno != ENOENT) *error = errno;
        return std::nullopt;
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error != nullptr) *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

int UpdateStoreFile(const std::string& path,
                    const std::function<bool(std::optional<std::string>& text)>& change) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        int rc = MakeFolders(path.substr(0, slash));
        if (rc != 0) return rc;
    }
    // The lock needs its own file: the rename puts a new inode at path, so a lock on the old one
    // would not stop later writers.
    Fd lock{open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0) return errno;
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    int error = 0;
    std::optional<std::string> text = ReadStoreFile(path, &error);
    if (error != 0) return error;
    mode_t mode = 0600;
    struct stat st{};
    if (text && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (!change(text)) return 0;

    // Under the lock the temporary name is ours alone; a stale one left by a
    // crashed writer is simply overwritten.
    std::string temp = path + ".tmp";
    {
        Fd out{open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (out.fd < 0) return errno;
        // open applies the umask and ignores its mode for an existing file, so the mode is set
        // explicitly.
        if (fchmod(out.fd, mode) != 0) return errno;
        // If the callback leaves no text but returns true, an empty file is written.
        int rc = WriteAll(out.fd, text ? *text : std::string_view());
        if (rc == 0 && fsync(out.fd) != 0) rc = errno;
        if (rc != 0) {
            unlink(temp.c_str());
            return rc;
        }
    }
    if (g_before_rename != nullptr) g_before_rename(temp);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        int rc = errno;
        unlink(temp.c_str());
        return rc;
    }
    return 0;
}

void SetBeforeRenameHookForTest(void (*hook)(const std::string& temp_path)) { g_before_rename = hook; }

}  // namespace win32
