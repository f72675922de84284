#include "platform/nt/device.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/nt/caller.h"
#include "platform/nt/sync.h"
#include "platform/nt/wire.h"

namespace nt {

struct DeviceObject {
    DriverObject* driver = nullptr;
    std::string name;
    std::string path;
    std::uint32_t type = 0;
    int listen_fd = -1;
    int lock_fd = -1;
};

namespace {

constexpr int kHelloTimeoutMs = 5000;
// While accept has no descriptor to give (EMFILE, ENFILE), the loop waits this
// long or until a connection ends instead of retrying at once.
constexpr int kAcceptBackoffMs = 100;

// Serving threads run the driver's dispatch routines, which keep their large
// buffers off the stack; sanitizers need several times the frame space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kServingStack = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kServingStack = 1024 * 1024;
#else
constexpr std::size_t kServingStack = 256 * 1024;
#endif
#else
constexpr std::size_t kServingStack = 256 * 1024;
#endif

struct RequestConnection;

struct Handle {
    std::uint64_t token = 0;
    std::shared_ptr<Caller> caller;
    std::set<RequestConnection*> connections;  // guarded by the system mutex
    bool closed = false;
};

struct RequestConnection {
    int fd = -1;
    CancelToken cancel;
};

struct SystemState {
    std::mutex m;
    SystemOptions options;
    bool configured = false;
    DriverObject driver;
    DeviceObject* device = nullptr;
    std::map<std::uint64_t, std::shared_ptr<Handle>> handles;
    std::map<std::uint64_t, pthread_t> threads;
    std::vector<std::uint64_t> finished;
    std::uint64_t next_thread = 1;
    std::map<int, uid_t> fds;  // every open connection and its user, shut down at the stop
    std::map<uid_t, std::size_t> per_user;  // open connections of each user
    bool stopping = false;
    int wake_fd = -1;  // eventfd: reap finished threads
    int stop_fd = -1;  // eventfd: stop requested
};

SystemState& S() {
    static SystemState s;
    return s;
}

std::string Root() {
    SystemState& s = S();
    if (s.configured) return s.options.root;
    const char* env = getenv("QUENLO_ROOT");
    return env && *env ? env : "/run/quenlo";
}

bool MakeDirs(const std::string& path) {
    std::string cur;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string DirOf(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? "." : path.substr(0, pos);
}


bool SendAll(int fd, const void* data, std::size_t len) {
    for (;;) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(len);
    }
}

// Receives one message with the sender's credentials. Returns the message
// length, 0 at the end, -1 on error; *truncated when it did not fit.
ssize_t ReceiveWithCredentials(int fd, void* buf, std::size_t len, ucred* cred, bool* truncated) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    *truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    bool have = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(cred, CMSG_DATA(c), sizeof(ucred));
            have = true;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors are never part of the protocol: close what was passed.
            int nfds = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < nfds; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(passed);
            }
        }
    }
    if (n > 0 && !have) return -1;
    return n;
}

bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::vector<gid_t> PeerGroups(int fd) {
    std::vector<gid_t> groups(64);
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
        if (errno != ERANGE) return {};
        groups.resize(len / sizeof(gid_t) + 1);
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return {};
    }
    groups.resize(len / sizeof(gid_t));
    return groups;
}

void Signal(int efd) {
    std::uint64_t one = 1;
    ssize_t r = write(efd, &one, sizeof one);
    (void)r;
}

void Drain(int efd) {
    std::uint64_t v;
    ssize_t r = read(efd, &v, sizeof v);
    (void)r;
}

Status Dispatch(DispatchRoutine routine, Irp& irp) {
    SystemState& s = S();
    if (!routine) return STATUS_INVALID_DEVICE_REQUEST;
    routine(s.device, &irp);
    return irp.status;
}

// Ends a handle: its process's close runs, then whatever of its calls still
// waits is cancelled and its request connections are shut down.
void EndHandle(const std::shared_ptr<Handle>& h) {
    SystemState& s = S();
    std::vector<RequestConnection*> conns;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (h->closed) return;
        h->closed = true;
        s.handles.erase(h->token);
    }
    Irp irp;
    SetCurrentCaller(h->caller);
    Dispatch(s.driver.close, irp);
    SetCurrentCaller(nullptr);
    std::lock_guard<std::mutex> g(s.m);
    for (RequestConnection* c : h->connections) {
        c->cancel.Cancel();
        // Reading ends; a call that was cancelled still sends its reply.
        shutdown(c->fd, SHUT_RD);
    }
}

void ServeHandle(int fd, const ucred& cred) {
    SystemState& s = S();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
    auto caller = std::make_shared<Caller>(cred.pid, cred.uid, cred.gid, PeerGroups(fd), pidfd);

    wire::HelloReply reply{wire::kMagic, STATUS_SUCCESS, 0};
    auto h = std::make_shared<Handle>();
    h->caller = caller;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.stopping) reply.status = STATUS_UNSUCCESSFUL;
    }
    if (reply.status == STATUS_SUCCESS) {
        Irp irp;
        SetCurrentCaller(caller);
        reply.status = Dispatch(s.driver.create, irp);
        SetCurrentCaller(nullptr);
    }
    if (reply.status == STATUS_SUCCESS) {
        std::lock_guard<std::mutex> g(s.m);
        do {
            if (getrandom(&h->token, sizeof h->token, 0) != sizeof h->token) h->token = 0;
        } while (h->token == 0 || s.handles.count(h->token));
        reply.token = h->token;
        s.handles[h->token] = h;
        if (s.stopping) reply.status = STATUS_UNSUCCESSFUL;  // the stop came meanwhile
    }
    if (reply.status != STATUS_SUCCESS && reply.token != 0) {
        EndHandle(h);
        reply.token = 0;
    }
    if (!SendAll(fd, &reply, sizeof reply) || reply.status != STATUS_SUCCESS) {
        if (reply.status == STATUS_SUCCESS) EndHandle(h);
        return;
    }
    // The handle lives until the connection ends or the process is gone.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s.m);
            if (h->closed || s.stopping) break;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int r = poll(p, pidfd >= 0 ? 2 : 1, 200);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (pidfd >= 0 && p[1].revents) break;
        if (p[0].revents & (POLLHUP | POLLERR)) break;
        if (p[0].revents & POLLIN) {
            char junk[64];
            ssize_t n = recv(fd, junk, sizeof junk, 0);
            if (n <= 0) break;  // anything sent on a handle connection is ignored
        }
    }
    EndHandle(h);
}

void ServeRequests(int fd, const ucred& hello_cred, std::uint64_t token) {
    SystemState& s = S();
    std::shared_ptr<Handle> h;
    RequestConnection conn;
    conn.fd = fd;
    wire::HelloReply reply{wire::kMagic, STATUS_ACCESS_DENIED, 0};
    {
        std::lock_guard<std::mutex> g(s.m);
        auto it = s.handles.find(token);
        if (!s.stopping && it != s.handles.end() && !it->second->closed &&
            it->second->caller->Pid() == hello_cred.pid) {
            h = it->second;
            h->connections.insert(&conn);
            reply.status = STATUS_SUCCESS;
        }
    }
    if (!SendAll(fd, &reply, sizeof reply) || !h) {
        if (h) {
            std::lock_guard<std::mutex> g(s.m);
            h->connections.erase(&conn);
        }
        return;
    }
    SetCurrentCaller(h->caller);
    SetCurrentCancelToken(&conn.cancel);
    for (;;) {
        wire::Request req;
        ucred cred{};
        bool truncated = false;
        ssize_t n = ReceiveWithCredentials(fd, &req, sizeof req, &cred, &truncated);
        // Anything but one whole record ends this connection (its handle stays).
        if (n != static_cast<ssize_t>(sizeof req) || truncated) break;
        wire::Reply out{};
        if (cred.pid != h->caller->Pid()) {
            out.status = STATUS_ACCESS_DENIED;
            out.record = req.record;
        } else {
            Irp irp;
            irp.control_code = req.control_code;
            irp.system_buffer = &req.record;
            irp.input_length = sizeof req.record;
            irp.output_length = req.output_length < sizeof req.record ? req.output_length
                                                                       : sizeof req.record;
            irp.information = 0;
            out.status = Dispatch(s.driver.device_control, irp);
            out.information = static_cast<std::uint32_t>(irp.information);
            out.record = req.record;
        }
        if (!SendAll(fd, &out, sizeof out)) break;
    }
    SetCurrentCancelToken(nullptr);
    SetCurrentCaller(nullptr);
    std::lock_guard<std::mutex> g(s.m);
    h->connections.erase(&conn);
}

// A connection's serving thread ends here: its user counts one less.
void ForgetConnection(int fd) {
    SystemState& s = S();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) return;
    auto u = s.per_user.find(it->second);
    if (u != s.per_user.end() && --u->second == 0) s.per_user.erase(u);
    s.fds.erase(it);
}

void ServeConnection(int fd) {
    wire::Hello hello{};
    ucred cred{};
    bool truncated = false;
    if (WaitReadable(fd, kHelloTimeoutMs)) {
        ssize_t n = ReceiveWithCredentials(fd, &hello, sizeof hello, &cred, &truncated);
        if (n == static_cast<ssize_t>(sizeof hello) && !truncated && hello.magic == wire::kMagic) {
            if (hello.kind == static_cast<std::uint32_t>(wire::HelloKind::OpenHandle))
                ServeHandle(fd, cred);
            else if (hello.kind == static_cast<std::uint32_t>(wire::HelloKind::Join))
                ServeRequests(fd, cred, hello.token);
        }
    }
    ForgetConnection(fd);
    close(fd);
}

struct ThreadStart {
    int fd;
    std::uint64_t id;
};

void* ConnectionThread(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    ServeConnection(start->fd);
    SystemState& s = S();
    std::lock_guard<std::mutex> g(s.m);
    s.finished.push_back(start->id);
    Signal(s.wake_fd);
    return nullptr;
}

// Answers the hello of a connection the daemon will not serve and closes it.
// The client may still be sending its hello: the reply stays readable for it
// after the close.
void Refuse(int fd, Status status) {
    wire::HelloReply reply{wire::kMagic, status, 0};
    ssize_t r = send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A hello left unread would make the close a reset on the client's side
    // (a few messages at most: the serving loop must not be held here).
    wire::Hello hello;
    for (int i = 0; i < 4 && recv(fd, &hello, sizeof hello, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)r;
    close(fd);
}

// Each connection has a thread of its own with a small stack; a user other
// than root has at most kConnectionsPerUser of them.
void StartConnectionThread(int fd) {
    SystemState& s = S();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> g(s.m);
    std::size_t& mine = s.per_user[cred.uid];
    if (cred.uid != 0 && mine >= kConnectionsPerUser) {
        if (mine == 0) s.per_user.erase(cred.uid);
        Refuse(fd, STATUS_QUOTA_EXCEEDED);
        return;
    }
    std::uint64_t id = s.next_thread++;
    auto start = std::make_unique<ThreadStart>(ThreadStart{fd, id});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kServingStack);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, ConnectionThread, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) {
        if (mine == 0) s.per_user.erase(cred.uid);
        Refuse(fd, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    start.release();
    ++mine;
    s.fds[fd] = cred.uid;
    s.threads[id] = thread;
}

void ReapFinished() {
    SystemState& s = S();
    std::vector<pthread_t> done;
    {
        std::lock_guard<std::mutex> g(s.m);
        for (std::uint64_t id : s.finished) {
            auto it = s.threads.find(id);
            if (it != s.threads.end()) {
                done.push_back(std::move(it->second));
                s.threads.erase(it);
            }
        }
        s.finished.clear();
    }
    for (pthread_t t : done) pthread_join(t, nullptr);
}

// Serves the device until a stop signal; the caller blocks SIGINT/SIGTERM.
// Returns what stopped it.
std::string ServeUntilStopped() {
    SystemState& s = S();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    std::string why;
    bool backing_off = false;
    while (why.empty()) {
        // While backing off the listening socket is left out: a connection
        // that ends (the wake-up) or the time-out lets accept try again.
        pollfd p[4] = {{s.wake_fd, POLLIN, 0},
                       {s.stop_fd, POLLIN, 0},
                       {sfd, POLLIN, 0},
                       {backing_off ? -1 : s.device->listen_fd, POLLIN, 0}};
        int r = poll(p, 4, backing_off ? kAcceptBackoffMs : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (p[1].revents) why = "a stop request";
        if (sfd >= 0 && p[2].revents) {
            signalfd_siginfo info{};
            ssize_t n = read(sfd, &info, sizeof info);
            why = n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
        }
        if (!why.empty()) break;
        if (p[0].revents) {
            Drain(s.wake_fd);
            ReapFinished();
        }
        backing_off = false;
        if (p[3].revents & POLLIN) {
            int fd = accept4(s.device->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                StartConnectionThread(fd);
            else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                backing_off = true;
        } else if (p[3].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            why = "the device's listening socket failed";
        }
    }
    if (sfd >= 0) close(sfd);
    return why;
}

void StopServing() {
    SystemState& s = S();
    std::vector<std::shared_ptr<Handle>> open;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.stopping = true;
        for (auto& [token, h] : s.handles) open.push_back(h);
    }
    for (auto& h : open) EndHandle(h);
    // Connections that never finished their hello, and threads still going.
    std::map<std::uint64_t, pthread_t> threads;
    {
        std::lock_guard<std::mutex> g(s.m);
        for (auto& [fd, uid] : s.fds) shutdown(fd, SHUT_RD);
        threads.swap(s.threads);
        s.finished.clear();
    }
    for (auto& [id, t] : threads) pthread_join(t, nullptr);
}

}  // namespace

std::string ObjectPathIn(const std::string& root, std::string_view name) {
    std::string rel(name);
    for (char& c : rel)
        if (c == '\\') c = '/';
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    return root + "/" + rel;
}

std::string ObjectPath(std::string_view name) { return ObjectPathIn(Root(), name); }

Status CreateDevice(DriverObject* driver, std::string_view name, std::uint32_t device_type,
                    DeviceObject** device) {
    *device = nullptr;
    auto d = std::make_unique<DeviceObject>();
    d->driver = driver;
    d->name = std::string(name);
    d->path = ObjectPath(name);
    d->type = device_type;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (d->path.size() > kSocketNameMax) {
        fprintf(stderr,
                "zelk_nt: the device socket %s is %zu bytes long, more than a socket name holds (%zu): "
                "choose a shorter root folder\n",
                d->path.c_str(), d->path.size(), kSocketNameMax);
        return STATUS_NAME_TOO_LONG;
    }
    if (!MakeDirs(DirOf(d->path))) {
        fprintf(stderr, "zelk_nt: cannot create %s: %s\n", DirOf(d->path).c_str(), std::strerror(errno));
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::memcpy(addr.sun_path, d->path.c_str(), d->path.size() + 1);

    // The lock file tells a live device from a stale socket left by a daemon that died.
    std::string lock_path = d->path + ".lock";
    d->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (d->lock_fd < 0) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (flock(d->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(d->lock_fd);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    unlink(d->path.c_str());
    d->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int one = 1;
    if (d->listen_fd < 0 ||
        setsockopt(d->listen_fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
        bind(d->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (d->listen_fd >= 0) close(d->listen_fd);
        close(d->lock_fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Owner and the stack's users' group only; set before anyone can connect.
    gid_t users = S().configured ? S().options.users_group : static_cast<gid_t>(-1);
    bool ok = chmod(d->path.c_str(), users == static_cast<gid_t>(-1) ? 0600 : 0660) == 0;
    if (ok && users != static_cast<gid_t>(-1)) ok = chown(d->path.c_str(), static_cast<uid_t>(-1), users) == 0;
    if (!ok || listen(d->listen_fd, 128) != 0) {
        close(d->listen_fd);
        unlink(d->path.c_str());
        close(d->lock_fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *device = d.release();
    S().device = *device;
    return STATUS_SUCCESS;
}

void DeleteDevice(DeviceObject* device) {
    if (!device) return;
    if (device->listen_fd >= 0) close(device->listen_fd);
    unlink(device->path.c_str());
    if (device->lock_fd >= 0) close(device->lock_fd);  // releases the lock
    if (S().device == device) S().device = nullptr;
    delete device;
}

Status CreateSymbolicLink(std::string_view link, std::string_view device_name) {
    std::string link_path = ObjectPath(link);
    std::string target = ObjectPath(device_name);
    if (!MakeDirs(DirOf(link_path))) return STATUS_OBJECT_PATH_NOT_FOUND;
    // Replace a stale link in one step.
    std::string tmp = link_path + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return STATUS_INSUFFICIENT_RESOURCES;
    if (rename(tmp.c_str(), link_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

Status DeleteSymbolicLink(std::string_view link) {
    return unlink(ObjectPath(link).c_str()) == 0 ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

void CompleteRequest(Irp* irp) {
    if (irp->status == STATUS_PENDING) irp->status = STATUS_SUCCESS;
}

// Every connection holds a descriptor: take all the system allows.
void RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

Status System::Run(const SystemOptions& options, DriverEntryRoutine entry, std::string* stopped_by) {
    SystemState& s = S();
    s.options = options;
    s.configured = true;
    SetAdministrationGroup(options.admin_group);
    RaiseDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Every thread started from here on inherits the mask; only the serving loop takes the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stop_fd < 0) s.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    Status st = entry(&s.driver, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zelk_nt");
    if (!NT_SUCCESS(st)) return st;
    if (!s.device) {
        if (s.driver.unload) s.driver.unload(&s.driver);
        return STATUS_UNSUCCESSFUL;
    }
    if (options.serving) options.serving(s.device->path);
    std::string why = ServeUntilStopped();
    if (stopped_by) *stopped_by = why;
    // No new connections from here; the listening socket goes with the device.
    StopServing();
    if (s.driver.unload) s.driver.unload(&s.driver);
    return STATUS_SUCCESS;
}

void System::RequestStop() {
    SystemState& s = S();
    if (s.stop_fd >= 0) Signal(s.stop_fd);
}

}  // namespace nt
