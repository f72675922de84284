/*
 * Gives windows machine-wide numbers and carries small messages to them, within the process or
 * between processes. A window is claimed by creating a symbolic link named after its number that
 * holds the owner's process id; a sender reads the link to find the owner's datagram socket.
 * Messages for local windows skip the socket, and those arriving by socket are decoded on a
 * receiver thread; both end in Deliver, which passes them to the sink or, without one, to the
 * queue. One mutex guards the process's state and is released before the sink is called.
 */
#include "platform/win32/messages.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <signal.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32/objects.h"

namespace win32 {
namespace {

// The stack keeps 16 bits of a window handle, so handles are numbers
// 1..65535 unique on the machine: the link ROOT/Windows/HANDLE names the
// owner's process id, whose message socket is ROOT/Windows/pPID.
constexpr HWND kMaxHandle = 0xFFFF;

// Without a shared folder the path is empty, which FillAddress rejects, so no socket is made or
// addressed.
std::string SocketPath(pid_t pid) {
    const std::string folder = SharedFolder("Windows");
    return folder.empty() ? "" : folder + "/p" + std::to_string(pid);
}
std::string HandlePath(HWND w) {
    const std::string folder = SharedFolder("Windows");
    return folder.empty() ? "" : folder + "/" + std::to_string(w);
}
// The owner of a handle; 0 when none.
pid_t OwnerOf(HWND w) {
    if (w == 0 || w > kMaxHandle) return 0;
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it for atoi.
    char target[32] = {};
    const ssize_t n = readlink(HandlePath(w).c_str(), target, sizeof target - 1);
    if (n <= 0) return 0;
    // A target that is not a number gives 0, the same as no owner.
    return static_cast<pid_t>(std::atoi(target));
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    // The path must fit together with its terminating NUL; a longer one is refused, since a
    // shortened path would name another socket.
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    *addr = {};
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The process's windows, its queue and its message socket.
class Windows {
public:
    static Windows& Get() {
        static Windows* w = new Windows;  // lives to the end: the receiver thread may still run
        return *w;
    }

    HWND Create() {
        std::lock_guard<std::mutex> g(m_);
        const pid_t pid = getpid();
        // The socket must exist before a link is published, because other processes may post as
        // soon as they can read the link.
        if (!ReceiverLocked(pid)) return 0;
        const std::string me = std::to_string(pid);
        for (HWND n = 0; n < kMaxHandle; ++n) {
            // Walks all 65535 numbers once from next_, wrapping past the end without ever giving
            // 0: with next_ at 65535, n = 0 gives 65535 and n = 1 gives 1.
            const HWND k = (next_ + n - 1) % kMaxHandle + 1;
            const std::string path = HandlePath(k);
            // Creating the link is itself the claim: it fails if the name exists, so two processes
            // cannot both get the number.
            if (symlink(me.c_str(), path.c_str()) != 0) {
                // A handle whose process is gone is free again.
                const pid_t owner = OwnerOf(k);
                // Signal 0 only asks whether the process exists. Just ESRCH proves it gone; a
                // refusal for lack of permission means it is running, so its number is left alone.
                if (owner <= 0 || owner == pid || kill(owner, 0) == 0 || errno != ESRCH) continue;
                unlink(path.c_str());
                if (symlink(me.c_str(), path.c_str()) != 0) continue;
            }
            live_.insert(k);
            // The next search starts after this number, so a handle just destroyed is not handed
            // out again at once.
            next_ = k % kMaxHandle + 1;
            return k;
        }
        return 0;
    }
    void Destroy(HWND w) {
        std::lock_guard<std::mutex> g(m_);
        // The link goes only if the handle was live here, so a number owned by another process is
        // left untouched.
        if (live_.erase(w)) unlink(HandlePath(w).c_str());
    }
    bool IsLive(HWND w) {
        std::lock_guard<std::mutex> g(m_);
        return live_.count(w) != 0;
    }

    // A message for this process: to the sink or the queue.
    bool Deliver(const MSG& msg) {
        std::function<void(const MSG&)> sink;
        {
            std::lock_guard<std::mutex> g(m_);
            // WM_QUIT is exempt because PostQuitMessage sends it with window 0, which is never
            // live.
            if (msg.message != WM_QUIT && !live_.count(msg.hwnd)) {
                ++dropped_;
                return false;
            }
            if (!sink_) {
                queue_.push_back(msg);
                cv_.notify_all();
                return true;
            }
            // Copied so that it can be called without the lock; a sink may then post messages or
            // create windows without deadlock.
            sink = sink_;
        }
        sink(msg);
        return true;
    }

    // Finds the oldest message for window, where 0 means any window and WM_QUIT passes every
    // filter. With wait set, a negative limit sleeps until something matches. A null msg only
    // reports that a message is there.
    bool Take(MSG* msg, HWND window, bool remove, bool wait, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (window != 0 && it->hwnd != window && it->message != WM_QUIT) continue;
                if (msg) *msg = *it;
                if (remove) queue_.erase(it);
                return true;
            }
            if (!wait) return false;
            if (limit.count() < 0) {
                cv_.wait(g);
            } else if (cv_.wait_until(g, end) == std::cv_status::timeout) {
                wait = false;  // one last look
            }
        }
    }

    void SetSink(std::function<void(const MSG&)> sink) {
        std::deque<MSG> pending;
        {
            std::lock_guard<std::mutex> g(m_);
            sink_ = std::move(sink);
            // Queued messages are taken out under the lock but delivered after it, since Deliver
            // locks again. Those whose window has been destroyed are then dropped and counted. An
            // empty sink leaves the queue in use.
            if (sink_) pending.swap(queue_);
        }
        for (const MSG& msg : pending) Deliver(msg);
    }

    std::uint64_t Dropped() {
        std::lock_guard<std::mutex> g(m_);
        return dropped_;
    }

private:
    // The message socket of this process, made at its first window (again in
    // a forked child, whose process id differs).
    bool ReceiverLocked(pid_t pid) {
        // Call with m_ held. A forked child inherits receiver_pid_ but not the receiver thread, so
        // comparing process ids makes it build its own socket and thread.
        if (receiver_pid_ == pid) return true;
        const std::string path = SocketPath(pid);
        sockaddr_un addr;
        if (!FillAddress(path, &addr)) return false;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        unlink(path.c_str());  // a socket left by an earlier process of this id
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return false;
        }
        chmod(path.c_str(), 0660);
        if (receiver_pid_ != 0) live_.clear();  // the parent's windows are not this child's
        receiver_pid_ = pid;
        path_ = path;
        std::thread([fd] { Receive(fd); }).detach();
        std::atexit([] { Get().Unlink(); });
        return true;
    }
    void Unlink() {
        std::lock_guard<std::mutex> g(m_);
        // A forked child without windows of its own inherits the exit handler too; this keeps it
        // from removing the parent's socket and links.
        if (receiver_pid_ != getpid()) return;
        if (!path_.empty()) unlink(path_.c_str());
        for (HWND w : live_) unlink(HandlePath(w).c_str());
    }

    static void Receive(int fd) {
        // Larger than the four 32-bit fields of a message, so an overlong datagram still shows a
        // wrong length and DecodeMessage refuses it.
        std::uint8_t buf[64];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            MSG msg;
            // A quit arriving by socket is discarded here, since Deliver would accept it without a
            // live window.
            if (!DecodeMessage(buf, static_cast<std::size_t>(n), &msg) || msg.message == WM_QUIT) {
                std::lock_guard<std::mutex> g(Get().m_);
                ++Get().dropped_;
                continue;
            }
            // A sink therefore runs on this receiver thread for messages from the socket, but on
            // the posting thread for local ones.
            Get().Deliver(msg);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::set<HWND> live_;
    // Stays within 1 to 65535, as the arithmetic in Create needs.
    HWND next_ = 1;
    std::deque<MSG> queue_;
    std::function<void(const MSG&)> sink_;
    pid_t receiver_pid_ = 0;
    std::string path_;
    std::uint64_t dropped_ = 0;
};

void Put32(std::uint8_t* p, std::uint32_t v) {
    // Low byte first whatever the machine's order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
    // The bytes are widened before shifting; otherwise p[3] << 24 would be a shift of a signed
    // int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void EncodeMessage(const MSG& msg, std::uint8_t out[kMessageBytes]) {
    Put32(out, msg.hwnd);
    Put32(out + 4, msg.message);
    Put32(out + 8, msg.wParam);
    Put32(out + 12, msg.lParam);
}

bool DecodeMessage(const std::uint8_t* bytes, std::size_t length, MSG* msg) {
    // Only the exact length is accepted, and on failure msg is left untouched.
    if (length != kMessageBytes) return false;
    *msg = {Get32(bytes), Get32(bytes + 4), Get32(bytes + 8), Get32(bytes + 12)};
    return true;
}

HWND CreateWindowHandle() { return Windows::Get().Create(); }
void DestroyWindowHandle(HWND window) { Windows::Get().Destroy(window); }
bool IsWindow(HWND window) { return Windows::Get().IsLive(window); }

bool PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const MSG msg{window, message, wparam, lparam};
    // If the window is destroyed between these two calls, Deliver finds it gone, counts the
    // message as dropped and returns false.
    if (Windows::Get().IsLive(window)) return Windows::Get().Deliver(msg);
    const pid_t owner = OwnerOf(window);
    if (owner <= 0) return false;
    sockaddr_un addr;
    if (!FillAddress(SocketPath(owner), &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::uint8_t bytes[kMessageBytes];
    EncodeMessage(msg, bytes);
    ssize_t n;
    do {
        n = sendto(fd, bytes, sizeof bytes, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // For another process, true means the datagram was handed to its socket; whether the window is
    // still live is decided there.
    return n == static_cast<ssize_t>(sizeof bytes);
}

void PostQuitMessage(int code) {
    // The exit code travels as wParam of the message.
    Windows::Get().Deliver(MSG{0, WM_QUIT, static_cast<WPARAM>(code), 0});
}

bool GetMessage(MSG* msg, HWND window) {
    MSG m{};
    // The negative limit means this returns only with a message, already removed from the queue.
    // The local copy lets the quit test work even when msg is null.
    Windows::Get().Take(&m, window, true, true, std::chrono::milliseconds(-1));
    if (msg) *msg = m;
    return m.message != WM_QUIT;
}

bool PeekMessage(MSG* msg, HWND window, bool remove) {
    return Windows::Get().Take(msg, window, remove, false, std::chrono::milliseconds(0));
}

bool WaitMessage(std::chrono::milliseconds limit) {
    // Leaves the message queued and returns at once if one is already there. While a sink is set,
    // messages bypass the queue and do not end this wait.
    return Windows::Get().Take(nullptr, 0, false, true, limit);
}

void SetMessageSink(std::function<void(const MSG&)> sink) { Windows::Get().SetSink(std::move(sink)); }

std::uint64_t DroppedMessages() { return Windows::Get().Dropped(); }

}  // namespace win32
