/*
 * Runs overlapped tty input and output with one mutex and one background thread. Start queues an
 * operation on its Port and, if it is first in its queue, tries it at once; what remains is left
 * to Engine::Loop, which polls the descriptors and calls Service when data, room or a deadline
 * arrives. Finish writes the result into the caller's OVERLAPPED record. The engine lock guards
 * the queues, the port settings and those records, and hang-up hooks run after it is released. A
 * port is opened first, used through its handle, and ends with a hang-up that aborts whatever is
 * pending.
 */
#include "platform/win32/comm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/error.h"

namespace win32 {

namespace {

enum class OpKind { kRead, kWrite, kWaitEvent };

// One request, copied into a port's queue. The record, buffer and mask it points to belong to the
// caller and must stay valid until Finish has run for it.
struct Op {
    OpKind kind;
    OVERLAPPED* ov;
    uint8_t* buf;  // the caller's buffer (a write only reads it)
    uint32_t len;
    uint32_t done = 0;
    uint64_t start = 0;
    // Starts equal to start and moves with each transfer; the interval time-out counts from here.
    uint64_t last_byte = 0;
    uint32_t* mask_out = nullptr;
};

class Port;

// The layer's lock, its poll loop and the ports the loop watches.
class Engine {
public:
    Engine();
    ~Engine();
    // Not recursive: code that holds it must not call the public functions, which take it
    // themselves.
    std::mutex mu;
    std::condition_variable done_cv;  // a pending operation finished
    // Called with mu held, so an injected clock must not call back into this layer.
    std::function<uint64_t()> clock;
    // Weak, so that being watched does not keep a port alive; Loop erases expired and closed
    // entries.
    std::vector<std::weak_ptr<Port>> ports;

    uint64_t Now() { return clock(); }
    void Wake();
    void Watch(const std::shared_ptr<Port>& p);

private:
    void Loop();
    int wake_fd_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

// Built on first use, which also starts the loop's thread; the destructor joins it at exit.
Engine& engine() {
    static Engine e;
    return e;
}

// Called under the engine lock. The caller must also take the operation off its queue and see that
// done_cv is notified, since neither happens here. The byte count is stored on failure too, so an
// aborted read still tells how far it got.
void Finish(Op& op, uint32_t status) {
    op.ov->Internal = status;
    op.ov->InternalHigh = op.done;
    if (op.kind == OpKind::kWaitEvent && op.mask_out && status != ERROR_SUCCESS) *op.mask_out = 0;
    if (op.ov->hEvent) SetEvent(op.ov->hEvent);
}

class Port : public HandleObject {
public:
    explicit Port(int fd) : fd_(fd) {}
    // Takes no lock, because Loop can drop the last reference while holding it. It closes the
    // descriptor of a port that got no handle in OpenCommDevice; after a hang-up fd_ is -1 and
    // nothing is closed twice.
    ~Port() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void Close() override { HangUp(false); }

    int fd_;
    bool hung_ = false;  // the far end went away; reported once
    // All zero means no time limit: both deadline functions then return nullopt.
    COMMTIMEOUTS timeouts_{};
    uint32_t mask_ = 0;
    // Reads and writes are served strictly from the front; event waits all finish together.
    std::deque<Op> reads_, writes_, waits_;
    std::function<void()> hook_;

    bool Open() const { return fd_ >= 0; }

    // Under the engine lock. Ends every pending operation, then closes.
    void HangUp(bool drop_dtr) {
        std::lock_guard<std::mutex> g(engine().mu);
        HangUpLocked(drop_dtr);
    }
    void HangUpLocked(bool drop_dtr) {
        // A second hang-up does nothing, so closing a handle after HangUpCommDevice is harmless.
        if (fd_ < 0) return;
        if (drop_dtr) {
            int bits = TIOCM_DTR;
            (void)ioctl(fd_, TIOCMBIC, &bits);  // a pty has no DTR
        }
        AbortAll(true, true);
        ::close(fd_);
        fd_ = -1;
        engine().done_cv.notify_all();
        // The loop may be polling the old descriptor; waking it makes it rebuild its list without
        // this port.
        engine().Wake();
    }
    // Event waits count as receiving and end with the reads. Waiters are not notified here.
    void AbortAll(bool tx, bool rx) {
        if (tx) {
            for (auto& op : writes_) Finish(op, ERROR_OPERATION_ABORTED);
            writes_.clear();
        }
        if (rx) {
            for (auto& op : reads_) Finish(op, ERROR_OPERATION_ABORTED);
            reads_.clear();
            for (auto& op : waits_) Finish(op, ERROR_OPERATION_ABORTED);
            waits_.clear();
        }
    }

    // One non-blocking transfer for op; false on a device error (errno).
    bool Transfer(Op& op, uint64_t now) {
        // Progress stays in op.done between calls: a 10-byte read that gets 4 returns true with
        // done = 4, and the next call asks for 6 bytes at buf + 4. A zero-length operation
        // succeeds without touching the device.
        while (op.done < op.len) {
            ssize_t n = op.kind == OpKind::kRead ? ::read(fd_, op.buf + op.done, op.len - op.done)
                                                  : ::write(fd_, op.buf + op.done, op.len - op.done);
            if (n > 0) {
                op.done += static_cast<uint32_t>(n);
                op.last_byte = now;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n == 0) errno = EIO;  // end of file on a tty: the other side hung up
            return false;
        }
        return true;
    }

    // When a read would be complete, given the time-outs (std::nullopt:
    // never by time alone).
    std::optional<uint64_t> ReadDeadline(const Op& op) const {
        const COMMTIMEOUTS& t = timeouts_;
        // This combination means "return what is there": the deadline is the start itself, so the
        // read finishes in its first service, even with no bytes.
        if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
            t.ReadTotalTimeoutConstant == 0)
            return op.start;
        std::optional<uint64_t> at;
        auto earliest = [&](uint64_t v) { at = at ? std::min(*at, v) : v; };
        // Here the first bytes end the read, and without any it ends after the constant. op.start
        // is already past, so returning it finishes the read at once.
        if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
            t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD) {
            if (op.done > 0) return op.start;  // any byte ends it
            return op.start + t.ReadTotalTimeoutConstant;
        }
        // The earlier of total and interval limit wins. With start 1000, multiplier 10, length 20
        // and constant 500 the total limit is 1700; a last byte at 1300 and an interval of 50
        // bring it down to 1350. The multiplication is done in 64 bits so that large values do not
        // wrap.
        if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
            earliest(op.start + uint64_t(t.ReadTotalTimeoutMultiplier) * op.len + t.ReadTotalTimeoutConstant);
        // The interval applies from the first byte on, so a silent line does not trigger it.
        if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD && op.done > 0)
            earliest(op.last_byte + t.ReadIntervalTimeout);
        return at;
    }
    std::optional<uint64_t> WriteDeadline(const Op& op) const {
        const COMMTIMEOUTS& t = timeouts_;
        if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) return std::nullopt;
        return op.start + uint64_t(t.WriteTotalTimeoutMultiplier) * op.len + t.WriteTotalTimeoutConstant;
    }

    // Moves what the front operations of a queue can move now and finishes
    // those that are done; false when the device failed.
    bool ServiceQueue(std::deque<Op>& queue, uint64_t now) {
        bool ok = true;
        // Operations behind the front one wait, which keeps the bytes in request order. After a
        // device failure the loop goes on, so the ones behind are tried too and do not stay queued
        // on a dead line.
        while (!queue.empty()) {
            Op& op = queue.front();
            if (!Transfer(op, now)) {
                ok = false;
                // Bytes read before the line went are still delivered.
                Finish(op, op.kind == OpKind::kRead && op.done > 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE);
                queue.pop_front();
                continue;
            }
            auto at = op.kind == OpKind::kRead ? ReadDeadline(op) : WriteDeadline(op);
            // The transfer comes before this test, so bytes that arrived by the deadline still
            // count. A time-out is a success with a short count: 4 of 10 bytes gives ERROR_SUCCESS
            // and 4. The time runs from the request, including time spent behind others.
            if (op.done == op.len || (at && now >= *at)) {
                Finish(op, ERROR_SUCCESS);
                queue.pop_front();
                continue;
            }
            break;
        }
        return ok;
    }

    // Moves what can move now and finishes what is done; under the lock.
    // Returns true when the far end was found gone for the first time.
    bool Service(uint64_t now) {
        if (fd_ < 0) return false;
        bool failed = !ServiceQueue(reads_, now);
        // The call stands left of the || so that writes are serviced even when the reads have
        // failed.
        failed = !ServiceQueue(writes_, now) || failed;
        // Runs after the reads, so only bytes they left in the tty count. It tests for waiting
        // input, not for new arrivals, so bytes already there end the wait at once.
        if (!waits_.empty() && (mask_ & EV_RXCHAR)) {
            int avail = 0;
            if (ioctl(fd_, FIONREAD, &avail) == 0 && avail > 0) {
                for (auto& op : waits_) {
                    if (op.mask_out) *op.mask_out = EV_RXCHAR;
                    Finish(op, ERROR_SUCCESS);
                }
                waits_.clear();
            }
        }
        if (failed) {
            for (auto& op : waits_) Finish(op, ERROR_GEN_FAILURE);
            waits_.clear();
        }
        engine().done_cv.notify_all();
        // hung_ makes the report a single one, whichever of the loop, Start or GetOverlappedResult
        // finds the failure.
        if (failed && !hung_) {
            hung_ = true;
            return true;
        }
        return false;
    }

    // The front operations suffice, as those behind them cannot finish earlier. Event waits have
    // no time limit.
    std::optional<uint64_t> NextDeadline() const {
        std::optional<uint64_t> at;
        auto earliest = [&](std::optional<uint64_t> v) {
            if (v) at = at ? std::min(*at, *v) : *v;
        };
        if (!reads_.empty()) earliest(ReadDeadline(reads_.front()));
        if (!writes_.empty()) earliest(WriteDeadline(writes_.front()));
        return at;
    }
};

Engine::Engine() {
    // The handle table and the wait lock outlive the loop: built first,
    // they are destroyed after it at exit.
    (void)LookUpHandle(0);
    NotifyWaiters();
    clock = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    // Non-blocking, so that neither Wake nor the loop's read can stall.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because Loop uses the clock and the wake descriptor.
    thread_ = std::thread([this] { Loop(); });
}

Engine::~Engine() {
    {
        std::lock_guard<std::mutex> g(mu);
        stop_ = true;
    }
    // The lock is released by now, since Loop needs it to see stop_. The descriptor is closed
    // after the join because the loop polls it.
    Wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Needs no lock. Several wakes before the loop looks add up in the eventfd counter and cost one
// turn.
void Engine::Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

// The caller holds mu.
void Engine::Watch(const std::shared_ptr<Port>& p) {
    ports.push_back(p);
    Wake();
}

// Each turn builds the poll list under the lock, polls without it, services the ports under it
// again, and runs the hooks unlocked. live[i] belongs to fds[i + 1], as slot 0 is the wake
// descriptor, and its shared pointers keep the ports alive during the poll.
void Engine::Loop() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Port>> live;
    for (;;) {
        int timeout_ms = 1000;
        fds.clear();
        live.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(mu);
            if (stop_) return;
            uint64_t now = Now();
            std::erase_if(ports, [](const std::weak_ptr<Port>& w) {
                auto p = w.lock();
                return !p || !p->Open();
            });
            for (auto& w : ports) {
                auto p = w.lock();
                // A hung descriptor would make poll return at once each time and spin the loop.
                if (!p || p->hung_) continue;
                // With no events requested poll still reports POLLHUP and POLLERR, so an idle
                // port's hang-up is noticed.
                short ev = 0;
                if (!p->reads_.empty() || !p->waits_.empty()) ev |= POLLIN;
                if (!p->writes_.empty()) ev |= POLLOUT;
                fds.push_back({p->fd_, ev, 0});
                live.push_back(p);
                if (auto at = p->NextDeadline()) {
                    // A deadline already past gives 0 instead of wrapping around: at 5000, a
                    // deadline of 5200 waits 200 ms and one of 4900 not at all.
                    uint64_t wait = *at > now ? *at - now : 0;
                    timeout_ms = static_cast<int>(std::min<uint64_t>(wait, uint64_t(timeout_ms)));
                }
            }
        }
        int r = ::poll(fds.data(), fds.size(), timeout_ms);
        if (r < 0 && errno != EINTR) return;
        // Resets the counter; otherwise the next poll would return immediately.
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard<std::mutex> g(mu);
            if (stop_) return;
            uint64_t now = Now();
            for (size_t i = 0; i < live.size(); ++i) {
                Port& p = *live[i];
                // The port may have been hung up while the lock was free for the poll.
                if (!p.Open()) continue;
                bool gone = p.Service(now);
                // Service goes first, so pending reads get the bytes still in the line before the
                // rest is aborted.
                if (!gone && (fds[i + 1].revents & (POLLHUP | POLLERR)) && !p.hung_) {
                    // Nothing pending noticed it: the far end closed.
                    p.hung_ = true;
                    // Service has just notified done_cv; its waiters need the lock to go on, so
                    // they see these results as well.
                    p.AbortAll(true, true);
                    gone = true;
                }
                if (gone && p.hook_) hooks.push_back(p.hook_);
            }
        }
        // Called unlocked, so a hook can use the port functions without deadlocking.
        for (auto& h : hooks) h();
    }
}

// The port can close before the caller takes the engine lock, so functions that use the descriptor
// test Open again under it.
std::shared_ptr<Port> PortOf(HANDLE h) {
    auto p = LookUp<Port>(h);
    if (!p || !p->Open()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

// B0 marks an unlisted rate. It must not reach cfsetspeed, where it means hang up.
speed_t SpeedOf(uint32_t baud) {
    switch (baud) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

// Searches through SpeedOf, so a rate added there must be added to this list too; 0 means not
// listed.
uint32_t BaudOf(speed_t s) {
    static const uint32_t rates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600,
                                     115200, 230400, 460800, 921600};
    for (uint32_t r : rates)
        if (SpeedOf(r) == s) return r;
    return 0;
}

// Starts an overlapped operation: done at once, or queued for the loop.
bool Start(HANDLE h, Op op, uint32_t* moved) {
    if (!op.ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto p = LookUp<Port>(h);
    Engine& e = engine();
    std::unique_lock<std::mutex> g(e.mu);
    if (!p || !p->Open()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (moved) *moved = 0;
    op.start = op.last_byte = e.Now();
    op.ov->Internal = STATUS_PENDING;
    op.ov->InternalHigh = 0;
    // A signal left from an earlier operation would look like this one's completion.
    if (op.ov->hEvent) ResetEvent(op.ov->hEvent);
    auto& queue = op.kind == OpKind::kRead ? p->reads_ : op.kind == OpKind::kWrite ? p->writes_ : p->waits_;
    queue.push_back(op);
    // With older operations in the queue this one has to wait its turn, so an immediate try makes
    // sense only for the first.
    const bool first = queue.size() == 1;
    bool gone = first && p->Service(e.Now());
    auto hook = gone ? p->hook_ : nullptr;
    // Still queued? Then it pends; else the service finished it.
    bool pending = std::any_of(queue.begin(), queue.end(), [&](const Op& o) { return o.ov == op.ov; });
    // Copied under the lock, because the loop may write the record as soon as it is released.
    uint32_t status = op.ov->Internal;
    uint32_t n = op.ov->InternalHigh;
    if (pending) e.Wake();
    g.unlock();
    if (hook) hook();
    // The normal outcome for unfinished work. An 8-byte read with 8 bytes waiting returns true and
    // 8; with 3 waiting and no time-outs it ends here, and the count stays 0 until the result is
    // fetched.
    if (pending) {
        SetLastError(ERROR_IO_PENDING);
        return false;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return false;
    }
    if (moved) *moved = n;
    return true;
}

}  // namespace

HANDLE OpenCommDevice(const std::string& path, uint32_t baud) {
    // O_NONBLOCK keeps open from waiting for a carrier and lets Transfer run under the lock
    // without stalling; O_NOCTTY keeps the tty from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        ::close(fd);
        return 0;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    // With VMIN 1 an empty line gives EAGAIN. With VMIN 0 a read could return 0, which Transfer
    // takes for a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (speed_t s = SpeedOf(baud); s != B0) cfsetspeed(&t, s);
    tcsetattr(fd, TCSANOW, &t);
    auto port = std::make_shared<Port>(fd);
    HANDLE h = AddHandle(port);
    // Without a handle the port is destroyed on return, which closes the descriptor.
    if (!h) return 0;
    std::lock_guard<std::mutex> g(engine().mu);
    engine().Watch(port);
    return h;
}

bool HangUpCommDevice(HANDLE h) {
    auto p = PortOf(h);
    if (!p) return false;
    p->HangUp(true);
    return true;
}

// Replaces the previous hook; an empty one turns the report off. The hook runs on the loop's
// thread, or on the caller's when Start or GetOverlappedResult finds the line gone.
bool SetCommHangUpHook(HANDLE h, std::function<void()> hook) {
    auto p = PortOf(h);
    if (!p) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    p->hook_ = std::move(hook);
    return true;
}

bool ReadFile(HANDLE h, void* buffer, uint32_t length, uint32_t* read, OVERLAPPED* ov) {
    return Start(h, Op{OpKind::kRead, ov, static_cast<uint8_t*>(buffer), length}, read);
}

bool WriteFile(HANDLE h, const void* buffer, uint32_t length, uint32_t* written, OVERLAPPED* ov) {
    // The loop only reads from a write's buffer.
    return Start(h, Op{OpKind::kWrite, ov, static_cast<uint8_t*>(const_cast<void*>(buffer)), length}, written);
}

bool WaitCommEvent(HANDLE h, uint32_t* mask, OVERLAPPED* ov) {
    Op op{OpKind::kWaitEvent, ov, nullptr, 0};
    op.mask_out = mask;
    return Start(h, op, nullptr);
}

bool GetOverlappedResult(HANDLE h, OVERLAPPED* ov, uint32_t* moved, bool wait) {
    if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Looked up without PortOf, which refuses closed ports: the results of operations aborted by a
    // hang-up must remain readable.
    auto p = LookUp<Port>(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Engine& e = engine();
    std::function<void()> hook;
    uint32_t status, n;
    {
        std::unique_lock<std::mutex> g(e.mu);
        // A time-out that has passed ends the operation now, not at the
        // loop's next turn.
        if (ov->Internal == STATUS_PENDING && p->Open() && p->Service(e.Now())) hook = p->hook_;
        if (wait) e.done_cv.wait(g, [&] { return ov->Internal != STATUS_PENDING; });
        status = ov->Internal;
        n = ov->InternalHigh;
    }
    if (hook) hook();
    // Set on failure too, so an aborted transfer shows its partial count.
    if (moved) *moved = n;
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return false;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return false;
    }
    return true;
}

// Does not service the port, so an operation past its deadline counts as pending until the loop or
// GetOverlappedResult ends it.
bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
    std::lock_guard<std::mutex> g(engine().mu);
    return ov->Internal != STATUS_PENDING;
}

// Ends event waits as well, but leaves bytes in the tty's queues.
bool CancelIo(HANDLE h) { return PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT); }

bool SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) {
    auto p = PortOf(h);
    if (!p || !t) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    // Deadlines are computed from these values at each service, so pending operations are affected
    // too; the wake makes the loop work out its poll time again.
    p->timeouts_ = *t;
    engine().Wake();
    return true;
}

bool GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    auto p = PortOf(h);
    if (!p || !t) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    *t = p->timeouts_;
    return true;
}

// The kernel sizes a tty's queues itself; only a sane request is accepted.
bool SetupComm(HANDLE h, uint32_t in_queue, uint32_t out_queue) {
    if (!PortOf(h)) return false;
    if (in_queue == 0 || out_queue == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

bool SetCommMask(HANDLE h, uint32_t mask) {
    auto p = PortOf(h);
    if (!p) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    p->mask_ = mask;
    // A pending wait ends with an empty mask when the mask changes.
    for (auto& op : p->waits_) {
        if (op.mask_out) *op.mask_out = 0;
        Finish(op, ERROR_SUCCESS);
    }
    p->waits_.clear();
    engine().done_cv.notify_all();
    return true;
}

bool GetCommMask(HANDLE h, uint32_t* mask) {
    auto p = PortOf(h);
    if (!p || !mask) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    *mask = p->mask_;
    return true;
}

bool PurgeComm(HANDLE h, uint32_t flags) {
    auto p = PortOf(h);
    if (!p) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    if (!p->Open()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Aborting ends requests, clearing discards bytes in the kernel's queues. Flags 0x0005 abort
    // the writes and flush output; 0x000C flushes both directions and aborts nothing.
    p->AbortAll(flags & PURGE_TXABORT, flags & PURGE_RXABORT);
    if (flags & (PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        int which = (flags & PURGE_TXCLEAR) && (flags & PURGE_RXCLEAR) ? TCIOFLUSH
                    : (flags & PURGE_TXCLEAR)                          ? TCOFLUSH
                                                                       : TCIFLUSH;
        tcflush(p->fd_, which);
    }
    engine().done_cv.notify_all();
    return true;
}

bool ClearCommError(HANDLE h, uint32_t* errors, COMSTAT* stat) {
    auto p = PortOf(h);
    if (!p) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    if (!p->Open()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // termios reports no framing or overrun flags without PARMRK.
    if (errors) *errors = 0;
    if (stat) {
        int in = 0, out = 0;
        // Counts what is still in the kernel, not bytes already moved into a pending read's
        // buffer; a failed query counts as 0.
        if (ioctl(p->fd_, FIONREAD, &in) != 0) in = 0;
        if (ioctl(p->fd_, TIOCOUTQ, &out) != 0) out = 0;
        *stat = COMSTAT{0, static_cast<uint32_t>(in), static_cast<uint32_t>(out)};
    }
    return true;
}

bool GetCommState(HANDLE h, DCB* dcb) {
    auto p = PortOf(h);
    if (!p || !dcb) return false;
    std::lock_guard<std::mutex> g(engine().mu);
    termios t{};
    if (!p->Open() || tcgetattr(p->fd_, &t) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Filled separately and copied at the end, so a failure leaves the caller's DCB unchanged.
    DCB d;
    d.BaudRate = BaudOf(cfgetospeed(&t));
    d.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
    d.fParity = (t.c_cflag & PARENB) ? 1 : 0;
    d.Parity = !(t.c_cflag & PARENB) ? NOPARITY : (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    d.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    d.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    d.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    *dcb = d;
    return true;
}

bool SetCommState(HANDLE h, const DCB* dcb) {
    auto p = PortOf(h);
    if (!p || !dcb) return false;
    if (dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > EVENPARITY ||
        (dcb->StopBits != ONESTOPBIT && dcb->StopBits != TWOSTOPBITS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> g(engine().mu);
    termios t{};
    if (!p->Open() || tcgetattr(p->fd_, &t) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Zero keeps the current speed. An unlisted rate fails before anything is applied to the
    // device.
    if (dcb->BaudRate) {
        speed_t s = SpeedOf(dcb->BaudRate);
        if (s == B0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        cfsetspeed(&t, s);
    }
    // Cleared first, so that bits of the old setting do not mix with the new ones; other termios
    // settings stay as read.
    t.c_cflag &= ~(CRTSCTS | PARENB | PARODD | CSTOPB | CSIZE);
    if (dcb->fOutxCtsFlow) t.c_cflag |= CRTSCTS;
    if (dcb->Parity != NOPARITY) t.c_cflag |= PARENB;
    if (dcb->Parity == ODDPARITY) t.c_cflag |= PARODD;
    if (dcb->StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // The earlier range check keeps the index within 0 to 3: ByteSize 7 picks sizes[2], CS7.
    t.c_cflag |= sizes[dcb->ByteSize - 5];
    t.c_iflag &= ~(IXON | IXOFF);
    if (dcb->fOutX) t.c_iflag |= IXON;
    if (dcb->fInX) t.c_iflag |= IXOFF;
    if (tcsetattr(p->fd_, TCSANOW, &t) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool EscapeCommFunction(HANDLE h, uint32_t function) {
    auto p = PortOf(h);
    if (!p) return false;
    // The tty request of each function, and the modem line it moves (none
    // for a break).
    struct Escape {
        uint32_t function;
        unsigned long request;
        int bits;
    };
    static constexpr Escape kEscapes[] = {
        {SETDTR, TIOCMBIS, TIOCM_DTR}, {CLRDTR, TIOCMBIC, TIOCM_DTR}, {SETRTS, TIOCMBIS, TIOCM_RTS},
        {CLRRTS, TIOCMBIC, TIOCM_RTS}, {SETBREAK, TIOCSBRK, 0},       {CLRBREAK, TIOCCBRK, 0},
    };
    const Escape* escape = nullptr;
    for (const Escape& e : kEscapes)
        if (e.function == function) escape = &e;
    if (!escape) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int bits = escape->bits;
    std::lock_guard<std::mutex> g(engine().mu);
    if (!p->Open()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The break requests take no line bits; bits = 0 in the table selects the call without an
    // argument.
    const int rc = bits != 0 ? ioctl(p->fd_, escape->request, &bits) : ioctl(p->fd_, escape->request);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

void SetCommClock(std::function<uint64_t()> now_ms) {
    std::lock_guard<std::mutex> g(engine().mu);
    engine().clock = std::move(now_ms);
    // Deadlines must be compared with the new clock now, not after a wait computed from the old
    // one.
    engine().Wake();
}

void WakeCommLayer() { engine().Wake(); }

}  // namespace win32
