#include "manager/ntadapters.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/ndis/ndis.h"
#include "winsock/device.h"

namespace ntadapters {

namespace {

// The process listening on the device (0 when none answers): a connection
// that is never greeted carries its credentials and does nothing else.
pid_t StackPid() {
    const std::string path = wsock32::DevicePath();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return 0;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    }
    ::close(fd);
    return pid;
}

}  // namespace

std::vector<std::string> ListNtAdapters() {
    const pid_t pid = StackPid();
    std::vector<std::string> names;
    bool listed = false;
    if (pid > 0) {
        // Only a thread of its own enters the stack's namespace, so the
        // window's threads stay where they are.
        std::thread t([&] {
            const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (::setns(ns, CLONE_NEWNET) == 0) {
                names = ndis::ListTapAdapters();
                listed = true;
            }
            ::close(ns);
        });
        t.join();
    }
    if (!listed) names = ndis::ListTapAdapters();
    return names;
}

std::string AdapterDescription(const std::string& name) { return name; }

}  // namespace ntadapters
