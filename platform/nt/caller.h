// The process on whose behalf the current thread works, and checked access to
// that process's memory. A thread that serves a request connection carries the
// caller of that connection; every other thread works for the system process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nt {

class Caller {
public:
    // The calling process as the kernel reported it. pidfd guards against pid
    // reuse (-1 when it could not be opened, e.g. for the system process).
    Caller(pid_t pid, uid_t uid, gid_t gid, std::vector<gid_t> groups, int pidfd);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // The system process: the daemon itself (and in-process tests).
    static std::shared_ptr<Caller> Self();

    pid_t Pid() const { return pid_; }
    uid_t Uid() const { return uid_; }
    bool InGroup(gid_t gid) const;
    // Root, or a member of the administration group.
    bool IsAdministrator() const;
    // True once the process has ended.
    bool Gone() const;

    // Checked access to the caller's memory. Each call touches the whole range
    // or reports failure; a buffer that is unmapped in between simply fails.
    bool Read(std::uint64_t addr, void* dst, std::size_t len) const;
    bool Write(std::uint64_t addr, const void* src, std::size_t len) const;
    // The whole range can be read: every page it touches is tried (one byte
    // each), not every byte.
    bool ProbeRead(std::uint64_t addr, std::size_t len) const;
    // Writable: one byte of every page it touches read and written back.
    bool ProbeWrite(std::uint64_t addr, std::size_t len) const;

private:
    pid_t pid_;
    uid_t uid_;
    gid_t gid_;
    std::vector<gid_t> groups_;
    int pidfd_;
};

// The administration group (-1: root only). Set once by the daemon's options.
void SetAdministrationGroup(gid_t gid);
gid_t AdministrationGroup();

// The caller of the current thread; the system process when none is set.
Caller& CurrentCaller();
void SetCurrentCaller(std::shared_ptr<Caller> caller);  // nullptr: the system process

}  // namespace nt
