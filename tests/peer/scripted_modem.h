// A scripted Hayes modem on the far side of a pty (the master end): it
// answers AT commands with OK, answers a dial command with the scripted
// result, and once connected passes the bytes through, to a bridge
// descriptor (the guest's serial pty) when it has one, else into a buffer
// the test reads. Runs on a thread of its own; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo_test {

struct ModemScript {
    std::string dial_result = "CONNECT 115200";  // or "BUSY", "NO CARRIER", ...
    int bridge_fd = -1;                          // where the data goes once connected
    bool echo = true;                            // echo commands as a modem does
    // The results of the dials after the first, in turn (the last repeats);
    // with any, the modem outlives a hang-up and serves the port's next open.
    std::vector<std::string> later_results;
    // A terminal server's login after CONNECT: each prompt is written and
    // a line (up to CR) taken as its answer; then `after_login` is written
    // and the bridge starts.
    std::vector<std::string> login_prompts;
    std::string after_login;
};

class ScriptedModem {
public:
    ScriptedModem(int master_fd, ModemScript script) : fd_(master_fd), script_(std::move(script)) {
        stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedModem() { Stop(); }
    ScriptedModem(const ScriptedModem&) = delete;
    ScriptedModem& operator=(const ScriptedModem&) = delete;

    void Stop() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (stop_fd_ >= 0) ::close(stop_fd_);
        stop_fd_ = -1;
    }

    // Every command line received, without its CR.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }
    // Bytes received in data mode (without a bridge).
    std::string Data() {
        std::lock_guard<std::mutex> g(mu_);
        return data_;
    }
    size_t BytesSeen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    bool Connected() {
        std::lock_guard<std::mutex> g(mu_);
        return connected_;
    }
    bool HungUp() {
        std::lock_guard<std::mutex> g(mu_);
        return hung_up_;
    }
    // The answers given to the login prompts, in order.
    std::vector<std::string> LoginAnswers() {
        std::lock_guard<std::mutex> g(mu_);
        return login_answers_;
    }
    // Waits (bounded) until pred holds on the modem's state.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return pred(*this); });
    }
    // Sends bytes to the line in data mode (without a bridge).
    void SendData(const std::string& s) {
        std::lock_guard<std::mutex> g(mu_);
        pending_ += s;  // the loop looks every 10 ms
    }

    // Unlocked views for WaitFor's predicate.
    bool connected_locked() const { return connected_; }
    bool hung_up_locked() const { return hung_up_; }
    size_t commands_locked() const { return commands_.size(); }
    size_t data_locked() const { return data_.size(); }

private:
    void Reply(const std::string& s) { WriteAll(fd_, "\r\n" + s + "\r\n"); }

    static bool WriteAll(int fd, const std::string& s) {
        size_t off = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (off < s.size() && std::chrono::steady_clock::now() < end) {
            ssize_t n = ::write(fd, s.data() + off, s.size() - off);
            if (n > 0) off += size_t(n);
            else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
        return off == s.size();
    }

    void Command(const std::string& line) {
        {
            std::lock_guard<std::mutex> g(mu_);
            commands_.push_back(line);
        }
        cv_.notify_all();
        std::string up = line;
        std::transform(up.begin(), up.end(), up.begin(), ::toupper);
        if (up.rfind("AT", 0) != 0) return;
        if (up.find('D') != std::string::npos && up.find("ATD") == 0) {
            const std::vector<std::string>& later = script_.later_results;
            const std::string& result =
                dials_ == 0 || later.empty() ? script_.dial_result : later[std::min(dials_ - 1, later.size() - 1)];
            ++dials_;
            Reply(result);
            if (result.rfind("CONNECT", 0) == 0) {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    connected_ = true;
                    login_step_ = 0;
                    login_line_.clear();
                }
                if (!LoginDone()) WriteAll(fd_, script_.login_prompts[0]);
            }
            cv_.notify_all();
            return;
        }
        Reply("OK");
    }

    bool LoginDone() const { return login_step_ >= script_.login_prompts.size(); }

    // A byte of the login dialogue from the port.
    void LoginByte(char c) {
        if (c == '\n') return;
        if (c != '\r') {
            if (login_line_.size() < 256) login_line_.push_back(c);
            return;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            login_answers_.push_back(login_line_);
        }
        login_line_.clear();
        ++login_step_;
        WriteAll(fd_, LoginDone() ? script_.after_login : script_.login_prompts[login_step_]);
    }

    void Run() {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
            const bool data_mode = Connected() && LoginDone();
            if (data_mode && script_.bridge_fd >= 0) p[2].fd = script_.bridge_fd;
            ::poll(p, 3, 10);
            if (p[1].revents & POLLIN) return;
            // A master reports a hang-up until its slave is first opened.
            if (!opened_) {
                if (p[0].revents & POLLHUP) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                opened_ = true;
            }
            {
                std::string out;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    out.swap(pending_);
                }
                if (!out.empty()) WriteAll(fd_, out);
            }
            if (p[2].revents & POLLIN) {
                char buf[4096];
                ssize_t n = ::read(script_.bridge_fd, buf, sizeof buf);
                if (n > 0) WriteAll(fd_, std::string(buf, size_t(n)));
            }
            if (p[0].revents & POLLIN) {
                char buf[4096];
                ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(mu_);
                    seen_ += size_t(n);
                }
                if (n > 0 && Connected() && !LoginDone()) {
                    for (ssize_t i = 0; i < n && !LoginDone(); ++i) LoginByte(buf[i]);
                    continue;
                }
                if (n > 0 && data_mode) {
                    if (script_.bridge_fd >= 0) WriteAll(script_.bridge_fd, std::string(buf, size_t(n)));
                    else {
                        std::lock_guard<std::mutex> g(mu_);
                        data_.append(buf, size_t(n));
                    }
                    cv_.notify_all();
                    continue;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    char c = buf[i];
                    if (script_.echo) WriteAll(fd_, std::string(1, c));
                    if (c == '\r') {
                        if (!line.empty()) Command(line);
                        line.clear();
                    } else if (c != '\n' && line.size() < 256) {
                        line.push_back(c);
                    }
                    if (Connected()) {
                        // Whatever followed the dial command is data.
                        std::lock_guard<std::mutex> g(mu_);
                        data_.append(buf + i + 1, size_t(n - i - 1));
                        break;
                    }
                }
            }
            if (p[0].revents & (POLLHUP | POLLERR)) {
                // The port side closed: the line is down.
                {
                    std::lock_guard<std::mutex> g(mu_);
                    hung_up_ = true;
                    connected_ = false;
                }
                cv_.notify_all();
                if (script_.later_results.empty()) return;
                // Redials open the port again: begin afresh in command mode.
                opened_ = false;
                line.clear();
            }
        }
    }

    int fd_;
    ModemScript script_;
    int stop_fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> commands_;
    std::string data_, pending_;
    size_t seen_ = 0;
    bool connected_ = false;
    bool hung_up_ = false;
    bool opened_ = false;
    size_t dials_ = 0;
    size_t login_step_ = 0;  // the modem thread's own
    std::string login_line_;
    std::vector<std::string> login_answers_;
};

}  // namespace quenlo_test
