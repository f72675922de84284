// The serial-line peer guest for tests: builds it once (build-guest, cached
// under build/peer-guest), boots it in qemu with its second serial port on
// a host pty, waits for its ready line, switches its set-up between cases
// without a reboot, and shuts it down. Everything waits with a limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/process.h"

#ifndef QUENLO_SOURCE_DIR
#error "QUENLO_SOURCE_DIR names the source tree"
#endif

namespace quenlo_test {

// The guest's end of the line: its second 16550 UART (the real thing, but
// qemu paces it at the set speed, at most 115200 bit/s: about 11 KB/s), or
// a virtio console (hvc0, the same tty interface at memory speed), for
// cases that move a lot of data.
enum class PeerLine { kUart, kVirtio };

class PeerGuest {
public:
    using Clock = std::chrono::steady_clock;

    // Builds the guest when needed. Empty on success, else why not: the
    // caller skips with it outside CI and fails in CI.
    static std::string Prepare(std::string& dir) {
        dir = std::string(QUENLO_SOURCE_DIR) + "/build/peer-guest";
        if (system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
            return "qemu-system-x86_64 is not installed (tools/setup installs it)";
        std::string cmd = std::string(QUENLO_SOURCE_DIR) + "/tests/peer/build-guest '" + dir + "' >&2";
        int st = system(cmd.c_str());
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "the peer guest could not be built (see above)";
        return {};
    }

    // kernel_args: the guest's set-up (peer_mode=... peer_ppp=...).
    std::string Boot(const std::string& dir, const std::string& kernel_args, PeerLine line = PeerLine::kUart,
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto start = Clock::now();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        const bool virtio = line == PeerLine::kVirtio;
        // Less to probe at start: no ACPI, and no PCI unless the virtio
        // console needs it.
        std::string append = "console=ttyS0 panic=-1 loglevel=4 acpi=off nokaslr mitigations=off tsc=reliable "
                             "no_timer_check audit=0 peer_id=boot ";
        append += virtio ? "peer_line=virtio " : "pci=off ";
        std::vector<std::string> args = {"qemu-system-x86_64", "-m", "256", "-nodefaults", "-no-reboot",
                                         "-display", "none", "-monitor", "none", "-nic", "none",
                                         "-serial", "stdio",
                                         "-kernel", dir + "/vmlinux", "-initrd", dir + "/initrd.cpio",
                                         "-append", append + kernel_args};
        if (virtio) {
            args.insert(args.end(), {"-device", "virtio-serial-pci", "-chardev", "pty,id=line", "-device",
                                     "virtconsole,chardev=line"});
        } else {
            args.insert(args.end(), {"-serial", "pty"});
        }
        const std::string pty_tail = virtio ? " (label line)" : " (label serial1)";
        if (KvmUsable()) {
            args.insert(args.end(), {"-enable-kvm", "-cpu", "host"});
        } else {
            args.insert(args.end(), {"-cpu", "max"});
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            ExecArgs(args);
        }
        ::close(in[0]);
        ::close(out[1]);
        console_in_ = in[1];
        console_out_ = out[0];
        if (pid_ < 0) return "fork failed";
        reader_ = std::thread([this] { ReadConsole(); });
        std::string found;
        if (!WaitConsole(
                [&](const std::string& text) {
                    size_t end = text.find(pty_tail);
                    if (end == std::string::npos) return false;
                    size_t begin = text.rfind("/dev/pts/", end);
                    if (begin == std::string::npos) return false;
                    found = text.substr(begin, end - begin);
                    return true;
                },
                Clock::now() + std::chrono::seconds(30)))
            return "qemu reported no serial pty:\n" + Console();
        pty_path_ = found;
        bool ready = false;
        if (!WaitReady("boot", ready, start + limit)) return "the guest was not ready in time:\n" + Console();
        if (!ready) return "the guest's peer did not start:\n" + Console();
        boot_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return {};
    }

    // Restarts the peer on the serial line with a new set-up (the same
    // words as the kernel command line); waits for its ready line.
    bool Configure(const std::string& args, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const std::string id = "c" + std::to_string(++configs_);
        const std::string line = "peer-config peer_id=" + id + " " + args + "\n";
        if (::write(console_in_, line.data(), line.size()) != ssize_t(line.size())) return false;
        bool ready = false;
        return WaitReady(id, ready, Clock::now() + limit) && ready;
    }

    // Opens the host end of the guest's serial line, raw and non-blocking.
    int OpenLine() const {
        int fd = ::open(pty_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    const std::string& pty_path() const { return pty_path_; }
    std::chrono::milliseconds boot_time() const { return boot_time_; }

    std::string Console() {
        std::lock_guard<std::mutex> g(mu_);
        return console_;
    }

    void Shutdown() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Exit e = WaitExit(pid_, std::chrono::seconds(10));  // kills and reaps when late
            (void)e;
            pid_ = -1;
        }
        if (console_in_ >= 0) ::close(console_in_);
        console_in_ = -1;
        if (reader_.joinable()) reader_.join();  // ends at the pipe's end
        if (console_out_ >= 0) ::close(console_out_);
        console_out_ = -1;
    }
    ~PeerGuest() { Shutdown(); }

private:
    // KVM when the host offers it, unless QUENLO_PEER_ACCEL=tcg. A host whose
    // KVM is the paravirtual kind (kvm_pvm, as inside some cloud VMs) cannot
    // run this kernel: its instruction emulator stops at the first locked
    // 16-byte compare-exchange, so qemu's own emulation serves there.
    static bool KvmUsable() {
        const char* accel = getenv("QUENLO_PEER_ACCEL");
        if (accel && std::string(accel) == "tcg") return false;
        if (access("/dev/kvm", R_OK | W_OK) != 0) return false;
        return access("/sys/module/kvm_pvm", F_OK) != 0 || (accel && std::string(accel) == "kvm");
    }

    void ReadConsole() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(console_out_, buf, sizeof buf);
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> g(mu_);
                console_.append(buf, size_t(n));
                if (console_.size() > (1u << 20)) console_.erase(0, console_.size() - (1u << 19));
            }
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> g(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    // Waits until found(console text) holds.
    template <class Found>
    bool WaitConsole(Found found, Clock::time_point end) {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            if (found(console_)) return true;
            if (ended_) return false;
            if (cv_.wait_until(g, end) == std::cv_status::timeout) return found(console_);
        }
    }

    // The ready or failed line of set-up id; ready tells which.
    bool WaitReady(const std::string& id, bool& ready, Clock::time_point end) {
        const std::string yes = "QUENLO-PEER READY id=" + id + " ", no = "QUENLO-PEER FAILED id=" + id + " ";
        return WaitConsole(
            [&](const std::string& text) {
                ready = text.find(yes) != std::string::npos;
                return ready || text.find(no) != std::string::npos;
            },
            end);
    }

    pid_t pid_ = -1;
    int console_in_ = -1, console_out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string console_;
    bool ended_ = false;
    std::string pty_path_;
    std::chrono::milliseconds boot_time_{0};
    int configs_ = 0;
};

}  // namespace quenlo_test
