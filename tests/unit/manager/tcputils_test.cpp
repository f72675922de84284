// The diagnostic job framework without a stack: lookups of literal texts,
// the rate text, the limits put on typed numbers, the query type words and
// the job states, a stop before the start included.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/common/ipdef.h"
#include "manager/tcputils.h"
#include "tests/unit/manager/util_capture.h"

namespace {

using namespace std::chrono_literals;
using quenlo_test::UtilCapture;
using tcputils::TUtilJob;

// Runs the job helpers over tables of inputs, then drives job records through their stop, start
// and wait paths with no daemon behind them. The tests that run a job thread build a UtilCapture
// first, wait for the done message, join the thread and then read the final state. UTIL_JOB_CANCEL
// and the window hooks are process-wide, so a test that depends on them sets them itself and does
// not rely on what an earlier one left. The job tests share a fixture that points the two root
// variables at a fresh temporary folder.
TEST(UtilLookups, LiteralTexts) {
    UtilCapture capture;
    const struct {
        const char* text;
        bool v4;
        const char* v4_text;  // when v4
        bool v6;
        const char* v6_text;  // when v6
    } cases[] = {
        {"192.0.2.7", true, "192.0.2.7", false, nullptr},
        {"255.255.255.255", true, "255.255.255.255", false, nullptr},
        // Not a dotted address: a failure, not the broadcast address.
        {"192.0.2.7.9", false, nullptr, false, nullptr},
        {"192.0.2.300", false, nullptr, false, nullptr},
        {"1..2", false, nullptr, false, nullptr},
        // Hex words and bare numbers are IPv6 literals, never IPv4.
        {"cafe", false, nullptr, true, nullptr},
        {"2001:db8::1", false, nullptr, true, "2001:DB8::1"},
        {"1234", false, nullptr, true, nullptr},
        // Empty is nothing, not "::".
        {"", false, nullptr, false, nullptr},
    };
    for (const auto& c : cases) {
        std::uint32_t a4 = 0;
        EXPECT_EQ(tcputils::LookupHost(c.text, nullptr, a4), c.v4) << c.text;
        if (c.v4) {
            EXPECT_EQ(ipdef::IP_STR(a4).str(), c.v4_text) << c.text;
            continue;
        }
        if (std::string(c.text).find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) continue;
        std::uint8_t a6[16] = {};
        EXPECT_EQ(tcputils::LookupHost6(c.text, nullptr, a6), c.v6) << c.text;
        // "cafe" and "1234" carry no expected text, so for them success alone is checked.
        if (c.v6_text != nullptr) {
            EXPECT_EQ(ipdef::IP_STR_V6(a6).str(), c.v6_text) << c.text;
        }
    }
    EXPECT_NE(capture.Text().find("unable to look up \"\"\n"), std::string::npos) << capture.Text();
    EXPECT_TRUE(capture.StatusTexts().empty()) << "literals need no resolver";
}

TEST(UtilLookups, TextClasses) {
    // The empty text passes both class checks although looking it up fails, so a true answer here
    // does not prove that there is an address.
    EXPECT_TRUE(tcputils::IsNumericAddress(""));
    EXPECT_TRUE(tcputils::IsIPv6Literal(""));
    EXPECT_TRUE(tcputils::IsNumericAddress("10.0.0.1"));
    EXPECT_FALSE(tcputils::IsNumericAddress("10.0.0.x"));
    EXPECT_TRUE(tcputils::IsIPv6Literal("FE80::aB:1"));
    // A zone suffix such as "%2" takes the text out of the IPv6 literal class.
    EXPECT_FALSE(tcputils::IsIPv6Literal("fe80::1%2"));
    EXPECT_FALSE(tcputils::IsIPv6Literal("10.0.0.1"));
}

// The number is cut to five characters, point included, and not rounded: 999999 is 999.999 K and
// shows as "999.9", where rounding would give "1000.0". Likewise 123456789 shows "123.4", not
// "123.5".
TEST(UtilRate, FiveCharactersOfNumber) {
    const struct {
        double rate;
        const char* text;
    } cases[] = {{0, "0.000 bps"},          {12.5, "12.50 bps"},       {999.9, "999.9 bps"},
                 {1234, "1.234 Kbps"},      {999999, "999.9 Kbps"},    {2500000, "2.500 Mbps"},
                 {123456789, "123.4 Mbps"}};
    for (const auto& c : cases) {
        ShortString t;
        tcputils::RateText(t, c.rate);
        EXPECT_EQ(t.str(), c.text) << c.rate;
    }
}

TEST(UtilLimits, PingSizeAndInterval) {
    // Sizes are clamped to 0..8264, so 8265 becomes 8264 and -5 becomes 0. The smallest 32-bit
    // value is written as a subtraction because 2147483648 does not fit an int before the minus
    // sign applies.
    const std::pair<std::int32_t, std::int32_t> sizes[] = {
        {-5, 0}, {0, 0}, {7, 7}, {8264, 8264}, {8265, 8264}, {9000, 8264}, {-2147483647 - 1, 0}};
    for (auto [typed, used] : sizes) EXPECT_EQ(tcputils::PingDataSize(typed), used) << typed;
    // The interval has a floor of 1, so a typed 0 cannot give a wait of no length.
    const std::pair<std::int32_t, std::int32_t> intervals[] = {{-1, 1}, {0, 1}, {1, 1}, {1000, 1000}};
    for (auto [typed, used] : intervals) EXPECT_EQ(tcputils::PingInterval(typed), used) << typed;
}

TEST(UtilLimits, LossPercent) {
    const struct {
        std::int64_t sent, received;
        // The text is padded to six characters. Nothing sent gives 0.00 instead of a division by
        // zero. This one rounds, unlike the rate text: 3 sent and 1 received is 2/3 lost,
        // 66.666..., shown as 66.67.
        const char* text;
    } cases[] = {{0, 0, "  0.00"}, {3, 3, "  0.00"}, {4, 3, " 25.00"}, {3, 0, "100.00"}, {3, 1, " 66.67"}};
    for (const auto& c : cases) EXPECT_EQ(tcputils::LossPercent(c.sent, c.received).str(), c.text) << c.sent;
}

TEST(UtilQueryType, Words) {
    // Case does not matter. An unknown or empty word gives 1, the same as "A", so a caller cannot
    // tell a mistyped word from an address query by the result.
    const std::pair<const char*, int> cases[] = {{"A", 1},      {"ns", 2},    {"SOA", 6},   {"ptr", 12},
                                                 {"TXT", 16},   {"AAAA", 28}, {"axfr", 252}, {"MAILB", 253},
                                                 {"maila", 254}, {"ANY", 255}, {"bogus", 1},  {"", 1}};
    for (auto [word, type] : cases) EXPECT_EQ(tcputils::QueryType(word), type) << word;
}

// A root folder without a daemon: WSAStartup fails there.
class UtilJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quenlo-util-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("QUENLO_ROOT", root_.c_str(), 1);
        setenv("QUENLO_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(UtilJobs, StopTurnsSetUpAndRunningIntoStopRequested) {
    const struct {
        std::uint8_t before, after;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}};
    for (const auto& c : cases) {
        TUtilJob job;
        job.State = c.before;
        // Cleared for each row, or the flag left by the row before would satisfy the check below.
        tcputils::UTIL_JOB_CANCEL = false;
        tcputils::RequestStop(job);
        EXPECT_EQ(job.State.load(), c.after) << int(c.before);
        EXPECT_TRUE(tcputils::UTIL_JOB_CANCEL.load());
    }
}

// A stop made after the starter filled the record, before the thread ran
// its first step, ends every job with State 3 and its done message; the job
// does not clear the flag the stop set.
TEST_F(UtilJobs, StopBeforeTheFirstStepEndsEveryJob) {
    const struct {
        const char* name;
        tcputils::JobRoutine routine;
        tcputils::UINT done;
    } jobs[] = {{"ping", tcputils::PingThread, tcputils::WM_PINGDONE},
                {"trace", tcputils::TraceThread, tcputils::WM_TRACEDONE},
                {"query", tcputils::DigThread, tcputils::WM_DIGDONE}};
    for (const auto& j : jobs) {
        UtilCapture capture;
        TUtilJob job;
        job.Host = "192.0.2.1";
        job.DnsServer = "192.0.2.1";
        job.Window = 77;
        job.DoneMessage = j.done;
        job.StatusProc = capture.Status();
        // The record is filled by hand because StartJob would launch the thread itself and leave
        // no gap in which to place the stop.
        job.State = tcputils::kJobSetUp;
        tcputils::UTIL_JOB_CANCEL = false;
        tcputils::RequestStop(job);
        std::thread t(j.routine, &job);
        ASSERT_TRUE(capture.WaitForDone(1, 2s)) << j.name;
        // The done message can be seen while the thread is still returning, so the record is read
        // after the join.
        t.join();
        EXPECT_EQ(job.State.load(), tcputils::kJobFinished) << j.name;
        EXPECT_TRUE(tcputils::UTIL_JOB_CANCEL.load()) << j.name;
        ASSERT_EQ(capture.DoneMessages().size(), 1u) << j.name;
        // 77 is an arbitrary handle; getting it back shows that the message is addressed from the
        // record's Window field.
        EXPECT_EQ(capture.DoneMessages()[0].window, 77u);
        EXPECT_EQ(capture.DoneMessages()[0].message, j.done);
        EXPECT_TRUE(capture.StatusTexts().empty()) << j.name << ": the job did nothing";
    }
}

// Without a stack Winsock does not start: the job still ends with its done
// message, so the page returns to idle.
TEST_F(UtilJobs, WithoutWinsockEveryJobEnds) {
    for (tcputils::JobRoutine routine : {tcputils::PingThread, tcputils::TraceThread, tcputils::DigThread}) {
        UtilCapture capture;
        TUtilJob job;
        job.Host = "192.0.2.1";
        job.StatusProc = capture.Status();
        // The same message number serves all three routines, since this test counts messages and
        // does not compare their numbers.
        job.DoneMessage = tcputils::WM_PINGDONE;
        std::thread t = tcputils::StartJob(job, routine);
        ASSERT_TRUE(capture.WaitForDone(1, 2s));
        t.join();
        EXPECT_EQ(job.State.load(), tcputils::kJobFinished);
        EXPECT_EQ(capture.DoneMessages().size(), 1u);
    }
}

// StopJob returns once the job's State is 3, pumping while it waits.
TEST_F(UtilJobs, StopJobPumpsUntilFinished) {
    TUtilJob job;
    job.State = tcputils::kJobRunning;
    int pumped = 0;
    // No thread runs this job, so the pump hook has to finish it. The fifth call sets the state to
    // 3, and StopJob must see that before it pumps a sixth time.
    tcputils::SetWindowHooks({nullptr, [&] {
                                  if (++pumped == 5) job.State = tcputils::kJobFinished;
                              }});
    tcputils::StopJob(job);
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    tcputils::SetWindowHooks({});
    EXPECT_EQ(job.State.load(), tcputils::kJobFinished);
    EXPECT_EQ(pumped, 5);
}

}  // namespace
