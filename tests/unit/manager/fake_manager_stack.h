// A stack for the manager's pages: records the trace words sent, hands out
// queued blocks of trace text, lists a set of socket status records and
// answers socket closes with a chosen error. The close may come from a job
// thread, so every member is guarded.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/stackcalls.h"

namespace mgr_test {

class FakeManagerStack : public man1::StackCalls {
public:
    void SetTraceSettings(std::uint16_t word) override {
        std::lock_guard<std::mutex> hold(mutex_);
        words.push_back(word);
    }
    int gettracedata(char* buffer, int max) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++trace_calls;
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        if (blocks.empty()) return 0;
        std::string b = blocks.front();
        blocks.pop_front();
        const int n = static_cast<int>(b.size()) < max ? static_cast<int>(b.size()) : max;
        std::memcpy(buffer, b.data(), static_cast<std::size_t>(n));
        return n;
    }
    int netstat(int index, man1::NetstatEntry& entry) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (endless) return 0;
        if (index < 0 || index >= static_cast<int>(sockets.size())) return -1;
        entry = sockets[static_cast<std::size_t>(index)];
        return 0;
    }
    int KillSocket(std::int32_t descriptor) override {
        std::lock_guard<std::mutex> hold(mutex_);
        killed.push_back(descriptor);
        kill_thread = std::this_thread::get_id();
        return kill_error;
    }

    // Under the lock, for reading from the test.
    template <class F>
    auto With(F f) {
        std::lock_guard<std::mutex> hold(mutex_);
        return f(*this);
    }

    std::vector<std::uint16_t> words;
    std::deque<std::string> blocks;
    std::deque<int> answers;  // forced results of gettracedata, before any block
    int trace_calls = 0;
    std::vector<man1::NetstatEntry> sockets;
    bool endless = false;  // netstat never says "no more"
    std::vector<std::int32_t> killed;
    int kill_error = 0;
    std::thread::id kill_thread;

private:
    std::mutex mutex_;
};

// A socket status record: IPv4 addresses as dotted parts, ports in host order.
struct EntrySpec {
    std::uint32_t descriptor = 1;
    std::uint16_t family = 2;
    std::uint16_t protocol = 6;
    std::vector<std::uint8_t> local;   // 4 or 16 bytes
    std::uint16_t local_port = 0;
    std::vector<std::uint8_t> remote;  // 4 or 16 bytes
    std::uint16_t remote_port = 0;
    std::uint32_t queued = 0;
    std::uint32_t received = 0;
    std::uint8_t state = 0;
};

inline man1::NetstatEntry MakeEntry(const EntrySpec& s) {
    man1::NetstatEntry e{};
    auto le = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) e[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto address = [&](std::size_t at, const std::vector<std::uint8_t>& a, std::uint16_t port) {
        le(at, s.family, 2);
        e[at + 2] = static_cast<std::uint8_t>(port >> 8);
        e[at + 3] = static_cast<std::uint8_t>(port);
        const std::size_t place = s.family == 23 ? at + 8 : at + 4;
        for (std::size_t i = 0; i < a.size(); ++i) e[place + i] = a[i];
    };
    le(0, s.descriptor, 4);
    le(4, s.family, 2);
    le(6, s.protocol, 2);
    address(8, s.local, s.local_port);
    address(32, s.remote, s.remote_port);
    le(56, s.queued, 4);
    le(60, s.received, 4);
    e[64] = s.state;
    return e;
}

// count established TCP connections 192.0.2.2:first_port+i -> 192.0.2.1:remote_port,
// descriptors from first_descriptor.
inline std::vector<man1::NetstatEntry> Established(int count, std::uint32_t first_descriptor,
                                                   std::uint16_t first_port, std::uint16_t remote_port) {
    std::vector<man1::NetstatEntry> out;
    for (int i = 0; i < count; ++i) {
        EntrySpec e;
        e.descriptor = first_descriptor + static_cast<std::uint32_t>(i);
        e.local = {192, 0, 2, 2};
        e.local_port = static_cast<std::uint16_t>(first_port + i);
        e.remote = {192, 0, 2, 1};
        e.remote_port = remote_port;
        e.state = 4;
        out.push_back(MakeEntry(e));
    }
    return out;
}

}  // namespace mgr_test
