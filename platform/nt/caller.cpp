#include "platform/nt/caller.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace nt {
namespace {

std::atomic<gid_t> admin_group{static_cast<gid_t>(-1)};
thread_local std::shared_ptr<Caller> current_caller;

bool RangeValid(std::uint64_t addr, std::size_t len) {
    return addr != 0 && addr + len >= addr;
}

// One transfer of the whole range; a short transfer is a failure.
bool Transfer(pid_t pid, std::uint64_t addr, void* local, std::size_t len, bool write) {
    std::size_t done = 0;
    while (done < len) {
        iovec l{static_cast<char*>(local) + done, len - done};
        iovec r{reinterpret_cast<void*>(addr + done), len - done};
        ssize_t n = write ? process_vm_writev(pid, &l, 1, &r, 1, 0)
                          : process_vm_readv(pid, &l, 1, &r, 1, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Caller::Caller(pid_t pid, uid_t uid, gid_t gid, std::vector<gid_t> groups, int pidfd)
    : pid_(pid), uid_(uid), gid_(gid), groups_(std::move(groups)), pidfd_(pidfd) {}

Caller::~Caller() {
    if (pidfd_ >= 0) close(pidfd_);
}

std::shared_ptr<Caller> Caller::Self() {
    static std::shared_ptr<Caller> self =
        std::make_shared<Caller>(getpid(), getuid(), getgid(), std::vector<gid_t>{}, -1);
    return self;
}

bool Caller::InGroup(gid_t gid) const {
    if (gid == static_cast<gid_t>(-1)) return false;
    return gid_ == gid || std::find(groups_.begin(), groups_.end(), gid) != groups_.end();
}

bool Caller::IsAdministrator() const { return uid_ == 0 || InGroup(admin_group.load()); }

bool Caller::Gone() const {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool Caller::Read(std::uint64_t addr, void* dst, std::size_t len) const {
    if (len == 0) return true;
    if (!RangeValid(addr, len)) return false;
    return Transfer(pid_, addr, dst, len, false);
}

bool Caller::Write(std::uint64_t addr, const void* src, std::size_t len) const {
    if (len == 0) return true;
    if (!RangeValid(addr, len)) return false;
    return Transfer(pid_, addr, const_cast<void*>(src), len, true);
}

namespace {

// Access rights belong to pages: one byte of every page the range touches
// tells whether all of it can be read (and, written back, written), at the
// cost of two small transfers instead of copying the whole range twice.
bool ProbePages(pid_t pid, std::uint64_t addr, std::size_t len, bool write) {
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPerCall = 256;  // well below IOV_MAX
    const std::uint64_t last = addr + len - 1;
    std::uint64_t at = addr;
    for (;;) {
        char bytes[kPerCall];
        iovec local[kPerCall];
        iovec remote[kPerCall];
        std::size_t n = 0;
        for (; n < kPerCall; ++n) {
            local[n] = {&bytes[n], 1};
            remote[n] = {reinterpret_cast<void*>(at), 1};
            const std::uint64_t next = (at / page + 1) * page;
            if (next == 0 || next > last) {  // this page holds the end of the range
                ++n;
                at = 0;
                break;
            }
            at = next;
        }
        for (int pass = 0; pass < (write ? 2 : 1); ++pass) {
            ssize_t got;
            do got = pass == 0 ? process_vm_readv(pid, local, n, remote, n, 0) : process_vm_writev(pid, local, n, remote, n, 0);
            while (got < 0 && errno == EINTR);
            if (got != static_cast<ssize_t>(n)) return false;
        }
        if (at == 0) return true;
    }
}

}  // namespace

bool Caller::ProbeRead(std::uint64_t addr, std::size_t len) const {
    if (len == 0) return true;
    if (!RangeValid(addr, len)) return false;
    return ProbePages(pid_, addr, len, false);
}

bool Caller::ProbeWrite(std::uint64_t addr, std::size_t len) const {
    if (len == 0) return true;
    if (!RangeValid(addr, len)) return false;
    return ProbePages(pid_, addr, len, true);
}

void SetAdministrationGroup(gid_t gid) { admin_group.store(gid); }
gid_t AdministrationGroup() { return admin_group.load(); }

Caller& CurrentCaller() {
    if (current_caller) return *current_caller;
    static Caller& self = *Caller::Self();
    return self;
}

void SetCurrentCaller(std::shared_ptr<Caller> caller) { current_caller = std::move(caller); }

}  // namespace nt
