// The session log and the trace device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// Checks two kinds of output: the lines the dial engine writes for a session, and the chunks a
// trace device hands to its sink. The session tests put the log settings into the fake stack,
// start the engine, drive it with Dial, Tick and Hangup, and then read the file back through
// Lines(). Settings must be in place before Start(), because the engine picks them up there. The
// trace tests need no engine: they give the device a callback that collects what arrives and
// compare sizes, content and order.
class SessionLog : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The expected lines hold fixed times of day, so the zone is pinned to UTC and tzset makes
        // the C library take it up. On a machine in another zone the hour, and perhaps the date,
        // would differ.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp overwrites the six X's in dir_ with the name it made, so path can be built from
        // dir_ only after this call.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path = std::string(dir_) + "/dialer.log";
        exports.global_i["logging"] = 1;
        exports.global_s["dialerlogfilename"] = path;
        exports.slots[1].info = "00000001 Modem";
    }
    void TearDown() override {
        // The file has to go first, since rmdir removes nothing but an empty folder. A test that
        // wrote no file makes this call fail, which does no harm.
        std::remove(path.c_str());
        rmdir(dir_);
        EngineTest::TearDown();
    }
    // Reads the file afresh on each call, so a test can look between steps. A file that does not
    // exist gives an empty list, the same as an empty file.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return lines;
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, f)) {
            std::string l(buffer);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            lines.push_back(l);
        }
        std::fclose(f);
        return lines;
    }

    std::string path;

private:
    char dir_[32] = "/tmp/dialer-log-XXXXXX";
};

TEST_F(SessionLog, StartAndFinishLines) {
    clock.wall = 1797639845;  // 19 Dec 2026 00:24:05 UTC
    TestDialer& d = Start();
    // 77 is a mark planted before the dial. Counter 1 must still hold it at the end, which shows
    // that logging a session leaves that counter alone.
    links.ppp->iface->counters[0] = links.ppp->iface->counters[1] = 77;
    DialToOnline();
    Driver& link = *links.ppp->iface;
    // Set once the session is online, with four different values, so the finish line proves its
    // order: counters 4, 5, 0 and 2 come out as 1000 2000 10 20.
    link.counters[4] = 1000;  // bytes read
    link.counters[5] = 2000;  // bytes handed to the line
    link.counters[0] = 10;    // frames received
    link.counters[2] = 20;    // frames written
    // Moves the monotonic clock alone. 61000 ms become 00:01:01 in the finish line while its time
    // stamp stays at 00:24:05, so duration and stamp come from different clocks. The Tick lets the
    // engine take in the time before the hang-up.
    clock.mono += 61000;
    d.Tick();
    d.Hangup(true);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "00:24:05 19-Dec-2026 [Home:1] 5550100 start");
    EXPECT_EQ(lines[1], "00:24:05 19-Dec-2026 [Home:1] 5550100 start") << "again when the modem connects";
    EXPECT_EQ(lines[2], "00:24:05 19-Dec-2026 [Home:1] 5550100 fail 000-00:01:01 1000 2000 10 20")
        << "a user's hang-up is final";
    EXPECT_EQ(link.counters[1], 77u) << "counters 2 and 4 keep their values";
}

TEST_F(SessionLog, SessionTimeoutFinishes) {
    exports.timeout_minutes = 1;
    TestDialer& d = Start();
    DialToOnline();
    // Exactly the one minute allowed. The tick that meets the limit ends the session, and the
    // minute just passed does not reach the logged duration, hence the zeros.
    clock.Advance(60000);
    d.Tick();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" 5550100 finish 000-00:00:00 "), std::string::npos) << lines[2];
}

// Sets the dialer's fields by hand instead of dialling, so any duration can be tried. 93784 is
// 86400 + 2 * 3600 + 3 * 60 + 4, which reads 001-02:03:04.
TEST_F(SessionLog, DurationOfDaysHoursMinutesSeconds) {
    struct Row {
        std::int32_t seconds;
        const char* text;
    };
    const Row rows[] = {
        {0, "000-00:00:00"},
        {93784, "001-02:03:04"},
        {86399, "000-23:59:59"},
        {86400 * 12 + 59, "012-00:00:59"},
    };
    TestDialer& d = Start();
    d.number_dialled = ShortString("555");
    for (const Row& r : rows) {
        // LogFinish clears this mark, so each row has to set it again to get its line.
        d.session_logged = 1;
        d.online_seconds = r.seconds;
        d.LogFinish(false);
        EXPECT_EQ(d.session_logged, 0);
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("] 555 finish " + std::string(r.text) + " 0 0 0 0"), std::string::npos)
            << lines.back();
    }
    const std::size_t n = Lines().size();
    // The last row left session_logged at 0, so this call must add no line.
    d.LogFinish(true);
    EXPECT_EQ(Lines().size(), n) << "one finish line per session";
}

TEST_F(SessionLog, LoggingOffWritesNothingAndKeepsCounters) {
    exports.global_i["logging"] = 0;
    TestDialer& d = Start();
    // Planted before the dial: with logging off, going online and hanging up must leave both
    // counters as they were.
    links.ppp->iface->counters[4] = 42;
    links.ppp->iface->counters[0] = 7;
    DialToOnline();
    d.Hangup(true);
    struct stat st{};
    EXPECT_NE(stat(path.c_str(), &st), 0) << "no file";
    EXPECT_EQ(links.ppp->iface->counters[4], 42u);
    EXPECT_EQ(links.ppp->iface->counters[0], 7u);
}

TEST_F(SessionLog, MissingFolderLosesTheLineQuietly) {
    // None of the folders under path + ".d" exists, so the log file cannot be opened.
    exports.global_s["dialerlogfilename"] = path + ".d/no/such/dialer.log";
    TestDialer& d = Start();
    DialToOnline();
    d.Hangup(true);
    EXPECT_EQ(d.state, dsOffline);
    EXPECT_EQ(d.session_logged, 0);
    d.Dial(1);
    EXPECT_EQ(d.state, dsDialling) << "the dialer carries on";
}

TEST_F(SessionLog, DefaultNameAndSettingsStoredAtDone) {
    // Without the key the fake stack hands back an empty text, and the engine then takes its own
    // default name.
    exports.global_s.erase("dialerlogfilename");
    TestDialer& d = Start();
    EXPECT_EQ(d.log_file_name.str(), "dialer.log");
    d.logging = 0;
    d.log_file_name = ShortString(path);
    // Done() writes both values back to the settings, and the maps of the fake stack show what
    // arrived.
    d.Done();
    EXPECT_EQ(exports.global_i["logging"], 0);
    EXPECT_EQ(exports.global_s["dialerlogfilename"], path);
}

// ---- The trace device

TEST(TraceDevice, LinesReachTheTraceInChunksOf128) {
    std::vector<std::string> chunks;
    // Copies the bytes at once, so a chunk stays valid whatever the device does with its buffer
    // afterwards.
    tracedev::TraceDevice device([&](const char* data, int count) { chunks.emplace_back(data, count); });
    struct Row {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    const Row rows[] = {
        {10, {12}},
        {126, {128}},
        {127, {128, 1}},  // the CR fills the buffer, the LF follows
        {128, {128, 2}},
        {300, {128, 128, 46}},
        {0, {2}},
    };
    for (const Row& r : rows) {
        chunks.clear();
        const std::string line(r.length, 'x');
        // Two bytes of line end are added before cutting at 128: 300 + 2 = 302 gives 128, 128 and
        // 46, while 126 + 2 fills one chunk exactly and leaves no empty one behind.
        device.WriteLine(line);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (auto& c : chunks) {
            sizes.push_back(c.size());
            joined += c;
        }
        EXPECT_EQ(sizes, r.pieces) << r.length;
        EXPECT_EQ(joined, line + "\r\n") << r.length;
    }
}

TEST(TraceDevice, WriteFlushesAtLineEndsAndWhenFull) {
    std::vector<std::string> chunks;
    tracedev::TraceDevice device([&](const char* data, int count) { chunks.emplace_back(data, count); });
    device.Write("abc");
    EXPECT_TRUE(chunks.empty()) << "held until the line ends";
    // The line end sends out the held "abc" together with "de", and "fg" starts the next line in
    // the buffer.
    device.Write("de\r\nfg");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], "abcde\r\n");
    device.Flush();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1], "fg");
    device.Flush();
    EXPECT_EQ(chunks.size(), 2u) << "an empty buffer hands out nothing";
    // After Close the device drops what is written and its sink is not called again.
    device.Close();
    device.WriteLine("after close");
    EXPECT_EQ(chunks.size(), 2u);
}

TEST(TraceDevice, TwoThreadsNeverInterleaveALine) {
    std::string all;
    std::mutex m;
    tracedev::TraceDevice device([&](const char* data, int count) {
        std::lock_guard<std::mutex> lock(m);
        all.append(data, static_cast<std::size_t>(count));
    });
    auto writer = [&](char c) {
        // 200 characters and the line end make 202 bytes, more than one 128-byte chunk. The device
        // must therefore keep other writers out for the whole line, not just for a single chunk.
        for (int i = 0; i < 200; ++i) device.WriteLine(std::string(200, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::size_t lines = 0, at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = all.substr(at, end - at);
        ASSERT_EQ(line.size(), 200u);
        // A line made of one repeated character came from one thread; a single foreign letter
        // would be found here.
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        at = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace enginetest
