/*
 * Takes a Hayes modem through one dialling exchange on an open port: set the timeouts, send the
 * init command and wait for OK, then send the dial command and read lines until one decides the
 * result. The I/O is overlapped but waited for on the spot, so these functions block their caller.
 * The cancel flag is looked at before each byte, which relies on the short read timeout that
 * HayesDial sets first.
 */
#include "platform/tapi/modem.h"

#include <chrono>

#include "platform/win32/comm.h"
#include "platform/win32/error.h"

namespace tapi {

namespace {

using Clock = std::chrono::steady_clock;

// True only if the whole text was written; a write cut short counts as failed. Waiting for the
// result keeps ov and text alive until the operation has ended.
bool Send(win32::HANDLE port, const std::string& text) {
    win32::OVERLAPPED ov;
    ov.hEvent = win32::CreateEvent(true, false);
    uint32_t n = 0;
    bool ok = win32::WriteFile(port, text.data(), uint32_t(text.size()), &n, &ov);
    if (!ok && win32::GetLastError() == win32::ERROR_IO_PENDING)
        ok = win32::GetOverlappedResult(port, &ov, &n, true);
    win32::CloseHandle(ov.hEvent);
    return ok && n == text.size();
}

// One byte within the port's first-byte wait; -1 when none came, -2 when
// the port failed.
int ReadByte(win32::HANDLE port) {
    win32::OVERLAPPED ov;
    ov.hEvent = win32::CreateEvent(true, false);
    uint8_t b = 0;
    uint32_t n = 0;
    bool ok = win32::ReadFile(port, &b, 1, &n, &ov);
    if (!ok && win32::GetLastError() == win32::ERROR_IO_PENDING) ok = win32::GetOverlappedResult(port, &ov, &n, true);
    win32::CloseHandle(ov.hEvent);
    if (!ok) return -2;
    return n == 1 ? b : -1;
}

enum class Line { kText, kTimedOut, kFailed, kCancelled };

// The next non-empty line from the modem, without its line end.
Line ReadLine(win32::HANDLE port, Clock::time_point end, const std::atomic<bool>& cancel, std::string& line) {
    line.clear();
    while (Clock::now() < end) {
        if (cancel) return Line::kCancelled;
        int c = ReadByte(port);
        if (c == -2) return Line::kFailed;
        if (c < 0) continue;
        if (c == '\r' || c == '\n') {
            // Either character ends a line, so CR LF gives one line, and the LF then meets an
            // empty one and is skipped.
            if (!line.empty()) return Line::kText;
            continue;
        }
        // Longer lines are cut at 256 characters but still read to their end.
        if (line.size() < 256) line.push_back(char(c));
    }
    return Line::kTimedOut;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

// CR is not among the accepted characters, so a number cannot end the dial command early. An empty
// number passes, as lineMakeCall needs for a call without dialling.
bool DialableNumber(const std::string& number) {
    if (number.size() > 64) return false;
    for (char c : number)
        if (!((c >= '0' && c <= '9') || std::string_view("*#,;!@+ABCDPTWabcdptw -()").find(c) != std::string_view::npos))
            return false;
    return true;
}

DialResult HayesDial(win32::HANDLE port, const ModemConfig& config, const std::string& number,
                     const std::atomic<bool>& cancel, const std::function<void()>& dialling) {
    win32::COMMTIMEOUTS t;
    // With both values at MAXDWORD, a read returns at once if a byte is waiting, and otherwise
    // after 100 ms at most.
    t.ReadIntervalTimeout = win32::MAXDWORD;
    t.ReadTotalTimeoutMultiplier = win32::MAXDWORD;
    t.ReadTotalTimeoutConstant = 100;
    t.WriteTotalTimeoutConstant = 2000;
    win32::SetCommTimeouts(port, &t);
    std::string line;
    if (!config.init.empty()) {
        if (!Send(port, config.init + "\r")) return DialResult::kError;
        // The five seconds cover the whole wait for OK, echoes included, not each line.
        auto end = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            Line r = ReadLine(port, end, cancel, line);
            if (r == Line::kCancelled) return DialResult::kCancelled;
            if (r != Line::kText) return r == Line::kTimedOut ? DialResult::kTimedOut : DialResult::kError;
            if (line == "OK") break;
            if (line == "ERROR") return DialResult::kError;
            // Anything else is the echo of the command.
        }
    }
    if (!Send(port, config.dial + number + "\r")) return DialResult::kError;
    if (dialling) dialling();
    auto end = Clock::now() + std::chrono::seconds(config.connect_wait_s);
    for (;;) {
        Line r = ReadLine(port, end, cancel, line);
        if (r == Line::kCancelled) return DialResult::kCancelled;
        if (r == Line::kTimedOut) return DialResult::kTimedOut;
        if (r == Line::kFailed) return DialResult::kError;
        // Matched as a prefix because modems may add the speed, as in "CONNECT 9600"; the other
        // answers must match whole. Any other line, such as the echo of ATDT123, is passed over.
        if (StartsWith(line, "CONNECT")) return DialResult::kConnected;
        if (line == "BUSY") return DialResult::kBusy;
        if (line == "NO CARRIER") return DialResult::kNoCarrier;
        if (line == "NO DIALTONE" || line == "NO DIAL TONE") return DialResult::kNoDialtone;
        if (line == "NO ANSWER") return DialResult::kNoAnswer;
        if (line == "ERROR") return DialResult::kError;
    }
}

}  // namespace tapi
