// A pty pair for serial-port tests: the far end is the master, which the
// test reads and writes; the slave's path is what the port layer opens.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quenlo_test {

// Opens a pseudo-terminal master in non-blocking mode and keeps the slave's path, so that a test
// can play the device at the other end of a serial line. The constructor reports no failure
// itself, so ok() has to be checked before path() is handed on. Write and Read then move bytes
// through the master under a time limit, and CloseMaster hangs up early or leaves that to the
// destructor.
class PtyPair {
public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // The slave can be opened only after grantpt and unlockpt; if a step fails, path_ stays
        // empty while master_ may still be open.
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            char name[128];
            if (ptsname_r(master_, name, sizeof name) == 0) path_ = name;
        }
    }
    ~PtyPair() { CloseMaster(); }
    // A copy would own the same descriptor and close it a second time.
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    bool Write(const std::string& s) {
        size_t off = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (off < s.size() && std::chrono::steady_clock::now() < end) {
            ssize_t n = ::write(master_, s.data() + off, s.size() - off);
            if (n > 0) off += size_t(n);
            else {
                // Waits at most 50 ms at a time, so the deadline is looked at again even when the
                // pty stays full.
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
        }
        return off == s.size();
    }

    // Reads until want bytes came or the time is up.
    std::string Read(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            char buf[4096];
            // Asks only for what is still missing, so later bytes stay queued for the next Read.
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - got.size()));
            if (n > 0) got.append(buf, size_t(n));
            else if (n < 0 && errno != EAGAIN) break;
            else {
                pollfd p{master_, POLLIN, 0};
                ::poll(&p, 1, 50);
            }
        }
        return got;
    }

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace quenlo_test
