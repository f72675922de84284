// The IPv4 layer started in-process for each test on its own (no protocol
// thread, so no engine pass runs behind a test's back), with test interfaces
// put straight into the interface table. A test interface records every frame it is handed
// and every multicast membership it is given or asked to drop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/net/net_ip.h"
#include "driver/net/net_pkt.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "platform/nt/pool.h"
#include "tests/unit/stack_under_test.h"

namespace quenlo_test {

inline std::uint32_t Ip(const char* dotted) { return IPDEF::STR_IP(ShortString(dotted)); }
inline std::string IpText(std::uint32_t a) { return IPDEF::IP_STR(a).str(); }

// ---- Trace text the modules write, gathered for the tests to read.
inline std::mutex& TraceMutex() {
    static std::mutex m;
    return m;
}
inline std::string& TraceText() {
    static std::string s;
    return s;
}
inline void TraceSink(const void* bytes, std::int32_t count) {
    std::lock_guard<std::mutex> hold(TraceMutex());
    if (count > 0) TraceText().append(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
}
inline void ClearTrace() {
    std::lock_guard<std::mutex> hold(TraceMutex());
    TraceText().clear();
}
inline std::vector<std::string> TraceLines() {
    std::lock_guard<std::mutex> hold(TraceMutex());
    std::vector<std::string> lines;
    const std::string& t = TraceText();
    std::size_t at = 0;
    while (at < t.size()) {
        std::size_t end = t.find("\r\n", at);
        if (end == std::string::npos) end = t.size();
        lines.push_back(t.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

inline StackUnderTest& IpLayer() {
    static StackUnderTest stack;
    return stack;
}

// The packet layer and IPv4 started and attached as at load, with the
// modules' trace gathered.
inline void StartIpLayer() {
    TRACESTREAM::BIND(TraceSink);
    ASSERT_TRUE(IpLayer().Start({}));
}

// Undoes StartIpLayer (what of it started); every pool block taken since
// `pool_start` must be back.
inline void StopIpLayer(bool /*started*/, std::int64_t pool_start) {
    IpLayer().Stop();
    TRACESTREAM::UNBIND();
    EXPECT_EQ(nt::PoolOutstandingBlocks(), pool_start) << "pool blocks left";
}

// A test interface: what the stack sends ends up in `frames`.
class RecordingDriver : public Driver {
public:
    using Mac = std::array<std::uint8_t, 6>;

    RecordingDriver(const char* label, std::uint8_t mac_last)
        : Driver(2, ShortString(label), 8, 1500) {
        const std::uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x00, mac_last};
        std::memcpy(mac, m, 6);
        state.store(ifsOnline);
    }

    bool SEND_RAW(PACKET*& packet) override {
        frames.emplace_back(packet->frame, packet->frame + packet->length);
        RELEASE(packet);
        return true;
    }
    void ADD_MULTICAST(const std::uint8_t mac_address[6]) override {
        Mac m;
        std::memcpy(m.data(), mac_address, 6);
        added.push_back(m);
        ++memberships;
    }
    void DEL_MULTICAST(const std::uint8_t mac_address[6]) override {
        Mac m;
        std::memcpy(m.data(), mac_address, 6);
        dropped.push_back(m);
        // An adapter counts its multicast users; a drop it never got would
        // take that count below zero.
        if (--memberships < 0) went_negative = true;
    }

    void ClearRecords() {
        frames.clear();
        added.clear();
        dropped.clear();
    }

    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<Mac> added;
    std::vector<Mac> dropped;
    std::int32_t memberships = 0;
    bool went_negative = false;
};

// Interfaces in chosen slots of the table, taken out again at the end of the
// test together with every route and host group the test left behind.
class IpTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_start_ = nt::PoolOutstandingBlocks();
        StartIpLayer();
        if (HasFatalFailure()) return;
        started_ = true;
        ASSERT_EQ(NET_IP::N_ROUTES, 0) << "the route table is empty at the start";
        ClearTrace();
    }

    void TearDown() override {
        if (started_) {
            for (int guard = 0; NET_IP::N_ROUTES > 0 && guard <= NET_IP::MAX_ROUTES; ++guard)
                NET_IP::DEL_ROUTE(1);
            for (auto& [group, refs] : joined_)
                for (; refs > 0; --refs) NET_IP::DELHOSTGROUP(group);
            joined_.clear();
            for (int slot = NET_IP::MAX_DRIVERS; slot >= 1; --slot) Remove(slot);
        }
        StopIpLayer(started_, pool_start_);
    }

    // Puts a new test interface into `slot`; the lowest slot in use is the default.
    RecordingDriver* Install(int slot, const char* name) {
        auto* d = new RecordingDriver(name, static_cast<std::uint8_t>(slot));
        NET_IP::DRVR[slot] = d;
        if (NET_IP::N_INTERNAL.load() < slot) NET_IP::N_INTERNAL.store(static_cast<std::uint8_t>(slot));
        ResetDefault();
        return d;
    }

    // Takes the interface of `slot` out as deleting it would: its routes and
    // group memberships are forgotten first.
    void Remove(int slot) {
        Driver* d = NET_IP::DRVR[slot];
        if (!d) return;
        NET_IP::DEL_ROUTES_DRIVER(d);
        NET_IP::HOSTGROUPS_FORGET(d);
        NET_IP::DRVR[slot] = nullptr;
        int n = NET_IP::N_INTERNAL.load();
        while (n > 0 && !NET_IP::DRVR[n]) --n;
        NET_IP::N_INTERNAL.store(static_cast<std::uint8_t>(n));
        ResetDefault();
        d->DONE();
        delete d;
    }

    void ResetDefault() {
        NET_IP::DEF_DRVR = NET_IP::DUMMY;
        for (int s = 1; s <= NET_IP::N_INTERNAL.load(); ++s)
            if (NET_IP::DRVR[s]) {
                NET_IP::DEF_DRVR = NET_IP::DRVR[s];
                break;
            }
    }

    void Join(std::uint32_t group) {
        NET_IP::ADDHOSTGROUP(group);
        for (auto& [g, refs] : joined_)
            if (g == group) {
                ++refs;
                return;
            }
        joined_.emplace_back(group, 1);
    }
    void Leave(std::uint32_t group) {
        NET_IP::DELHOSTGROUP(group);
        for (auto& [g, refs] : joined_)
            if (g == group && refs > 0) --refs;
    }

    RecordingDriver* At(int slot) { return static_cast<RecordingDriver*>(NET_IP::DRVR[slot]); }

private:
    std::int64_t pool_start_ = 0;
    bool started_ = false;
    std::vector<std::pair<std::uint32_t, int>> joined_;
};

}  // namespace quenlo_test
