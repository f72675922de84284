// The dialer's side of a session against the guest, for tests: the host end
// of the guest's line as the links' modem line, and a pump that runs a link
// object on it and moves frames between the link and a dial-up interface of
// a running daemon through the client library's packet exports. It brings
// the interface online with what the link negotiated, as the dial engine
// would, and keeps every frame that crossed the line for later checks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/link/comms32.h"
#include "dialer/link/serial_line.h"
#include "driver/net/net_pkt.h"
#include "platform/win32/comm.h"
#include "platform/win32/handle.h"
#include "tests/peer/serial_frames.h"
#include "winsock/extensions.h"

namespace quenlo_test {

// One frame as it crossed the line, its framing undone (for PPP the FCS is
// still there). Direction 1: sent by the link; 0: received from the guest.
struct LineFrame {
    uint8_t direction;
    bool fcs_ok;  // always true for SLIP
    Bytes bytes;
};

// The host end of the guest's line as the dialer has its modem line: the
// link layer's serial-port object on the guest's pty, its call connected.
// Every frame that crosses it is kept for checks and captures. Used by one
// thread at a time (the pump's).
class GuestSerialLine : public SerialLine {
public:
    enum class Framing { kHdlc, kSlip };

    // port: the guest's pty opened as a COM port; the port object closes it.
    GuestSerialLine(win32::HANDLE port, Framing framing) : framing_(framing) {
        port_.COMM_ATTACH(port);
        port_.call_state.store(csConnected);
    }

    bool COMM_GET_CHAR(uint8_t& byte) override {
        if (!port_.COMM_GET_CHAR(byte)) return false;
        Record(0, &byte, 1);
        return true;
    }
    int32_t COMM_WRITE(const uint8_t* data, int32_t length) override {
        const int32_t n = port_.COMM_WRITE(data, length);
        if (n > 0) Record(1, data, size_t(n));
        return n;
    }
    int32_t COMM_FREE() override { return port_.COMM_FREE(); }
    CallState CALL_STATE() override { return port_.CALL_STATE(); }

    // The call ends (the modem hung up): the links see it on their next poll.
    void Hangup() { port_.call_state.store(csDisconnected); }
    // The pump's wait: at most ms on the port's read event.
    void Wait(int ms) {
        const win32::HANDLE event = port_.read_event;
        win32::MsgWaitForMultipleObjects(1, &event, false, uint32_t(ms), win32::QS_ALLINPUT);
    }
    // The frames so far; the pump's lock guards them.
    const std::vector<LineFrame>& frames() const { return frames_; }

private:
    void Record(uint8_t direction, const uint8_t* p, size_t n) {
        if (framing_ == Framing::kHdlc) {
            for (PppFrame& f : hdlc_[direction].Feed(p, n))
                frames_.push_back({direction, f.fcs_ok, std::move(f.bytes)});
        } else {
            for (Bytes& d : slip_[direction].Feed(p, n)) frames_.push_back({direction, true, std::move(d)});
        }
    }

    TCommPort port_;
    Framing framing_;
    HdlcDecoder hdlc_[2];
    SlipDecoder slip_[2];
    std::vector<LineFrame> frames_;
};

// What the pump asks of the link beyond its interface object: its state in
// the dial engine's terms, and what it negotiated. PPP and SLIP fill it.
struct LinkSession {
    Driver* link = nullptr;
    std::function<bool()> up;      // the interface may go online
    std::function<bool()> failed;  // the session is over
    // The interface's MTU for the stack when it goes online.
    std::function<uint16_t()> online_mtu;
    // Once per session: IPv6 came up; returns the interface identifier.
    std::function<bool(uint8_t id[8])> take_ipv6_up;
};

// Runs the link's polls and moves one frame each way per pass, as the
// dialer's packet pump does: wait up to 10 ms on the line's read event, poll the link,
// a frame the link received to the stack, a frame the stack queued to the
// link. It also plays the dial engine's online steps: once the link is up,
// the interface gets the negotiated address, gateway and MTU and goes online
// (state 1); IPv6 autoconfiguration starts with the link's identifier once
// IPV6CP is up; when the session fails, the interface goes offline (5).
class LinkPump {
public:
    LinkPump(int slot, GuestSerialLine& line, LinkSession session)
        : slot_(slot), line_(line), session_(std::move(session)) {}
    ~LinkPump() { Stop(); }
    LinkPump(const LinkPump&) = delete;
    LinkPump& operator=(const LinkPump&) = delete;

    void Start() {
        stop_.store(false);
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // Runs f with the link to itself (the pump takes the same lock).
    template <class F>
    auto With(F f) {
        std::lock_guard<std::mutex> g(mu_);
        return f();
    }
    // Waits until done() holds (checked under the lock), at most limit.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (With(done)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Under the lock (With): what happened so far.
    bool online() const { return online_; }
    bool ever_online() const { return ever_online_; }
    // The link left "up" after it had been online.
    bool dropped() const { return dropped_; }
    uint32_t to_stack() const { return to_stack_; }
    uint32_t from_stack() const { return from_stack_; }
    std::vector<LineFrame> Frames() {
        return With([&] { return line_.frames(); });
    }

private:
    void Run() {
        uint8_t frame[1514];
        while (!stop_.load()) {
            line_.Wait(10);
            std::lock_guard<std::mutex> g(mu_);
            Driver& link = *session_.link;
            link.BEGINPOLL();
            Engine();
            const uint16_t n = link.GET_PACKET(frame, sizeof frame);
            if (n > 0 && wsock32::PutInterfacePacket(slot_, frame, n) >= 0) ++to_stack_;
            const int m = wsock32::GetInterfacePacket(slot_, frame, sizeof frame);
            if (m > 0) {
                link.PUT_PACKET(frame, uint32_t(m));
                ++from_stack_;
            }
        }
    }

    // The dial engine's online steps, after each poll.
    void Engine() {
        if (!online_ && !ever_online_ && session_.up()) {
            uint32_t address = 0, mask = 0, gateway = 0, mtu = 0;
            session_.link->GET_DRIVER(address, mask, gateway, mtu);
            wsock32::SetInterfaceSettings(slot_, address, mask, gateway, session_.online_mtu());
            wsock32::SetInterfaceState(slot_, 1);
            online_ = ever_online_ = true;
        }
        uint8_t id[8];
        if (online_ && session_.take_ipv6_up && session_.take_ipv6_up(id)) {
            wsock32::SetEUI(slot_, id);
            wsock32::IPv6Autoconfig(slot_, 1);
        }
        if (online_ && (session_.failed() || !session_.up())) {
            dropped_ = true;
            online_ = false;
            wsock32::SetInterfaceState(slot_, 5);
        }
    }

    int slot_;
    GuestSerialLine& line_;
    LinkSession session_;
    std::mutex mu_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool online_ = false, ever_online_ = false, dropped_ = false;
    uint32_t to_stack_ = 0, from_stack_ = 0;
};

}  // namespace quenlo_test
