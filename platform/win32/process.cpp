/*
 * Starts programs through a double fork and splits command lines into arguments. StartProgram
 * resolves the file and builds the vectors, then forks an intermediate process that forks the
 * program's process and exits, so the program is not the caller's child. A close-on-exec pipe
 * carries the outcome back: a failed fork or execve writes its errno, while a successful execve
 * closes the pipe and the caller reads end of file. The call therefore waits until the exec has
 * succeeded or failed.
 */
#include "platform/win32/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace win32 {
namespace {

std::uint32_t FromErrno(int e) {
    switch (e) {
    case ENOENT: return START_FILE_NOT_FOUND;
    case ENOTDIR: return START_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return START_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD: return START_BAD_FORMAT;
    default: return START_OUT_OF_RESOURCES;
    }
}

// The program's file: names with a "/" as given, others found along PATH.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = getenv("PATH");
    std::string_view path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t cut = path.find(':');
        std::string dir(path.substr(0, cut));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st{};
        // The first regular file wins even when it cannot be executed; execve then reports the
        // error.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        if (cut == std::string_view::npos) return {};
        path.remove_prefix(cut + 1);
    }
}

// Marks every descriptor from `first` on close-on-exec, except those kept
// (sorted). Runs in the child: system calls only.
void CloseOnExecFrom(int first, const int* keep, size_t count) {
    // With first 3 and keep 5 and 7 this marks 3 to 4, then 6, then 8 to the end. Kept numbers
    // must be at least 3: a kept 0 would make upto -1 and mark everything, so StartProgram filters
    // them out.
    int from = first;
    for (size_t i = 0; i <= count; ++i) {
        int upto = i < count ? keep[i] - 1 : -1;  // -1: to the end
        if (upto == -1 || upto >= from) {
            unsigned last = upto == -1 ? ~0u : static_cast<unsigned>(upto);
            if (close_range(static_cast<unsigned>(from), last, CLOSE_RANGE_CLOEXEC) != 0) {
                // When close_range fails, descriptors are marked one by one; the open-ended range
                // then stops at the descriptor limit, or at 65536 if that is larger or unknown.
                long max = sysconf(_SC_OPEN_MAX);
                long end = upto == -1 ? (max > 0 && max < 65536 ? max : 65536) : upto + 1;
                for (long fd = from; fd < end; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            }
        }
        if (i < count) from = std::max(from, keep[i] + 1);
    }
}

void Report(int fd, int error) {
    ssize_t ignored = write(fd, &error, sizeof error);
    (void)ignored;
}

}  // namespace

std::uint32_t StartProgram(const std::vector<std::string>& argv, std::span<const int> keep_fds) {
    if (argv.empty() || argv[0].empty()) return START_FILE_NOT_FOUND;
    std::string file = FindProgram(argv[0]);
    if (file.empty()) return START_FILE_NOT_FOUND;

    // Everything the child needs is built before the fork: after it only
    // system calls are safe in a threaded program.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<int> keep(keep_fds.begin(), keep_fds.end());
    std::sort(keep.begin(), keep.end());
    keep.erase(std::remove_if(keep.begin(), keep.end(), [](int fd) { return fd < 3; }), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return START_OUT_OF_RESOURCES;
    pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return START_OUT_OF_RESOURCES;
    }
    if (middle == 0) {
        close(report[0]);
        pid_t child = fork();
        if (child < 0) {
            Report(report[1], errno);
            _exit(1);
        }
        if (child > 0) _exit(0);
        sigset_t none;
        sigemptyset(&none);
        // Blocked signals and an ignored SIGPIPE would survive execve, so both are reset for the
        // program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        for (int fd : keep) fcntl(fd, F_SETFD, 0);
        CloseOnExecFrom(3, keep.data(), keep.size());
        execve(file.c_str(), args.data(), environ);
        Report(report[1], errno);
        _exit(127);
    }
    // The caller's own write end must be closed, or the read below would never see end of file.
    close(report[1]);
    // The intermediate process exits as soon as it has forked.
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    do {
        n = read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole int is the errno of a failed fork or execve. End of file means the exec went
    // through, unless the intermediate process itself ended badly, which its status shows.
    if (n == static_cast<ssize_t>(sizeof error)) return FromErrno(error);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return START_OUT_OF_RESOURCES;
    return START_OK;
}

// Quotes may open in mid-word, so a" b"c is the one argument a bc, and a bare pair of quotes
// yields an empty argument. An unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // two, one backslash is added and the quote stays for the next round, which
                    // toggles the grouping.
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace win32
