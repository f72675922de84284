/*
 * Runs the profile-string functions on real files in the home folder of the StoreHome fixture.
 * Reading tests lay down exact bytes with Put and query them by key; writing tests compare the
 * whole resulting file through Text, so layout and untouched lines count as well as values. A bare
 * name passed to the functions and Path of that name mean the same file. The last two tests write
 * from child processes, to check that simultaneous writers and one that dies halfway lose no
 * stored data.
 */
#include "platform/win32/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/win32/storefile.h"
#include "tests/unit/win32/store_fixture.h"

namespace {

using namespace win32;
using quenlo_test::FileMode;

class IniFile : public quenlo_test::StoreHome {
protected:
    // Binary mode keeps CR LF as written. The temporary stream is closed at the end of the
    // statement, so the file is complete when the test goes on.
    void Put(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // The marker tells a file that is not there from one that is empty.
    std::string Text(const std::string& name) {
        return ReadStoreFile(Path(name)).value_or("<missing>");
    }
};

TEST_F(IniFile, ReaderTrimsAndRemovesOnePairOfQuotes) {
    Put("q.ini",
        "; comment=no\n"
        "[Login]\n"
        "plain=abc\n"
        "spaced =   around it  \t\n"
        "dq=\"abc\"\n"
        "sq='abc'\n"
        "twice=\"\"abc\"\"\n"
        "inner=\"  kept  \"\n"
        "mixed=\"abc'\n"
        "open=\"abc\n"
        "lone=\"\n"
        "empty=\n"
        "emptyq=\"\"\n"
        "eq=a=b\n"
        "crlf=value\r\n"
        "CaseKey=Found\n"
        "plain=second\n");
    // Blanks go first, then one matching pair of quotes: ""abc"" keeps its inner pair, while a
    // lone or mismatched quote stays. A line splits at its first '=', so eq gives "a=b". Of two
    // equal keys the first counts, and keys match without regard to case or outer blanks. A
    // comment line is no entry, even with '=' in it.
    struct Case {
        const char* key;
        const char* want;
    } cases[] = {
        {"plain", "abc"},      {"spaced", "around it"}, {"dq", "abc"},      {"sq", "abc"},
        {"twice", "\"abc\""},  {"inner", "  kept  "},   {"mixed", "\"abc'"}, {"open", "\"abc"},
        {"lone", "\""},        {"empty", ""},           {"emptyq", ""},      {"eq", "a=b"},
        {"crlf", "value"},     {"casekey", "Found"},    {" CASEKEY ", "Found"},
        {"; comment", "<none>"}, {"missing", "<none>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPrivateProfileString("login", c.key, "<none>", 254, "q.ini"), c.want) << c.key;
    EXPECT_EQ(GetPrivateProfileString("nosuch", "plain", "<none>", 254, "q.ini"), "<none>");
    EXPECT_EQ(GetPrivateProfileString("login", "plain", "<none>", 254, "absent.ini"), "<none>");
}

TEST_F(IniFile, FirstSectionOfANameCountsAndBufferSizeCuts) {
    // [a] and [A] are the same name, and the search ends with the first such section: "only"
    // stands in the second one and is not found.
    Put("s.ini", "[a]\nk=first\n[b]\nk=other\n[A]\nk=second\nonly=later\n");
    EXPECT_EQ(GetPrivateProfileString("A", "k", "", 254, "s.ini"), "first");
    EXPECT_EQ(GetPrivateProfileString("a", "only", "none", 254, "s.ini"), "none");
    // The size includes a terminating NUL, as in a C buffer: 4 leaves room for "oth", and 1 for
    // nothing. A size of 0 also gives an empty string.
    EXPECT_EQ(GetPrivateProfileString("b", "k", "", 4, "s.ini"), "oth");
    EXPECT_EQ(GetPrivateProfileString("b", "k", "", 1, "s.ini"), "");
    EXPECT_EQ(GetPrivateProfileString("b", "k", "", 0, "s.ini"), "");
    // The default loses its trailing blanks too.
    EXPECT_EQ(GetPrivateProfileString("b", "nokey", "dflt  ", 254, "s.ini"), "dflt");
}

TEST_F(IniFile, WritesRoundTripAndKeepTheRestOfTheFile) {
    Put("w.ini", "; keep me\n[One]\nA=1\n\n[Two]\nB=2\n");
    // Section and key are matched without regard to case, but the file's own spelling, [One] and
    // A, stays.
    EXPECT_TRUE(WritePrivateProfileString("one", "a", "changed", "w.ini"));
    // A new key goes after the last entry of its section, ahead of the blank line that separates
    // the next one.
    EXPECT_TRUE(WritePrivateProfileString("One", "C", "new in one", "w.ini"));
    EXPECT_TRUE(WritePrivateProfileString("Three", "D", "\"quoted\"", "w.ini"));
    // An empty value leaves "B=" in place; it does not remove the key.
    EXPECT_TRUE(WritePrivateProfileString("Two", "B", "", "w.ini"));
    EXPECT_EQ(Text("w.ini"),
              "; keep me\n[One]\nA=changed\nC=new in one\n\n[Two]\nB=\n\n[Three]\nD=\"quoted\"\n");

    struct Case {
        const char* section;
        const char* key;
        const char* value;
        const char* read;
    } cases[] = {
        {"Sec", "k1", "plain", "plain"},
        {"Sec", "k2", "with = and ; inside", "with = and ; inside"},
        {"Sec", "k3", "\"  blanks kept by quotes  \"", "  blanks kept by quotes  "},
        {"Sec", "k4", "'single'", "single"},
        {"Sec", "k5", "\xe9t\xe9 8-bit", "\xe9t\xe9 8-bit"},
        {"Other Sec", "k1", "other section", "other section"},
    };
    // All writes come before the first read, so a later write that spoils an earlier entry is
    // noticed, as is a mix-up of the two k1 keys. Quotes are stored as given and removed only on
    // reading.
    for (const Case& c : cases) ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, "r.ini"));
    for (const Case& c : cases)
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "<none>", 254, "r.ini"), c.read) << c.key;
}

TEST_F(IniFile, CrLfFileGetsCrLfLines) {
    Put("c.ini", "[S]\r\nA=1\r\n");
    EXPECT_TRUE(WritePrivateProfileString("S", "B", "2", "c.ini"));
    EXPECT_TRUE(WritePrivateProfileString("T", "C", "3", "c.ini"));
    // The line ending follows the existing lines, also for the blank line put before the new
    // section.
    EXPECT_EQ(Text("c.ini"), "[S]\r\nA=1\r\nB=2\r\n\r\n[T]\r\nC=3\r\n");
}

TEST_F(IniFile, RefusesWhatTheFileCouldNotHold) {
    Put("bad.ini", "[S]\nA=1\n");
    // Each of these would read back as something else: a line break starts a new line, "a=b" would
    // become key a, ";c" a comment, "[x" a section header, and "S]" would end its header early.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"S", "A", "two\nlines"}, {"S", "A", "cr\rhere"}, {"S", "new\nkey", "v"}, {"S\n[X]", "A", "v"},
        {"S", "", "v"},          {"S", "  ", "v"},        {"S", "a=b", "v"},      {"S", ";c", "v"},
        {"S", "[x", "v"},        {"S]", "A", "v"},
    };
    for (const Case& c : cases) EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, "bad.ini"));
    EXPECT_EQ(Text("bad.ini"), "[S]\nA=1\n");
}

TEST_F(IniFile, NamesAndModes) {
    EXPECT_EQ(ProfileFilePath("quenzelk.ini"), home_ + "/quenzelk.ini");
    // Backslashes become slashes, and relative names are placed under the home folder.
    EXPECT_EQ(ProfileFilePath("sub\\x.ini"), home_ + "/sub/x.ini");
    EXPECT_EQ(ProfileFilePath("/abs/x.ini"), "/abs/x.ini");

    // New files (and their folders) are private; an existing file keeps its mode.
    EXPECT_TRUE(WritePrivateProfileString("S", "k", "v", "sub\\new.ini"));
    EXPECT_EQ(FileMode(Path("sub/new.ini")), 0600u);
    EXPECT_EQ(FileMode(Path("sub")), 0700u);
    Put("shared.ini", "[S]\n");
    // Sets the mode outright, because the one Put gives a file depends on the umask.
    ASSERT_EQ(chmod(Path("shared.ini").c_str(), 0644), 0);
    EXPECT_TRUE(WritePrivateProfileString("S", "k", "v", "shared.ini"));
    // A write replaces the file by renaming a temporary one over it, so the old mode has to be
    // carried over to the new file.
    EXPECT_EQ(FileMode(Path("shared.ini")), 0644u);
}

TEST_F(IniFile, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kWriters = 4, kKeys = 25;
    // Four writers with 25 keys of their own each make 100 entries in one section. Every write
    // replaces the whole file, so one that started from an outdated copy would drop another
    // writer's key.
    RunWriters(kWriters, [](int w) {
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
            if (!WritePrivateProfileString("Shared", key, "v" + std::to_string(k), "race.ini")) return false;
        }
        return true;
    });
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
            EXPECT_EQ(GetPrivateProfileString("Shared", key, "<none>", 254, "race.ini"), "v" + std::to_string(k))
                << key;
        }
}

TEST_F(IniFile, CrashBeforeRenameLeavesTheOldFile) {
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "old", "crash.ini"));
    std::string before = Text("crash.ini");
    RunWriters(1, [](int) {
        // The hook runs when the new text is ready but not yet in place. _exit ends the child
        // there without any clean-up, as a crash would, and leaves the temporary file behind.
        SetBeforeRenameHookForTest([](const std::string&) { _exit(0); });
        WritePrivateProfileString("S", "k", "new", "crash.ini");
        return false;  // not reached
    });
    EXPECT_EQ(Text("crash.ini"), before);
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", 254, "crash.ini"), "old");
    // The next writer takes over the stale temporary file.
    EXPECT_TRUE(WritePrivateProfileString("S", "k", "new", "crash.ini"));
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", 254, "crash.ini"), "new");
}

}  // namespace
