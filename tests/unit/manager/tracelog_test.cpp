// The trace page's logic on a fake stack: the trace word the switches send,
// what a tick takes from the stack and where it goes, and the trace file.
#include "manager/tracelog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/unit/manager/fake_manager_stack.h"

namespace {

using man1::kTraceSwitches;
using man1::TraceLog;
using mgr_test::FakeManagerStack;

// Drives a TraceLog against a fake stack whose queued blocks, scripted answers and recorded words
// the tests set and read directly. The log's two callbacks append to shown_ (trace text) and
// lines_ (messages about the file), so a test can follow a block from the queue to the view, the
// file or neither. The usual order is to set the view and file switches, queue blocks, call
// FetchTrace and compare what was shown, written and left queued. Files are read back as raw
// bytes, so the "\r\n" endings are compared too.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mgr-trace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Stands in for the file dialog and counts how often it is opened, which shows whether a click
    // asked for a name or just switched the copy off. An empty optional means the dialog was
    // cancelled.
    TraceLog::AskFileName Answer(std::optional<std::string> name) {
        return [this, name] {
            ++asked_;
            return name;
        };
    }

    FakeManagerStack stack_;
    std::string shown_;
    std::vector<std::string> lines_;
    // The log refers to the stack and its callbacks write to shown_ and lines_, so those three
    // must be declared before it: members are built in order and destroyed in reverse.
    TraceLog log_{stack_, [this](std::string_view t) { shown_ += t; },
                  [this](std::string_view l) { lines_.emplace_back(l); }};
    std::string dir_;
    int asked_ = 0;
};

TEST_F(TraceLogTest, SwitchesSendTheWholeWordOfTheManagersCopy) {
    // The copy starts at 0 whatever the stack held, and each switch sends
    // all of it.
    struct Step {
        const char* box;
        bool on;
        // The word expected after the step. Switching on ORs the bits in: 0x0009 with 0x2150 gives
        // 0x2159. Switching off clears just that switch's bits: 0xA158 without 0x2150 leaves
        // 0x8008.
        std::uint16_t word;
    } steps[] = {
        {"EthernetTrace", true, 0x0001}, {"IPTrace", true, 0x0009},      {"ExtraTrace", true, 0x2159},
        {"IPV6Trace", true, 0xA159},     {"EthernetTrace", false, 0xA158}, {"ExtraTrace", false, 0x8008},
        {"PPPTrace", true, 0xC008},      {"IPTrace", false, 0xC000},      {"IPV6Trace", false, 0x4000},
        {"PPPTrace", false, 0x0000},
    };
    std::vector<std::uint16_t> expected;
    for (const Step& s : steps) {
        auto it = std::find_if(kTraceSwitches.begin(), kTraceSwitches.end(),
                               [&](const man1::TraceSwitch& t) { return std::string(t.name) == s.box; });
        ASSERT_NE(it, kTraceSwitches.end()) << s.box;
        log_.SetTraceFlag(s.on, it->bits);
        expected.push_back(s.word);
        EXPECT_EQ(log_.TRACE, s.word) << s.box;
    }
    // Comparing the whole list also shows that each change sent exactly one word, in order.
    EXPECT_EQ(stack_.words, expected);
}

TEST_F(TraceLogTest, EachSwitchHasItsBitsAndTheyCoverTheWordWithoutOverlap) {
    std::uint32_t seen = 0;
    for (const auto& s : kTraceSwitches) {
        // Two switches sharing a bit would interfere: turning one off would clear part of the
        // other.
        EXPECT_EQ(seen & s.bits, 0u) << s.name;
        seen |= s.bits;
    }
    // 0x0004 switches nothing in the stack but has its box; 0x2150 is "E&xtra detail".
    EXPECT_EQ(seen, 0xFFFFu);
    // These checks fix positions in the table, so inserting or reordering switches means changing
    // the indices here.
    EXPECT_EQ(kTraceSwitches[12].bits, 0x2150);
    EXPECT_STREQ(kTraceSwitches[12].caption, "E&xtra detail");
    EXPECT_STREQ(kTraceSwitches[11].caption, "IPV6");
}

TEST_F(TraceLogTest, ATickTakesAtMostTwentyBlocksAndTheRestWaitsInTheStack) {
    for (int i = 0; i < 25; ++i) stack_.blocks.push_back("block " + std::to_string(i) + "\r\n");
    log_.FetchTrace();
    EXPECT_EQ(stack_.blocks.size(), 5u);
    EXPECT_EQ(stack_.trace_calls, 20);
    // "block 19\r\n" is 10 characters long, so finding it 10 from the end proves that it is the
    // last text shown and that block 20 was not taken.
    EXPECT_EQ(shown_.rfind("block 19\r\n"), shown_.size() - 10);
    // Five blocks and one empty answer make six more calls, which brings the total from 20 to 26.
    log_.FetchTrace();
    EXPECT_TRUE(stack_.blocks.empty());
    // The first empty answer ends the tick.
    EXPECT_EQ(stack_.trace_calls, 26);
    EXPECT_NE(shown_.find("block 24\r\n"), std::string::npos);
}

TEST_F(TraceLogTest, FailedOrImpossibleCountsEndTheTickShowingNothing) {
    // Counts of 256 and above are refused in the same way as negative ones. The queued block is
    // there to be noticed if the tick went on after the bad answer.
    for (int answer : {-1, -5, 256, 65535}) {
        stack_.answers = {answer};
        stack_.blocks = {"never\r\n"};
        shown_.clear();
        log_.FetchTrace();
        EXPECT_EQ(shown_, "") << answer;
        EXPECT_EQ(stack_.blocks.size(), 1u) << answer;
    }
}

TEST_F(TraceLogTest, WithTheViewStoppedTheFileStillGetsTheTextAndBothOffLeaveItInTheStack) {
    const std::string path = dir_ + "/t.log";
    log_.SaveTraceButtonClick(Answer(path));
    ASSERT_TRUE(log_.TraceFileOn);
    log_.settrace(false);
    EXPECT_STREQ(log_.TraceEnableCaption(), "&Go");
    stack_.blocks = {"one\r\n", "two\r\n"};
    log_.FetchTrace();
    EXPECT_EQ(shown_, "");
    // The copy is still on at this point, so the text has to reach the file without waiting for a
    // close.
    EXPECT_EQ(ReadAll(path), "one\r\ntwo\r\n");

    // A click while the copy is on ends it without opening the dialog, so asked_ stays at 1.
    log_.SaveTraceButtonClick(Answer("never asked"));
    EXPECT_FALSE(log_.TraceFileOn);
    EXPECT_EQ(asked_, 1);
    stack_.blocks = {"three\r\n"};
    const int calls = stack_.trace_calls;
    log_.FetchTrace();
    // With view and file both off, the tick does not even call the stack, so the block is kept for
    // later.
    EXPECT_EQ(stack_.trace_calls, calls);
    EXPECT_EQ(stack_.blocks.size(), 1u);

    log_.settrace(true);
    EXPECT_STREQ(log_.TraceEnableCaption(), "&Stop");
    log_.FetchTrace();
    EXPECT_EQ(shown_, "three\r\n");
    EXPECT_EQ(ReadAll(path), "one\r\ntwo\r\n");
}

TEST_F(TraceLogTest, ANewNameIsCreatedAndAnExistingFileIsAppendedTo) {
    const std::string path = dir_ + "/quenlo.log";
    EXPECT_STREQ(log_.SaveTraceCaption(), "Trace to &file...");
    log_.SaveTraceButtonClick(Answer(path));
    EXPECT_TRUE(log_.TraceFileOn);
    EXPECT_STREQ(log_.SaveTraceCaption(), "Stop trace to &file");
    EXPECT_EQ(lines_, std::vector<std::string>{"creating trace file " + path});
    stack_.blocks = {"first\r\n"};
    log_.FetchTrace();
    log_.SaveTraceButtonClick(Answer("unused"));
    EXPECT_FALSE(log_.TraceFileOn);
    EXPECT_STREQ(log_.SaveTraceCaption(), "Trace to &file...");

    lines_.clear();
    log_.SaveTraceButtonClick(Answer(path));
    EXPECT_TRUE(log_.TraceFileOn);
    EXPECT_EQ(lines_, std::vector<std::string>{"appending to trace file " + path});
    stack_.blocks = {"second\r\n"};
    log_.FetchTrace();
    log_.CloseTraceFile();
    EXPECT_FALSE(log_.TraceFileOn);
    EXPECT_EQ(ReadAll(path), "first\r\nsecond\r\n");
}

TEST_F(TraceLogTest, AFileThatCannotBeMadeLeavesTheCopyOff) {
    struct Case {
        std::string name;
        // The empty name and the name with a NUL first fail to be assigned, yet creation is still
        // tried and reported, giving three lines instead of two. The length 3 is passed because a
        // plain literal would end at the NUL.
        std::vector<std::string> lines;
    } cases[] = {
        {dir_ + "/no/such/folder/t.log",
         {"creating trace file " + dir_ + "/no/such/folder/t.log", "unable to create file."}},
        {"", {"error assigning trace file", "creating trace file ", "unable to create file."}},
        {std::string("a\0b", 3), {"error assigning trace file", "creating trace file " + std::string("a\0b", 3),
                                  "unable to create file."}},
    };
    for (const Case& c : cases) {
        lines_.clear();
        log_.SaveTraceButtonClick(Answer(c.name));
        EXPECT_FALSE(log_.TraceFileOn);
        EXPECT_STREQ(log_.SaveTraceCaption(), "Trace to &file...");
        EXPECT_EQ(lines_, c.lines);
    }
}

TEST_F(TraceLogTest, AFolderInPlaceOfTheFileIsNeitherAppendedToNorReplaced) {
    log_.SaveTraceButtonClick(Answer(dir_));
    EXPECT_FALSE(log_.TraceFileOn);
    EXPECT_EQ(lines_.back(), "unable to create file.");
    EXPECT_TRUE(std::filesystem::is_directory(dir_));
}

TEST_F(TraceLogTest, CancellingTheDialogLeavesTheCopyOff) {
    // A cancelled dialog is not the same as an empty name: it adds no lines, while an empty name
    // goes through the failing attempt.
    log_.SaveTraceButtonClick(Answer(std::nullopt));
    EXPECT_EQ(asked_, 1);
    EXPECT_FALSE(log_.TraceFileOn);
    EXPECT_TRUE(lines_.empty());
    EXPECT_STREQ(log_.SaveTraceCaption(), "Trace to &file...");
}

TEST_F(TraceLogTest, AFileThatRefusesWritesSaysSoForEachBlockAndTheViewGoesOn) {
    // On Linux this device opens normally and fails writes as if the disk were full, which
    // separates a write error from an open error.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    log_.SaveTraceButtonClick(Answer("/dev/full"));
    ASSERT_TRUE(log_.TraceFileOn);
    // Drops the line reported on opening, so that just the write errors are compared below.
    lines_.clear();
    stack_.blocks = {"a\r\n", "b\r\n"};
    log_.FetchTrace();
    EXPECT_EQ(shown_, "a\r\nb\r\n");
    EXPECT_EQ(lines_, (std::vector<std::string>{"Unable to write to trace file.", "Unable to write to trace file."}));
    EXPECT_TRUE(log_.TraceFileOn);
}

}  // namespace
