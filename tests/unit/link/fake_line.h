// Modem lines for the link tests: one over byte lists, one over a socket to
// a peer process; both log what passed, for the capture.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <vector>

#include "dialer/link/hdlc.h"
#include "dialer/link/serial_line.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

class ListLine : public SerialLine {
public:
    bool COMM_GET_CHAR(std::uint8_t& byte) override {
        if (in.empty()) return false;
        byte = in.front();
        in.pop_front();
        return true;
    }
    std::int32_t COMM_WRITE(const std::uint8_t* data, std::int32_t length) override {
        if (length > free_space) length = free_space;
        out.insert(out.end(), data, data + length);
        return length;
    }
    std::int32_t COMM_FREE() override { return free_space; }
    CallState CALL_STATE() override { return state; }

    void Push(const Bytes& bytes) { in.insert(in.end(), bytes.begin(), bytes.end()); }

    std::deque<std::uint8_t> in;
    Bytes out;
    std::int32_t free_space = 4096;
    CallState state = csConnected;
};

// Splits a byte stream at flags and undoes the escapes: whole frames, FCS
// included, as a capture of link type PPP shows them.
class Unframer {
public:
    template <class F>
    void Feed(std::uint8_t b, F&& frame_done) {
        if (b == hdlc::FLAG) {
            if (!current_.empty()) frame_done(current_);
            current_.clear();
            escape_ = false;
        } else if (b == hdlc::ESCAPE) {
            escape_ = true;
        } else {
            current_.push_back(escape_ ? static_cast<std::uint8_t>(b ^ 0x20) : b);
            escape_ = false;
        }
    }

private:
    Bytes current_;
    bool escape_ = false;
};

// A socket to a peer process. Frames in both directions are collected in
// the order they complete, with their direction (1 sent, 0 received).
class SocketLine : public SerialLine {
public:
    explicit SocketLine(int fd) : fd_(fd) {}
    ~SocketLine() override { close(fd_); }

    bool COMM_GET_CHAR(std::uint8_t& byte) override {
        if (pos_ == buffered_.size()) {
            buffered_.resize(4096);
            const ssize_t n = read(fd_, buffered_.data(), buffered_.size());
            if (n <= 0) {
                if (n == 0) state_ = csDisconnected;
                buffered_.clear();
                pos_ = 0;
                return false;
            }
            buffered_.resize(static_cast<std::size_t>(n));
            pos_ = 0;
        }
        byte = buffered_[pos_++];
        received_.Feed(byte, [&](const Bytes& f) { frames.push_back({0, f}); });
        return true;
    }
    std::int32_t COMM_WRITE(const std::uint8_t* data, std::int32_t length) override {
        std::int32_t done = 0;
        while (done < length) {
            const ssize_t n = write(fd_, data + done, static_cast<std::size_t>(length - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::int32_t>(n);
        }
        for (std::int32_t i = 0; i < done; ++i)
            sent_.Feed(data[i], [&](const Bytes& f) { frames.push_back({1, f}); });
        return done;
    }
    std::int32_t COMM_FREE() override { return 4096; }
    CallState CALL_STATE() override { return state_; }
    // Waits at most ms for bytes to read.
    void WaitReadable(int ms) {
        if (pos_ < buffered_.size()) return;
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, ms);
    }

    struct Frame {
        std::uint8_t direction;
        Bytes bytes;
    };
    std::vector<Frame> frames;

private:
    int fd_;
    Bytes buffered_;
    std::size_t pos_ = 0;
    Unframer received_, sent_;
    CallState state_ = csConnected;
};

}  // namespace linktest
