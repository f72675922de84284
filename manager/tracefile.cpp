#include "manager/tracefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace man1 {

TraceTextFile::~TraceTextFile() { Close(); }

bool TraceTextFile::Assign(std::string_view name) {
    Close();
    name_.assign(name);
    return !name.empty() && name.find('\0') == std::string_view::npos;
}

bool TraceTextFile::Append() {
    Close();
    if (name_.empty() || name_.find('\0') != std::string::npos) return false;
    fd_ = open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return fd_ >= 0;
}

bool TraceTextFile::Create() {
    Close();
    if (name_.empty() || name_.find('\0') != std::string::npos) return false;
    // O_EXCL: only a file that did not exist is made, so a file that failed
    // to open for appending for another reason is never emptied here.
    fd_ = open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool TraceTextFile::Write(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool TraceTextFile::Close() {
    if (fd_ < 0) return false;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
}

}  // namespace man1
