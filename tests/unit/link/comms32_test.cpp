// The modem line object: its transfer rings on a pty pair (across the ring's
// end, with a reader that stops taking bytes, and with reads that pend),
// the call states it takes from the line callback, and a call on a direct
// line that carries bytes and hangs up.
#include "dialer/link/comms32.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dialer/link/link_trace.h"
#include "platform/tapi/devices.h"
#include "platform/tapi/line.h"
#include "platform/win32/comm.h"
#include "platform/win32/error.h"
#include "tests/unit/win32/pty_pair.h"

namespace {

using quenlo_test::PtyPair;
using Clock = std::chrono::steady_clock;

std::vector<std::string> traces;
void Collect(std::string_view line) { traces.emplace_back(line); }

struct TraceScope {
    TraceScope() {
        traces.clear();
        LINK_TRACE::SET_SINK(Collect);
    }
    ~TraceScope() { LINK_TRACE::SET_SINK(nullptr); }
    bool Has(std::string_view start) const {
        for (const std::string& t : traces)
            if (t.rfind(start, 0) == 0) return true;
        return false;
    }
};

std::string Pattern(std::size_t from, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 7 + 3) & 0xFF);
    return s;
}

// Takes bytes from the port until `want` came or the time is up.
std::string Take(TCommPort& port, std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string got;
    const auto end = Clock::now() + limit;
    while (got.size() < want && Clock::now() < end) {
        std::uint8_t b;
        if (port.COMM_GET_CHAR(b))
            got.push_back(static_cast<char>(b));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

template <class Pred>
bool Until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// ---- The rings alone: without a port every transfer fails, so the rings
// keep what they were given.

TEST(CommRing, WriteAndPutCharTakeWhatFits) {
    struct Case {
        std::int32_t queued, offered, taken;
    };
    for (const Case c : {Case{0, 5000, 4096}, Case{100, 5000, 3996}, Case{4096, 1, 0}, Case{4000, 200, 96}}) {
        SCOPED_TRACE(::testing::Message() << c.queued << " queued, " << c.offered << " offered");
        TraceScope trace;
        TCommPort port;
        for (std::int32_t i = 0; i < c.queued; ++i) ASSERT_TRUE(port.COMM_PUT_CHAR(static_cast<std::uint8_t>(i)));
        const std::string data = Pattern(0, static_cast<std::size_t>(c.offered));
        EXPECT_EQ(port.COMM_WRITE(reinterpret_cast<const std::uint8_t*>(data.data()), c.offered), c.taken);
        EXPECT_EQ(port.transmit_count, c.queued + c.taken);
        EXPECT_EQ(port.COMM_FREE(), COMM_RING - c.queued - c.taken);
        if (port.transmit_count == COMM_RING) {
            const std::int32_t index = port.transmit_write_index;
            EXPECT_FALSE(port.COMM_PUT_CHAR(0x55));
            EXPECT_EQ(port.transmit_count, COMM_RING);
            EXPECT_EQ(port.transmit_write_index, index);
        }
        std::uint8_t b;
        EXPECT_FALSE(port.COMM_GET_CHAR(b));
        EXPECT_TRUE(trace.Has("writefile returned -ERR (")) << "a failed write is traced";
    }
}

// ---- On a pty pair

class CommPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        handle_ = win32::OpenCommDevice(pty_.path(), 0);
        ASSERT_NE(handle_, 0u);
        port_.COMM_ATTACH(handle_);
        ASSERT_NE(port_.read_event, 0u);
    }
    PtyPair pty_;
    win32::HANDLE handle_ = 0;
    TCommPort port_;
};

TEST_F(CommPortTest, ReceiveRingAcrossItsEndWithAStalledReader) {
    ASSERT_TRUE(pty_.Write(Pattern(0, 4000)));
    ASSERT_EQ(Take(port_, 4000), Pattern(0, 4000));
    // A read that ends exactly at the ring's end leaves the write index at 0.
    ASSERT_TRUE(pty_.Write(Pattern(4000, 96)));
    ASSERT_TRUE(Until([&] {
        port_.COMM_PUMP();
        return port_.receive_count == 96;
    }));
    EXPECT_EQ(port_.receive_write_index, 0);
    // The reader stops taking bytes: the ring fills up to the last byte and
    // the rest waits on the line.
    ASSERT_TRUE(pty_.Write(Pattern(4096, 4500)));
    ASSERT_TRUE(Until([&] {
        port_.COMM_PUMP();
        return port_.receive_count == COMM_RING;
    }));
    for (int i = 0; i < 20; ++i) port_.COMM_PUMP();
    EXPECT_EQ(port_.receive_count, COMM_RING);
    EXPECT_EQ(port_.receive_write_index, port_.receive_read_index);
    // Taken again, every byte comes in order, across the ring's end.
    EXPECT_EQ(Take(port_, 96 + 4500), Pattern(4000, 96 + 4500));
    EXPECT_EQ(port_.receive_count, 0);
}

TEST_F(CommPortTest, TransmitRingAcrossItsEnd) {
    TraceScope trace;
    const std::string first = Pattern(0, 3000), second = Pattern(3000, 2000);
    EXPECT_EQ(port_.COMM_WRITE(reinterpret_cast<const std::uint8_t*>(first.data()), 3000), 3000);
    std::string got = pty_.Read(3000);
    ASSERT_TRUE(Until([&] {
        port_.COMM_FLUSH();
        return port_.transmit_count == 0;
    }));
    // 1096 bytes up to the ring's end, the rest from its start.
    EXPECT_EQ(port_.COMM_WRITE(reinterpret_cast<const std::uint8_t*>(second.data()), 2000), 2000);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (got.size() < 5000 && Clock::now() < end) {
        port_.COMM_FLUSH();
        got += pty_.Read(5000 - got.size(), std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, first + second);
    EXPECT_EQ(port_.transmit_count, 0);
    EXPECT_TRUE(trace.Has("n = "));
}

// Reads that pend (a port whose reads wait for a time-out of their own, on
// the layer's clock, which the test holds). The read event is shared with
// the first-character wait, so it says nothing about the read: the pump
// must look at the read's own record.
class PendingReadTest : public CommPortTest {
protected:
    void SetUp() override {
        now_ = 1000000;
        win32::SetCommClock([] { return now_.load(); });
        CommPortTest::SetUp();
        win32::COMMTIMEOUTS t;
        t.ReadTotalTimeoutConstant = 1000;  // a read ends when full or after 1000 ms
        ASSERT_TRUE(win32::SetCommTimeouts(handle_, &t));
        port_.COMM_PUMP();
        ASSERT_EQ(port_.read_pending, 1);
    }
    void TearDown() override {
        win32::SetCommClock([] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
        });
    }
    static void Advance() {
        now_ += 1000;
        win32::WakeCommLayer();
    }
    static inline std::atomic<std::uint64_t> now_{0};
};

TEST_F(PendingReadTest, SignalOfTheFirstCharacterWaitDoesNotEndTheRead) {
    ASSERT_TRUE(pty_.Write("hello"));
    win32::SetEvent(port_.read_event);  // as the first-character wait does
    port_.COMM_PUMP();
    EXPECT_EQ(port_.read_pending, 1) << "the read has not completed";
    Advance();
    EXPECT_EQ(Take(port_, 5), "hello");
}

TEST_F(PendingReadTest, CompletionBeforeTheEventResetIsNotLost) {
    ASSERT_TRUE(pty_.Write("world"));
    Advance();
    ASSERT_TRUE(Until([&] {
        win32::WakeCommLayer();
        return win32::HasOverlappedIoCompleted(&port_.read_record);
    }));
    // The pump's reset landing just after the completion set the event.
    win32::ResetEvent(port_.read_event);
    EXPECT_EQ(Take(port_, 5), "world");
}

// ---- The TAPI line

class CommLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(modem_pty_.ok() && direct_pty_.ok());
        home_ = std::filesystem::temp_directory_path() / ("quenlo-comms32-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        setenv("QUENLO_HOME", home_.c_str(), 1);
        tapi::SetLineDevices({{"Test modem", modem_pty_.path(), tapi::Provider::kHayes},
                              {"Test direct line", direct_pty_.path(), tapi::Provider::kDirect}});
        comms32::START();
        ASSERT_NE(comms32::APP_HANDLE, 0u);
        ASSERT_EQ(comms32::DEVICE_COUNT, 2u);
    }
    void TearDown() override {
        comms32::STOP();
        tapi::ClearLineDevices();
        tapi::SetConfigDialog(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        unsetenv("QUENLO_HOME");
    }
    template <class Pred>
    bool PumpUntil(Pred pred) {
        return Until([&] {
            tapi::PumpLineMessages();
            return pred();
        }, std::chrono::seconds(10));
    }
    PtyPair modem_pty_, direct_pty_;
    std::filesystem::path home_;
};

constexpr std::uintptr_t FAILED = static_cast<std::uint32_t>(tapi::LINEERR_OPERATIONFAILED);

// Each row: a line object that has just dialled (its own call and request),
// then one callback.
TEST_F(CommLineTest, CallbackRows) {
    enum Whose { kOwn, kOther };
    struct Row {
        const char* name;
        std::uint32_t message;
        Whose whose;  // the call (call states) or the request (replies)
        std::uintptr_t p1, p2;
        std::uint8_t state;
        std::int32_t reply;
    };
    const Row rows[] = {
        {"BusyOfItsCall", tapi::LINE_CALLSTATE, kOwn, tapi::LINECALLSTATE_BUSY, 0, csBusy, 0},
        {"DisconnectedOfItsCall", tapi::LINE_CALLSTATE, kOwn, tapi::LINECALLSTATE_DISCONNECTED, 0, csDisconnected, 0},
        {"OtherStateOfItsCall", tapi::LINE_CALLSTATE, kOwn, tapi::LINECALLSTATE_DIALING, 0, csDialling, 0},
        {"BusyOfAnEarlierCall", tapi::LINE_CALLSTATE, kOther, tapi::LINECALLSTATE_BUSY, 0, csDialling, 0},
        {"ReplyOfItsRequestSucceeded", tapi::LINE_REPLY, kOwn, 0, 0, csDialling, 0},
        {"ReplyOfItsRequestFailed", tapi::LINE_REPLY, kOwn, 0, FAILED, csFailed, tapi::LINEERR_OPERATIONFAILED},
        {"FailedReplyOfAnEarlierRequest", tapi::LINE_REPLY, kOther, 0, FAILED, csDialling, 0},
        {"OtherMessage", 1, kOwn, 0, 0, csDialling, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TCommLine line(1);
        line.LINE_DIAL(ShortString());
        ASSERT_NE(line.call_handle, 0u);
        ASSERT_GT(line.dial_request, 0);
        ASSERT_EQ(line.CALL_STATE(), csDialling);
        std::uint32_t device = 0;
        std::uintptr_t p1 = row.p1;
        if (row.message == tapi::LINE_CALLSTATE)
            device = row.whose == kOwn ? line.call_handle : line.call_handle + 1000;
        if (row.message == tapi::LINE_REPLY)
            p1 = static_cast<std::uintptr_t>(row.whose == kOwn ? line.dial_request : line.dial_request + 1000);
        TCommLine::LINE_CALLBACK(device, row.message, line.instance, p1, row.p2, 0);
        EXPECT_EQ(line.CALL_STATE(), row.state);
        EXPECT_EQ(line.reply_code, row.reply);
        if (row.message == tapi::LINE_CALLSTATE && row.whose == kOwn) {
            EXPECT_EQ(line.last_call_state, row.p1);
        }
    }
}

// The dial engine opens a new line object for every attempt: what reaches
// the first after it is gone, or its call after the hang-up, changes
// nothing.
TEST_F(CommLineTest, CallbacksOfAnEarlierAttemptAreIgnored) {
    std::uintptr_t old_instance;
    tapi::HCALL old_call;
    {
        TCommLine first(1);
        first.LINE_DIAL(ShortString());
        old_instance = first.instance;
        old_call = first.call_handle;
        first.LINE_HANGUP();
        EXPECT_EQ(first.CALL_STATE(), csIdle);
        TCommLine::LINE_CALLBACK(old_call, tapi::LINE_CALLSTATE, first.instance, tapi::LINECALLSTATE_BUSY, 0, 0);
        EXPECT_EQ(first.CALL_STATE(), csIdle) << "a call that was hung up is no longer the line's";
    }
    TCommLine second(1);
    EXPECT_NE(second.instance, old_instance);
    TCommLine::LINE_CALLBACK(old_call, tapi::LINE_CALLSTATE, old_instance, tapi::LINECALLSTATE_CONNECTED, 0, 0);
    EXPECT_EQ(second.CALL_STATE(), csIdle);
    EXPECT_EQ(second.comm_handle, 0u);
}

TEST_F(CommLineTest, DirectCallCarriesBytesAndHangsUp) {
    TCommLine line(1);
    EXPECT_EQ(line.LINE_GET_NAME().str(), "Test direct line");
    line.LINE_DIAL(ShortString());
    ASSERT_TRUE(PumpUntil([&] { return line.CALL_STATE() == csConnected; }));
    EXPECT_EQ(line.last_call_state, tapi::LINECALLSTATE_CONNECTED);
    ASSERT_NE(line.comm_handle, 0u);
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(line.COMM_WRITE(ping, 4), 4);
    std::string sent;
    ASSERT_TRUE(Until([&] {
        line.COMM_FLUSH();
        sent += direct_pty_.Read(4 - sent.size(), std::chrono::milliseconds(5));
        return sent.size() == 4;
    }));
    EXPECT_EQ(sent, "ping");
    ASSERT_TRUE(direct_pty_.Write("pong"));
    EXPECT_EQ(Take(line, 4), "pong");

    line.LINE_HANGUP();
    EXPECT_EQ(line.CALL_STATE(), csIdle);
    EXPECT_EQ(line.comm_handle, 0u);
    // The tty is closed: the far end reads end of line.
    ASSERT_TRUE(Until([&] {
        char b;
        return ::read(direct_pty_.master(), &b, 1) < 0 && errno == EIO;
    }));
}

TEST_F(CommLineTest, NameAndConfiguration) {
    {
        TCommLine missing(7);
        EXPECT_TRUE(missing.LINE_GET_NAME().empty());
    }
    TCommLine line(0);
    EXPECT_EQ(line.LINE_GET_NAME().str(), "Test modem");
    tapi::VARSTRING* block = VARSTRING_NEW(1024);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(line.LINE_GET_DEVCONFIG(block), 0);
    ASSERT_GT(block->dwStringSize, 0u);
    const tapi::VARSTRING* kept = block;

    // Left unchanged: false, and the caller's block stays.
    tapi::SetConfigDialog([](std::uint32_t, std::uint32_t, std::span<const std::uint8_t> in,
                             std::vector<std::uint8_t>& out) {
        out.assign(in.begin(), in.end());
        return true;
    });
    EXPECT_FALSE(line.LINE_CONFIG_DIALOG(0, block));
    EXPECT_EQ(block, kept);

    // Changed: true, and the block is the new configuration.
    const std::string edited = "baud=9600\n";
    tapi::SetConfigDialog([&](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>,
                              std::vector<std::uint8_t>& out) {
        out.assign(edited.begin(), edited.end());
        return true;
    });
    ASSERT_TRUE(line.LINE_CONFIG_DIALOG(0, block));
    ASSERT_EQ(block->dwStringSize, edited.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(VARSTRING_DATA(block)), block->dwStringSize), edited);

    line.LINE_SET_DEVCONFIG(block);
    tapi::VARSTRING* stored = VARSTRING_NEW(1024);
    ASSERT_EQ(line.LINE_GET_DEVCONFIG(stored), 0);
    EXPECT_TRUE(VARSTRING_EQUAL(stored, block));
    VARSTRING_FREE(stored);
    VARSTRING_FREE(block);
}

}  // namespace
