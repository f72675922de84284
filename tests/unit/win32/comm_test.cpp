// The serial ports of the Win32 layer over pty pairs: overlapped reads and
// writes, their events and results, the time-outs on an injected clock, a
// stalled reader, purges and hang-ups.
#include "platform/win32/comm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32/error.h"
#include "platform/win32/handle.h"
#include "tests/unit/win32/pty_pair.h"

namespace win32 {
namespace {

using quenlo_test::PtyPair;

// Each test gets its own pty pair, a port opened on one end and a manual-reset event in ov_. The
// layer's clock is now_, which stands still until a test moves it, so a time-out ends only when a
// test says so, however slow the machine is.
class CommTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        // The clock goes in before the port is opened, so nothing on this port is timed by real
        // time. The lambda holds this, which is why TearDown has to replace it before the fixture
        // is destroyed.
        SetCommClock([this] { return now_.load(); });
        port_ = OpenCommDevice(pty_.path(), 115200);
        ASSERT_NE(port_, 0u);
        // Manual reset, starting unset: a successful wait does not consume the signal, so a test
        // may look at it again.
        ev_ = CreateEvent(true, false);
        ov_.hEvent = ev_;
    }
    void TearDown() override {
        CloseHandle(port_);
        CloseHandle(ev_);
        // The clock belongs to the layer, not to the port, and would outlive the fixture. Putting
        // the steady clock back keeps later calls from reading now_ of a destroyed object.
        SetCommClock([] {
            return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
        });
    }
    // Sets only the read time-outs; the write fields keep the defaults of COMMTIMEOUTS. A failed
    // ASSERT here leaves this helper, not the calling test.
    void SetTimeouts(uint32_t interval, uint32_t mult, uint32_t constant) {
        COMMTIMEOUTS t;
        t.ReadIntervalTimeout = interval;
        t.ReadTotalTimeoutMultiplier = mult;
        t.ReadTotalTimeoutConstant = constant;
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
    }
    // Waits until n bytes written on the far end wait in the port's queue.
    bool Arrived(uint32_t n) {
        // The limit runs on real time, because now_ does not advance by itself and the loop would
        // never end on it.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            COMSTAT st;
            if (ClearCommError(port_, nullptr, &st) && st.cbInQue >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // With ms = 0 this asks for the state at this moment. Tests use that to show that a call had
    // set the event before it returned, or had not set it.
    bool Signalled(HANDLE ev, uint32_t ms = 5000) { return WaitForSingleObject(ev, ms) == WAIT_OBJECT_0; }

    PtyPair pty_;
    // Milliseconds, like the clock that TearDown puts back. Atomic, so that a read of the clock on
    // another thread does not race with a test that moves it.
    std::atomic<uint64_t> now_{100000};
    HANDLE port_ = 0, ev_ = 0;
    OVERLAPPED ov_;
};

TEST_F(CommTest, FirstCharacterWaitThenImmediateRead) {
    // An interval of MAXDWORD with both totals zero makes a read return at once with what is
    // queued, even if that is nothing.
    SetTimeouts(MAXDWORD, 0, 0);
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    // A marker that the finished wait has to overwrite, so that the check of mask below cannot
    // pass on a leftover value.
    uint32_t mask = 0xdead;
    OVERLAPPED wait_ov;
    HANDLE wait_ev = CreateEvent(true, false);
    wait_ov.hEvent = wait_ev;
    EXPECT_FALSE(WaitCommEvent(port_, &mask, &wait_ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(Signalled(wait_ev, 0));

    ASSERT_TRUE(pty_.Write("hello"));
    ASSERT_TRUE(Signalled(wait_ev));
    uint32_t n = 0;
    EXPECT_TRUE(GetOverlappedResult(port_, &wait_ov, &n, false));
    EXPECT_EQ(mask, EV_RXCHAR);
    // The event may fire on the first character, before the other four are queued. Without this
    // wait the immediate read could return only part of "hello".
    ASSERT_TRUE(Arrived(5));

    char buf[16] = {};
    EXPECT_TRUE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    EXPECT_EQ(std::string(buf, n), "hello");
    // A read done at once still signals its event, as a pending one would.
    EXPECT_TRUE(Signalled(ev_, 0));
    // Nothing more there: done at once with no bytes.
    EXPECT_TRUE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    EXPECT_EQ(n, 0u);
    CloseHandle(wait_ev);
}

TEST_F(CommTest, PendingReadCompletesWhenAllBytesCame) {
    SetTimeouts(0, 0, 0);  // no time-outs: the read waits for all its bytes
    char buf[10] = {};
    uint32_t n = 99;
    EXPECT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The last argument, false, asks without blocking; a read still under way answers
    // ERROR_IO_INCOMPLETE, unlike the ERROR_IO_PENDING given at the start.
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov_));

    // Four bytes do not satisfy a read of ten when no time-out is set; only the second write
    // completes it.
    ASSERT_TRUE(pty_.Write("0123"));
    ASSERT_TRUE(pty_.Write("456789"));
    ASSERT_TRUE(Signalled(ev_));
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov_));
    EXPECT_TRUE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(std::string(buf, n), "0123456789");
}

struct TimeoutCase {
    const char* name;
    uint32_t interval, mult, constant;
    std::string waiting;    // bytes in the queue before the read
    uint32_t length;        // bytes asked for
    int64_t ends_after;     // ms after the start; 0 = done at once
};

class ReadTimeouts : public CommTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeouts, EndOnTheInjectedClock) {
    const TimeoutCase& c = GetParam();
    SetTimeouts(c.interval, c.mult, c.constant);
    if (!c.waiting.empty()) {
        ASSERT_TRUE(pty_.Write(c.waiting));
        // The bytes must be queued before the read starts. Otherwise the cases that end at once
        // might pend, and the others might return fewer bytes than expected.
        ASSERT_TRUE(Arrived(uint32_t(c.waiting.size())));
    }
    std::string buf(c.length, '\0');
    uint32_t n = 0;
    // The clock stands still during the call, so this is exactly the time at which the read
    // starts, and the limits below can be checked to the millisecond.
    const uint64_t start = now_;
    bool at_once = ReadFile(port_, buf.data(), c.length, &n, &ov_);
    if (c.ends_after == 0) {
        ASSERT_TRUE(at_once);
        EXPECT_EQ(buf.substr(0, n), c.waiting);
        return;
    }
    ASSERT_FALSE(at_once);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // One millisecond early the read must still be pending. For TotalPerByte the limit is 10 bytes
    // * 10 + 100 = 200, so it is incomplete at start + 199 and done at start + 200.
    now_ = start + uint64_t(c.ends_after) - 1;
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    now_ = start + uint64_t(c.ends_after);
    // The poll loop ends it by itself once woken ...
    WakeCommLayer();
    ASSERT_TRUE(Signalled(ev_));
    // ... as a success with what had come.
    EXPECT_TRUE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(buf.substr(0, n), c.waiting);
}

// MAXDWORD for both interval and multiplier means: return at once if anything is queued, else wait
// up to the constant for a first byte. Hence "xy" ends at 0 and the empty queue at 500. The plain
// interval counts from the last byte; the clock has not moved since "abc" came, so it ends 50
// after the start.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTimeouts,
    ::testing::Values(TimeoutCase{"ImmediateWithBytes", MAXDWORD, 0, 0, "abc", 10, 0},
                      TimeoutCase{"ImmediateEmpty", MAXDWORD, 0, 0, "", 10, 0},
                      TimeoutCase{"TotalConstant", 0, 0, 1000, "abc", 10, 1000},
                      TimeoutCase{"TotalPerByte", 0, 10, 100, "abc", 10, 200},
                      TimeoutCase{"FirstByteWaitEmpty", MAXDWORD, MAXDWORD, 500, "", 10, 500},
                      TimeoutCase{"FirstByteWaitWithBytes", MAXDWORD, MAXDWORD, 500, "xy", 10, 0},
                      TimeoutCase{"IntervalAfterLastByte", 50, 0, 0, "abc", 10, 50}),
    [](const ::testing::TestParamInfo<TimeoutCase>& c) { return std::string(c.param.name); });

// The far end reads nothing for a while: writes pend once the pty is full
// and finish, in order and complete, when it reads again.
TEST_F(CommTest, StalledReaderGetsEveryByteInOrder) {
    SetTimeouts(MAXDWORD, 0, 0);
    std::string sent;
    std::string chunk(4096, '\0');
    bool stalled = false;
    uint32_t n = 0;
    // The kernel moves a pty's bytes on by itself for a while, so a write
    // may pend and still finish; keep writing until one stays pending.
    for (int i = 0; i < 1024 && !stalled; ++i) {
        // 4096 % 251 is 80, so the second chunk starts at 80 and not at 0 like the first: a lost
        // or swapped chunk shows up in the comparison. The values also include control characters
        // such as 10, 13, 17 and 19, which the line must pass unchanged.
        for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = char((i * 4096 + j) % 251);
        sent += chunk;
        if (WriteFile(port_, chunk.data(), uint32_t(chunk.size()), &n, &ov_)) {
            ASSERT_EQ(n, chunk.size());
            continue;
        }
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The write pended but has finished meanwhile. Only then may chunk and ov_ be used again,
        // so the loop goes on here and stops at the first write that is still under way.
        if (GetOverlappedResult(port_, &ov_, &n, false)) {
            ASSERT_EQ(n, chunk.size());
            continue;
        }
        ASSERT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
        stalled = true;
    }
    ASSERT_TRUE(stalled) << "a pty should fill within 4 MB";

    std::string got;
    // Reading needs its own thread, since this one blocks in Signalled and the write can finish
    // only while the far end drains. got may be looked at only after the join.
    std::thread reader([&] { got = pty_.Read(sent.size(), std::chrono::seconds(20)); });
    ASSERT_TRUE(Signalled(ev_, 20000));
    EXPECT_TRUE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(n, chunk.size());
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(got == sent);
}

TEST_F(CommTest, WriteTimeoutEndsWithAShortCount) {
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = 300;
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    // Nobody reads the far end in this test, so 1 MB cannot all go out and the write has to pend.
    std::string big(1 << 20, 'w');
    uint32_t n = 0;
    ASSERT_FALSE(WriteFile(port_, big.data(), uint32_t(big.size()), &n, &ov_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    now_ += 300;
    // The layer is not woken after the clock moves, so the query cannot rely on the poll loop and
    // has to notice the passed limit itself. A timed-out write counts as a success with the bytes
    // sent so far, more than 0 and fewer than 1048576.
    ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, big.size());
}

TEST_F(CommTest, PurgeAndMaskChangeEndPendingOperations) {
    SetTimeouts(0, 0, 0);
    char buf[8];
    uint32_t n = 0;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT));
    // The zero wait shows that the purge ends the read before it returns, not some time later.
    ASSERT_TRUE(Signalled(ev_, 0));
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    uint32_t mask = 0xdead;
    OVERLAPPED w;
    w.hEvent = CreateEvent(true, false);
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &w));
    // Setting the mask ends a pending wait even when the mask is the same as before. The wait then
    // succeeds with an event mask of 0, which tells it from a real event.
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    ASSERT_TRUE(Signalled(w.hEvent, 0));
    EXPECT_TRUE(GetOverlappedResult(port_, &w, &n, false));
    EXPECT_EQ(mask, 0u);
    CloseHandle(w.hEvent);
}

TEST_F(CommTest, HangUpAbortsClosesAndLeavesADeadHandle) {
    SetTimeouts(0, 0, 0);
    char buf[8];
    uint32_t n = 0;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    ASSERT_TRUE(HangUpCommDevice(port_));
    ASSERT_TRUE(Signalled(ev_, 0));
    // The handle is dead for new operations, but the result of one that had ended can still be
    // asked for through it, and gives the abort.
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, false));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PurgeComm(port_, PURGE_RXABORT));
    // The descriptor is closed: the far end sees the line go.
    pollfd p{pty_.master(), POLLIN, 0};
    // POLLHUP is reported although only POLLIN was asked for; poll sets it regardless of the
    // requested events.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
}

TEST_F(CommTest, FarEndClosingFailsTheReadAndCallsTheHook) {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    ASSERT_TRUE(SetCommHangUpHook(port_, [&] {
        // The lock lets the hook run on another thread than the one that waits for calls below.
        std::lock_guard<std::mutex> g(mu);
        ++calls;
        cv.notify_all();
    }));
    SetTimeouts(0, 0, 0);
    char buf[8];
    uint32_t n = 0;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    pty_.CloseMaster();
    ASSERT_TRUE(Signalled(ev_));
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, false));
    // A line lost from the far side is a failure of the device, whereas a purge or a hang-up from
    // this side gives ERROR_OPERATION_ABORTED.
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    std::unique_lock<std::mutex> g(mu);
    // The read's event may come before or after the hook, so the hook is waited for separately.
    // The predicate covers a hook that ran before this wait began.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(CommTest, CommStateRoundTrip) {
    DCB d;
    ASSERT_TRUE(GetCommState(port_, &d));
    EXPECT_EQ(d.BaudRate, 115200u);
    EXPECT_EQ(d.ByteSize, 8);
    d.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(port_, &d));
    // Each state is read back into another DCB or over the old one, so the flag seen is the port's
    // and not the one just set here.
    DCB back;
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(back.fOutxCtsFlow, 1);
    back.fOutxCtsFlow = 0;
    ASSERT_TRUE(SetCommState(port_, &back));
    ASSERT_TRUE(GetCommState(port_, &d));
    EXPECT_EQ(d.fOutxCtsFlow, 0);
    d.ByteSize = 9;
    EXPECT_FALSE(SetCommState(port_, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A pty has no DTR line; the layer says so rather than pretending.
    EXPECT_FALSE(EscapeCommFunction(port_, CLRDTR));
}

// A pty takes a break (it has nothing to send it on, and says it is done) but
// has no modem lines: those fail with a code that says so, not quietly.
TEST_F(CommTest, EscapeFunctionsAnswerWhatAPtySupports) {
    struct Row {
        const char* name;
        uint32_t function;
        bool ok;
        uint32_t error;
    } rows[] = {
        {"SETBREAK", SETBREAK, true, 0},
        {"CLRBREAK", CLRBREAK, true, 0},
        {"SETRTS", SETRTS, false, ERROR_NOT_SUPPORTED},
        {"CLRRTS", CLRRTS, false, ERROR_NOT_SUPPORTED},
        {"SETDTR", SETDTR, false, ERROR_NOT_SUPPORTED},
        {"CLRDTR", CLRDTR, false, ERROR_NOT_SUPPORTED},
        {"unknown", 77, false, ERROR_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row, so that a row expecting 0 also shows that a successful call leaves
        // the last error alone.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(EscapeCommFunction(port_, r.function), r.ok);
        EXPECT_EQ(GetLastError(), r.error);
    }
    // The port still works after the refused ones.
    uint32_t n = 0;
    const char byte = 'x';
    // One byte may go out at once or pend; both are fine, because the next call passes true and
    // blocks until the write is done.
    ASSERT_TRUE(WriteFile(port_, &byte, 1, &n, &ov_) || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &n, true));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(HangUpCommDevice(port_));
    // SETBREAK worked on the open port above, so this failure comes from the hang-up and not from
    // the function.
    EXPECT_FALSE(EscapeCommFunction(port_, SETBREAK));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CommOpen, MissingDeviceFails) {
    EXPECT_EQ(OpenCommDevice("/dev/quenlo-no-such-tty", 9600), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Handles, EventsAndMutexes) {
    HANDLE manual = CreateEvent(true, false), autoev = CreateEvent(false, true);
    HANDLE both[2] = {manual, autoev};
    // The result names the handle that ended the wait: index 1, the auto-reset event created set.
    // This wait also resets it.
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0 + 1);
    // An auto-reset event lets one waiter through.
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_TIMEOUT);
    std::thread setter([&] { SetEvent(manual); });
    EXPECT_EQ(WaitForSingleObject(manual, 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    // Waiting for all fails although manual is set, because autoev was used up by the first wait.
    EXPECT_EQ(WaitForMultipleObjects(2, both, true, 0), WAIT_TIMEOUT);

    HANDLE m = CreateMutex(false);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner enters again
    // Ownership belongs to a thread, so the test needs a second one to see the mutex as taken.
    // That thread can neither enter nor release it.
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    });
    other.join();
    // The owner entered twice and must leave twice; the third release finds no owner and fails.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    for (HANDLE h : {manual, autoev, m}) EXPECT_TRUE(CloseHandle(h));
    // Once closed, a handle is refused both by a second close and by a wait.
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
}

}  // namespace
}  // namespace win32
