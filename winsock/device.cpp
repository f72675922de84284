#include "winsock/device.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/nt/status.h"
#include "platform/nt/wire.h"
#include "platform/win32/objects.h"

namespace wsock32 {

namespace wire = nt::wire;

struct ThreadConnections;

struct DeviceState {
    std::mutex m;
    int handle_fd = -1;
    std::uint64_t token = 0;
    pid_t opener = 0;
    std::uint64_t id = 0;
    bool closed = false;
    std::vector<int> request_fds;  // every thread's connection, closed with the handle
};

namespace {

std::atomic<std::uint64_t> next_device_id{1};
thread_local std::string last_error;
// The Winsock error of the last failed connect of this thread.
thread_local std::int32_t connect_error = WSAENETDOWN;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int Connect(std::string* why) {
    std::string path = DevicePath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        if (why) *why = "device path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = Errno("socket");
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) {
            connect_error = WSASYSNOTREADY;
            if (why) *why = "the zelk_nt daemon is not running (no device at " + path + ")";
        } else {
            connect_error = errno == EACCES ? WSAEACCES : WSAENETDOWN;
            if (why) *why = Errno(("cannot open " + path).c_str());
        }
        close(fd);
        return -1;
    }
    return fd;
}

bool Hello(int fd, wire::HelloKind kind, std::uint64_t token, wire::HelloReply* reply,
           std::string* why) {
    wire::Hello h{wire::kMagic, static_cast<std::uint32_t>(kind), token};
    // A daemon refusing the connection answers at once and closes: the send
    // may fail then while the refusal waits to be read.
    const bool sent = send(fd, &h, sizeof h, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof h);
    const std::string send_error = sent ? "" : Errno("device hello");
    ssize_t n;
    do {
        n = recv(fd, reply, sizeof *reply, sent ? 0 : MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A close with our hello unread reports a reset first; the refusal
    // itself is still queued behind it.
    if (n < 0 && errno == ECONNRESET) n = recv(fd, reply, sizeof *reply, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof *reply) || reply->magic != wire::kMagic) {
        if (why) *why = sent ? "the device closed the connection" : send_error;
        return false;
    }
    if (reply->status == nt::STATUS_QUOTA_EXCEEDED) {
        connect_error = WSAEPROCLIM;
        if (why)
            *why = "the zelk_nt daemon refused the connection: this user holds as many connections as it allows "
                   "(one per open handle and per calling thread)";
        return false;
    }
    if (reply->status != 0) {
        if (why) *why = "the device refused the open";
        return false;
    }
    return true;
}

// The calling thread's request connections, one per open device.
struct ThreadConnections {
    struct Entry {
        std::weak_ptr<DeviceState> device;
        int fd;
        pid_t pid;
    };
    std::unordered_map<std::uint64_t, Entry> entries;

    ~ThreadConnections();
    // Closes the entry's connection if its device still lists it (in a forked
    // child the descriptor is a copy, and closing it leaves the parent's alone).
    static void Forget(Entry& e) {
        if (auto d = e.device.lock()) {
            std::lock_guard<std::mutex> g(d->m);
            auto& v = d->request_fds;
            for (auto it = v.begin(); it != v.end(); ++it)
                if (*it == e.fd) {
                    v.erase(it);
                    close(e.fd);
                    break;
                }
        }
    }
};

// Set once the thread's connections are gone: at exit the main thread's
// thread-locals are destroyed before the exit handlers run, and a handler
// (the last application leaving) still makes requests.
thread_local bool connections_gone = false;

ThreadConnections::~ThreadConnections() {
    connections_gone = true;
    for (auto& [id, e] : entries) Forget(e);
}

ThreadConnections* Mine() {
    if (connections_gone) return nullptr;
    thread_local ThreadConnections c;
    return &c;
}

int RequestFd(const std::shared_ptr<DeviceState>& d, std::string* why) {
    ThreadConnections* mine = Mine();
    if (mine) {
        auto it = mine->entries.find(d->id);
        if (it != mine->entries.end()) {
            if (it->second.pid == getpid()) {
                std::lock_guard<std::mutex> g(d->m);
                if (!d->closed) return it->second.fd;
            }
            ThreadConnections::Forget(it->second);
            mine->entries.erase(it);
        }
    }
    if (d->opener != getpid()) {
        if (why) *why = "the device handle belongs to another process";
        return -1;
    }
    int fd = Connect(why);
    if (fd < 0) return -1;
    wire::HelloReply reply{};
    if (!Hello(fd, wire::HelloKind::Join, d->token, &reply, why)) {
        close(fd);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(d->m);
        if (d->closed) {
            close(fd);
            if (why) *why = "the device handle is closed";
            return -1;
        }
        d->request_fds.push_back(fd);
    }
    // Without a table (after the thread's end) the connection is not kept for
    // the next call; the device closes it with the others.
    if (mine) mine->entries[d->id] = {d, fd, getpid()};
    return fd;
}

// The process's own handle.
std::mutex process_mutex;
std::shared_ptr<Device> process_device;

}  // namespace

std::string DevicePath() {
    return win32::ObjectRoot() + "/DosDevices/ZELKNT";
}

Device::Device(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

std::unique_ptr<Device> Device::Open(std::string* why) {
    int fd = Connect(why);
    if (fd < 0) return nullptr;
    wire::HelloReply reply{};
    if (!Hello(fd, wire::HelloKind::OpenHandle, 0, &reply, why)) {
        close(fd);
        return nullptr;
    }
    // Let the daemon reach this process's buffers where ptrace is restricted.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0)
        prctl(PR_SET_PTRACER, static_cast<unsigned long>(peer.pid), 0, 0, 0);
    auto s = std::make_shared<DeviceState>();
    s->handle_fd = fd;
    s->token = reply.token;
    s->opener = getpid();
    s->id = next_device_id++;
    return std::unique_ptr<Device>(new Device(std::move(s)));
}

Device::~Device() {
    std::lock_guard<std::mutex> g(state_->m);
    state_->closed = true;
    // In a forked child the descriptors are copies: closing them leaves the parent's handle open.
    for (int fd : state_->request_fds) close(fd);
    state_->request_fds.clear();
    if (state_->opener == getpid()) {
        // The close completes when the daemon has run it: it ends its side
        // once the handle is closed, so a request made after this sees it.
        shutdown(state_->handle_fd, SHUT_WR);
        pollfd p{state_->handle_fd, POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) > 0 && recv(state_->handle_fd, &c, 1, 0) > 0) {
        }
    }
    close(state_->handle_fd);
}

int Device::OpenerPid() const { return state_->opener; }

bool Device::IoControl(std::uint32_t code, Record& record, std::int32_t* status, std::string* why) {
    int fd = RequestFd(state_, why);
    if (fd < 0) return false;
    wire::Request req{};
    req.control_code = code;
    req.output_length = sizeof(wire::Record);
    std::memcpy(&req.record, &record, sizeof record);
    if (send(fd, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
        if (why) *why = Errno("device request");
        return false;
    }
    wire::Reply reply{};
    ssize_t n;
    do {
        n = recv(fd, &reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof reply)) {
        if (why) *why = "the device closed the connection";
        return false;
    }
    std::memcpy(&record, &reply.record, sizeof record);
    if (status) *status = reply.status;
    return true;
}

bool Device::SendRaw(const void* bytes, std::size_t len) {
    int fd = RequestFd(state_, nullptr);
    return fd >= 0 && send(fd, bytes, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

Result SockIo(std::uint32_t request, std::uint64_t p0, std::uint64_t p1, std::uint64_t p2,
              std::uint64_t p3, std::uint64_t p4, std::uint64_t p5) {
    Record rec{{p0, p1, p2, p3, p4, p5}, 0, 0};
    std::string why;
    connect_error = WSAENETDOWN;
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> g(process_mutex);
        if (process_device && process_device->OpenerPid() != getpid())
            process_device.reset();  // a forked child opens its own handle
        if (!process_device) process_device = Device::Open(&why);
        d = process_device;
    }
    if (d) {
        std::int32_t status = 0;
        if (d->IoControl(RequestCode(request), rec, &status, &why)) {
            last_error.clear();
            if (status != 0) return {-1, WSAENETDOWN};
            return {rec.result, rec.error};
        }
        // The daemon went away: the next call opens afresh (a call in flight is
        // never repeated). A thread refused its connection at the user's limit
        // leaves the handle, and the process's sockets, as they are.
        if (connect_error != WSAEPROCLIM) {
            std::lock_guard<std::mutex> g(process_mutex);
            if (process_device == d) process_device.reset();
        }
    }
    last_error = why;
    return {-1, connect_error};
}

std::string LastTransportError() { return last_error; }

void CloseProcessDevice() {
    std::lock_guard<std::mutex> g(process_mutex);
    process_device.reset();
}

}  // namespace wsock32
