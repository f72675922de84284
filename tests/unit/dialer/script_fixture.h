// A fake serial line with input timed on the injected clock, a fake window
// whose every poll lets 10 ms pass, and a log captured as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "client/common/msclock.h"
#include "client/common/textfile.h"
#include "dialer/app/script32.h"

namespace quenlo_test {

inline std::uint32_t g_script_now = 0;
inline std::uint32_t ScriptTick() { return g_script_now; }

class FakeLine : public script32::ScriptLine {
public:
    // Bytes that arrive at `at` ms on the fake clock.
    void Arrive(std::uint32_t at, const std::string& bytes) {
        for (char c : bytes) input.emplace_back(at, static_cast<std::uint8_t>(c));
    }
    bool GetChar(std::uint8_t& byte) override {
        if (input.empty() || static_cast<std::int32_t>(g_script_now - input.front().first) < 0) return false;
        byte = input.front().second;
        input.pop_front();
        return true;
    }
    bool PutChar(std::uint8_t byte) override {
        sent.push_back(static_cast<char>(byte));
        if (echo_sent) input.emplace_back(g_script_now, byte);
        return true;
    }
    void Flush() override { ++flushes; }
    void SetCtsFlow(bool on) override { cts_calls += on ? "1" : "0"; }
    void EscapeFunction(Function f) override { functions.push_back(f); }
    void SetBreak(bool on) override { breaks += on ? "1" : "0"; }
    std::int32_t CommHandle() const override { return handle; }

    std::deque<std::pair<std::uint32_t, std::uint8_t>> input;
    std::string sent;
    bool echo_sent = false;  // a modem that echoes what it is sent
    int flushes = 0;
    std::string cts_calls;
    std::string breaks;
    std::vector<Function> functions;
    std::int32_t handle = 7;
};

class FakeWindow : public script32::ScriptHost {
public:
    bool PollEscape() override {
        g_script_now += 10;
        ++polls;
        return esc_at != 0 && static_cast<std::int32_t>(g_script_now - esc_at) >= 0;
    }
    void DispatchMessages() override { ++dispatches; }
    int TerminalKey() override {
        g_script_now += 10;
        if (keys.empty()) return -1;
        int k = static_cast<unsigned char>(keys.front());
        keys.pop_front();
        return k;
    }
    void PostQuit() override { ++quits; }

    std::uint32_t esc_at = 0;  // ESC is pressed from this time on (0: never)
    long polls = 0;
    int dispatches = 0;
    int quits = 0;
    std::deque<char> keys;
};

// A text file whose device appends to a string.
class CapturedLog {
public:
    CapturedLog() {
        file.user_data = &text;
        file.inout_func = &Drain;
        file.flush_func = &Drain;
        file.Rewrite();
    }
    static int Drain(TextFiles::TextFile& f) {
        static_cast<std::string*>(f.user_data)->append(f.buffer, f.buf_pos);
        f.buf_pos = 0;
        return 0;
    }
    bool Has(const std::string& part) const { return text.find(part) != std::string::npos; }
    TextFiles::TextFile file;
    std::string text;
};

}  // namespace quenlo_test
