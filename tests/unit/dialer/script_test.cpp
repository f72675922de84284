// Statements and commands of login scripts against a fake line with input
// timed on the injected clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dialer/app/script32.h"
#include "tests/unit/dialer/script_fixture.h"

namespace {

using quenlo_test::CapturedLog;
using quenlo_test::FakeLine;
using quenlo_test::FakeWindow;
using quenlo_test::g_script_now;

// Runs small login scripts through the real script engine and checks what they leave behind: the
// three outcome flags, the captured log, the bytes sent, the variables and the fake time used.
// After SetUp, fake time moves only when the window is polled, 10 ms a call, so a 60-second wait
// costs almost no real time. Input and ESC times are absolute on that clock, so a test adds kStart
// or the current time and sets them before the run they belong to. Variables, log, line and clock
// carry over from one Run to the next within a test.
constexpr std::uint32_t kStart = 100000;

class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/quenlo-script-" + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and the finished name
        // can be copied to dir_ only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(setenv("QUENLO_HOME", dir_.c_str(), 1), 0);
        // The clock is a global that the previous test left advanced; Elapsed and the arrival
        // times count from this value.
        g_script_now = kStart;
        msclock::SET_SOURCE(quenlo_test::ScriptTick);
        unit.base_folder = dir_ + "/";
    }
    void TearDown() override {
        // The clock source outlives the fixture object, so it is taken out here; otherwise later
        // tests in this process would still read the fake clock.
        msclock::SET_SOURCE(nullptr);
        unsetenv("QUENLO_HOME");
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        std::filesystem::remove_all(dir_, ec);
    }
    void Write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the whole text is on disk
        // before a script is opened.
        std::ofstream(dir_ + "/" + name) << text;
    }
    // A file that cannot be opened reads as empty text, so a check that something is absent from
    // it also passes when the file was never made.
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Overwrites main.cmd and clears the three flags, so they describe the latest script alone.
    // The log is not cleared: a check that text is absent also covers the earlier runs of the same
    // test.
    void Run(const std::string& script, const std::string& params = "") {
        Write("main.cmd", script);
        quit = aborted = cancelled = false;
        script32::RunScript(unit, dir_ + "/main.cmd", params, {quit, aborted, cancelled}, line, log.file);
    }
    std::string Var(const std::string& name) { return unit.vars.GetValue(name); }
    // Counts from the start of the test, not from the latest Run.
    std::uint32_t Elapsed() const { return g_script_now - kStart; }

    FakeWindow window;
    // Built from window, which must therefore stay declared above it: members are constructed in
    // declaration order.
    script32::ScriptUnit unit{window};
    FakeLine line;
    CapturedLog log;
    bool quit = false;
    bool aborted = false;
    bool cancelled = false;
    std::string dir_;
};

struct Arrival {
    std::uint32_t at;  // ms after the start
    const char* bytes;
};

// One script with its expected outcome. The name becomes part of the test's name, so it must be
// unique and use only letters, digits or underscores.
struct StatementCase {
    const char* name;
    const char* script;
    std::vector<Arrival> input;
    std::uint32_t esc_at;  // ms after the start, 0 for never
    bool quit, aborted, cancelled;
    const char* log_has;
    const char* log_lacks;  // "" for nothing
    const char* sent;
    std::uint32_t max_ms;  // the script ends within this time
};

class ScriptStatements : public ScriptRun, public ::testing::WithParamInterface<StatementCase> {};

TEST_P(ScriptStatements, Runs) {
    const StatementCase& c = GetParam();
    // FakeLine looks only at the front of its queue, so arrivals must be listed in time order; a
    // late one placed first would hold back those behind it.
    for (const Arrival& a : c.input) line.Arrive(kStart + a.at, a.bytes);
    // Zero has to stay zero, because FakeWindow takes it as "never pressed"; adding kStart to it
    // would press ESC at once.
    if (c.esc_at != 0) window.esc_at = kStart + c.esc_at;
    Run(c.script);
    EXPECT_EQ(quit, c.quit);
    EXPECT_EQ(aborted, c.aborted);
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_TRUE(log.Has(c.log_has)) << log.text;
    // An empty string is found in any text, so an empty log_lacks has to skip the check, while an
    // empty log_has simply passes.
    if (*c.log_lacks != '\0') {
        EXPECT_FALSE(log.Has(c.log_lacks)) << log.text;
    }
    EXPECT_EQ(line.sent, c.sent);
    // Only an upper bound: it catches a wait that runs past its deadline or past ESC, not one that
    // ends too early.
    EXPECT_LE(Elapsed(), c.max_ms);
}

// With "Login:" arriving, input skips the "L" and matches "ogin:", while expect aborts on that "L"
// about a second in, not after its 10. For if, 2 has bit 0 clear and takes the else branch, and 3
// has it set. Outputecho without an echo sends "A", waits out its 2 seconds and never sends "TZ",
// yet the script is not aborted. Matchinput returns the position of the string found, so CONNECT
// gives 2.
INSTANTIATE_TEST_SUITE_P(Table, ScriptStatements, ::testing::Values(
    StatementCase{"InputSeesTail", "input 10 ogin:\ndisplay <ok>\n", {{2000, "Login:"}}, 0,
                  false, false, false, "Login:<ok>", "", "", 2200},
    StatementCase{"InputTimesOut", "input 2 ogin:\ndisplay <no>\n", {{5000, "Login:"}}, 0,
                  false, true, false, "", "<no>", "", 2100},
    StatementCase{"ExpectFailsAtFirstWrongCharacter", "expect 10 ogin:\ndisplay <no>\n", {{1000, "Login:"}}, 0,
                  false, true, false, "", "<no>", "", 1100},
    StatementCase{"ExpectComplete", "expect 10 ogin:\ndisplay <ok>\n", {{1000, "ogin:"}}, 0,
                  false, false, false, "ogin:<ok>", "", "", 1100},
    StatementCase{"IfTakesBitZero", "if 2\ndisplay A\nelse\ndisplay B\nend\nif 3\ndisplay C\nend\n", {}, 0,
                  false, false, false, "BC", "A", "", 1000},
    StatementCase{"IfWithoutEnd", "if 1\ndisplay A\n", {}, 0,
                  false, false, false, "Error - no matching end", "", "", 1000},
    StatementCase{"WhileCounts", "%i = 0\nwhile %i < 3\n%i = %i + 1\ndisplay %i\nend\ndisplay .\n", {}, 0,
                  false, false, false, "123.", "matching", "", 1000},
    StatementCase{"RepeatUntil", "%i = 0\nrepeat\n%i = %i + 1\ndisplay %i\nuntil %i = 3\ndisplay .\n", {}, 0,
                  false, false, false, "123.", "matching", "", 1000},
    StatementCase{"WhileBodyFails", "while 1\nabort\nend\ndisplay X\n", {}, 0,
                  false, true, false, "", "X", "", 1000},
    StatementCase{"EmptyWhileAtEndOfFile", "display A\nwhile 1", {}, 0,
                  false, false, false, "AError - no matching end\n", "end\nError", "", 1000},
    StatementCase{"EmptyRepeatAtEndOfFile", "repeat", {}, 0,
                  false, false, false, "Error - no matching until\n", "until\nError", "", 1000},
    StatementCase{"RepeatWithoutUntilRunsAgain",
                  "%i = 0\nrepeat\n%i = %i + 1\nif %i = 3\nabort\nend\n", {}, 0,
                  false, true, false, "until\nError - no matching until\n", "", "", 1000},
    StatementCase{"EscEndsSleep", "sleep 60\ndisplay X\n", {}, 3000,
                  false, false, true, "", "X", "", 3100},
    StatementCase{"EscEndsInput", "input 60 never\n", {}, 2000,
                  false, true, true, "", "", "", 2100},
    StatementCase{"StrayEndEndsQuietly", "display A\nend\ndisplay B\n", {}, 0,
                  false, false, false, "A", "B", "", 1000},
    StatementCase{"Assignments",
                  "%x = 5\n%x=5\n$s = \"a\" + \"b\"\n%y = 1 2\nfoo = 1\n%z = 2 # note\ndisplay %x $s %z\n", {}, 0,
                  false, false, false,
                  "Error - unknown command : %x=5\nsyntax error - bad expression. scanning 2\n"
                  "Error - variable expected\n5 ab 2",
                  "scanning #", "", 1000},
    StatementCase{"ReservedWordsAreUnknown", "wait 5\nhelp\n# comment\n\ndisplay .\n", {}, 0,
                  false, false, false, "Error - unknown command : wait\nError - unknown command : help\n.", "", "", 1000},
    StatementCase{"Output", "output AT\\r\n", {}, 0, false, false, false, "", "", "AT\r", 1000},
    StatementCase{"OutputEchoStopsSendingAtDeadline", "outputecho 2 ATZ\n", {}, 0,
                  false, false, false, "", "", "A", 2100},
    StatementCase{"QuitStops", "quit\ndisplay X\n", {}, 0, true, false, false, "", "X", "", 1000},
    StatementCase{"ExitStops", "exit\ndisplay X\n", {}, 0, true, false, false, "", "X", "", 1000},
    StatementCase{"ReadWithoutVariableAborts", "read 5\ndisplay X\n", {}, 0,
                  false, true, false, "variable expected", "X", "", 1000},
    StatementCase{"MatchInput",
                  "if matchinput(5, \"BUSY\", \"CONNECT\") = 2\ndisplay <yes>\nend\n", {{1500, "RING\r\nCONNECT 9600"}}, 0,
                  false, false, false, "<yes>", "", "", 1700},
    StatementCase{"TraceShowsDepthAndControls", "trace on\ninput 5 x\nif 0\ndisplay no\nend\ntrace off\n",
                  {{100, "\x01x"}}, 0, false, false, false, "1:input 5 x\ntarget = \"x\"\n^Ax1:if 0\n2#display no\n", "", "", 1000}),
    [](const ::testing::TestParamInfo<StatementCase>& p) { return std::string(p.param.name); });

// A hundred thousand open blocks must end in an abort with a message. Together the two runs place
// the limit somewhere from 150 up to below 100000.
TEST_F(ScriptRun, DeepBlocksEndTheScriptInsteadOfTheStack) {
    std::string heads;
    for (int i = 0; i < 100000; ++i) heads += "if 1\n";
    Run(heads + "display X\n");
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(log.Has("block nesting too deep."));
    EXPECT_FALSE(log.Has("X"));
    // Nesting within the limit runs.
    std::string nested;
    // Builds from the inside out: each pass puts a head in front and an end behind, leaving 150
    // balanced blocks.
    for (int i = 0; i < 150; ++i) nested = "if 1\n" + nested + "end\n";
    // A head, "if 1" with its newline, is 5 characters, so offset 750 is just past the innermost
    // head and before the first end.
    nested.insert(150 * 5, "display Y\n");
    Run(nested);
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(log.Has("Y"));
    // The log still holds the first run, so this also shows that its unclosed blocks gave no "no
    // matching end" message.
    EXPECT_FALSE(log.Has("matching"));
}

TEST_F(ScriptRun, OutputEchoWaitsForEachEchoAndLineFeed) {
    // Each byte sent is queued as input at the current time, so its echo can be read at once.
    line.echo_sent = true;
    Run("outputecho ATZ\\r\ndisplay .\n");
    EXPECT_EQ(line.sent, "ATZ\r");
    EXPECT_FALSE(aborted);
    // No line feed ever comes: the one 10-second deadline ends the wait.
    EXPECT_GE(Elapsed(), 10000u);
    EXPECT_LE(Elapsed(), 10100u);
    // The echoed characters are logged, and the full stop shows that the script went on after the
    // deadline.
    EXPECT_TRUE(log.Has("ATZ\r."));
}

TEST_F(ScriptRun, ReadAndReadx) {
    // One stream feeds all three commands. $raw starts at "ab", so the second read leaves no line
    // feed behind, and readx keeps the line feed inside its text and stops at the carriage return.
    line.Arrive(kStart + 100, "hello\r\n  12 apples\r\nab\ncd\r");
    Run("read 5 $line\nread 5 %num\nreadx 5 $raw\n");
    EXPECT_FALSE(aborted);
    EXPECT_EQ(Var("$line"), "hello");
    EXPECT_EQ(Var("%num"), "12");
    EXPECT_EQ(Var("$raw"), "ab\ncd");
    // Nothing more arrives, so this read runs out of its 2 seconds and aborts.
    Run("read 2 $late\n");
    EXPECT_TRUE(aborted);
}

struct AddressCase {
    const char* input;
    const char* ip;  // "" when no address is read
};

class ScriptAddress : public ScriptRun, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ScriptAddress, ReadsFourParts) {
    line.Arrive(kStart + 100, GetParam().input);
    Run("address 3\n");
    // An abort is expected exactly when the case names no address.
    EXPECT_EQ(aborted, *GetParam().ip == '\0') << GetParam().input;
    EXPECT_EQ(Var("$ip"), GetParam().ip) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptAddress, ::testing::Values(
    AddressCase{"Your address is 192.0.2.7\r", "192.0.2.7"},
    AddressCase{"Version 2.1 IP 10.1.2.3\r", "10.1.2.3"},
    AddressCase{"1.2.3.4.", "1.2.3.4"},
    AddressCase{"300.1.2.3 then 10.0.0.1\r", "10.0.0.1"},
    AddressCase{"IP 10.1.2.999 then 10.1.2.99 ", "10.1.2.99"},
    AddressCase{"1.2..3.4.5.6.7\r", "3.4.5.6"},
    AddressCase{"10.1.2.3", ""},
    AddressCase{"IP 10.1.2.256\r", ""},
    AddressCase{"no address\r\n", ""}));

TEST_F(ScriptRun, IncludeRunsSixDeepAndRefusesTheSeventh) {
    for (int n = 1; n <= 7; ++n)
        Write("inc" + std::to_string(n) + ".cmd",
              "display " + std::to_string(n) + "\ninclude \"inc" + std::to_string(n + 1) + ".cmd\"\n");
    Write("par.cmd", "display 'param(2)'\n");
    // The first include goes down to inc6, whose request for inc7 is refused; the scripts then
    // unwind and this one goes on. The second shows that the file name may be an expression, and
    // param(2) picks "b" out of "a b".
    Run("include \"inc1.cmd\"\ninclude \"par\" + \".cmd\" , \"a b\"\ndisplay .\n");
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(log.Has("123456include nesting too deep.\nb.")) << log.text;
    EXPECT_FALSE(log.Has("7"));
    // Each level must give its depth back, because the next script uses the same unit.
    EXPECT_EQ(unit.include_depth, 0);
}

TEST_F(ScriptRun, IncludeStaysInsideItsFolder) {
    std::filesystem::create_directory(dir_ + "/sub");
    Write("sub/ok.cmd", "display <sub>\n");
    Write("main2.cmd", "display <outside>\n");
    // The backslash works as a folder separator. The second path would lead back to a file in the
    // same folder, yet its ".." is enough to refuse it; refusals are logged without aborting the
    // script.
    Run("include \"sub\\ok.cmd\"\ninclude \"sub/../main2.cmd\"\ninclude \"" + dir_ + "/main2.cmd\"\n");
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(log.Has("<sub>"));
    EXPECT_FALSE(log.Has("<outside>"));
    EXPECT_TRUE(log.Has("Unable to open script file \"sub/../main2.cmd\""));
    // Two dots inside a name are ordinary characters; a component that is just ".." or a leading
    // separator is refused.
    EXPECT_EQ(script32::IncludePath("/p/", "a..b.cmd"), "/p/a..b.cmd");
    EXPECT_EQ(script32::IncludePath("/p/", ".."), "");
    EXPECT_EQ(script32::IncludePath("/p/", "\\etc\\x"), "");
}

TEST_F(ScriptRun, MissingScripts) {
    quit = aborted = cancelled = false;
    // Called directly because Run would first create the script.
    script32::RunScript(unit, "", "", {quit, aborted, cancelled}, line, log.file);
    script32::RunScript(unit, dir_ + "/none.cmd", "", {quit, aborted, cancelled}, line, log.file);
    EXPECT_TRUE(log.Has("must provide a path name.\n"));
    EXPECT_TRUE(log.Has("Unable to open script file \"" + dir_ + "/none.cmd\"\n"));
}

TEST_F(ScriptRun, ExecStartsWithoutShell) {
    Run("exec /nonexistent/quenlo-prog-" + std::to_string(getpid()) + "\ndisplay X\n");
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(log.Has("Exec error : 2. Is command quoted?"));
    EXPECT_FALSE(log.Has("X"));
    // Shell characters reach the program as they are: no file is made.
    Run("exec /bin/true;touch " + dir_ + "/made\n");
    // Without a shell the program name is "/bin/true;touch", which does not exist, so the start
    // itself fails.
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/made"));
    // Quotes that group arguments come from a variable (expansion drops
    // the quotes of literal text).
    unit.vars.SetVar("$cmd", "/bin/sh -c \"echo > " + dir_ + "/made\"");
    Run("exec $cmd\n");
    EXPECT_FALSE(aborted);
    // The program may still be running when Run returns, so this waits in real time, up to 500
    // times 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/made"); ++i) usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/made"));
}

TEST_F(ScriptRun, SaveLoadRoundTripWithQuotes) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"$simple", "abc"},           {"$quoted", "\"quoted\""},      {"$single", "'x'"},
        {"$blanks", "  two  words "}, {"$password", "pa\"ss word\""}, {"$dialpasswd", "\"abc\" "},
        {"$inner", "a \"b\" c"},
    };
    // Save and load take the section and file from these two variables when the command names
    // none.
    unit.vars.SetVar("$section", "login");
    unit.vars.SetVar("$inipath", "t.ini");
    std::string save;
    std::string load;
    for (const auto& [name, value] : values) {
        unit.vars.SetVar(name, value);
        save += "save " + name + "\n";
        load += "load " + name + "\n";
    }
    Run(save);
    ASSERT_FALSE(aborted) << log.text;
    // Blanked first, so a load that did nothing could not pass on the old values.
    for (const auto& [name, value] : values) unit.vars.SetVar(name, "");
    Run(load);
    ASSERT_FALSE(aborted) << log.text;
    for (const auto& [name, value] : values) EXPECT_EQ(Var(name), value) << name;

    std::string ini = Read("t.ini");
    EXPECT_NE(ini.find("$simple=abc"), std::string::npos) << ini;
    // The password must not appear as plain text in the file, nor in the log checked next.
    EXPECT_EQ(ini.find("pa\"ss"), std::string::npos) << ini;
    EXPECT_EQ(log.text.find("pa\"ss"), std::string::npos) << log.text;
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/t.ini").c_str(), &st), 0);
    // The mask drops the file type bits; the rest must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another section and file by named variables; a missing key fails.
    Run("$sec = \"other\"\n$file = \"u.ini\"\n$v = \"1\"\nsave $v $sec $file\n$v = \"\"\nload $v $sec $file\n"
        "display $v\nload $absent\n");
    // The abort comes from the last line, load $absent; the lines before it have already run.
    EXPECT_TRUE(aborted);
    EXPECT_NE(Read("u.ini").find("[other]"), std::string::npos);
    EXPECT_EQ(Var("$v"), "1");
}

// A password the scramblers cannot give back is not stored, and the script
// goes on; the log names the variable, never the value.
TEST_F(ScriptRun, SaveRefusesAPasswordOutsidePrintableText) {
    unit.vars.SetVar("$section", "login");
    unit.vars.SetVar("$inipath", "p.ini");
    for (const char* name : {"$password", "$dialpasswd"}) {
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, the "c" of "cret" would join \xA9.
        unit.vars.SetVar(name, std::string("se\xC3\xA9" "cret"));
        Run(std::string("save ") + name + "\ndisplay \"after\"\n");
        EXPECT_FALSE(aborted) << log.text;
        EXPECT_NE(log.text.find(std::string("save: ") + name + " not stored"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("after"), std::string::npos) << log.text;
        // Searches for the plain ASCII tail, so a log that mangled only the accented letter would
        // still be caught.
        EXPECT_EQ(log.text.find("cret"), std::string::npos) << log.text;
        EXPECT_EQ(Read("p.ini").find(name), std::string::npos);
    }
}

TEST_F(ScriptRun, ProfileCommandsAreRawAccess) {
    unit.vars.SetVar("$q", "\"v\"");
    Run("putprofile $q , \"sec\", \"key\", \"r.ini\"\ngetprofile $g, \"sec\", \"key\", \"r.ini\"\n"
        "getprofile $h, \"sec\", \"none\", \"r.ini\"\n");
    EXPECT_TRUE(aborted);  // the last key is absent
    EXPECT_EQ(Var("$g"), "v");
    // Putprofile writes the quotes as they are and getprofile drops them, so $g is v without
    // quotes; save and load, by contrast, bring a quoted value back whole.
    EXPECT_NE(Read("r.ini").find("key=\"v\""), std::string::npos);
}

TEST_F(ScriptRun, LineControls) {
    Run("set dtr\nset rts off\nset cts\nbreak 500\n");
    using F = script32::ScriptLine::Function;
    // A bare "set dtr" means on. The list has no entry for "set cts", which does not go through
    // EscapeFunction.
    EXPECT_EQ(line.functions, (std::vector<F>{F::SetDtr, F::ClearRts}));
    EXPECT_EQ(line.breaks, "10");
    EXPECT_GE(Elapsed(), 500u);
    EXPECT_GT(window.dispatches, 0);
    // The first script has moved the clock by at least 500 ms, so ESC is set from the current
    // time, to fall inside the next break.
    window.esc_at = g_script_now + 100;
    Run("break\ndisplay X\n");
    EXPECT_TRUE(cancelled);
    // The second "10" shows that a break cut short by ESC is still switched off.
    EXPECT_EQ(line.breaks, "1010");
}

TEST_F(ScriptRun, QuitAsksTheMessageLoopToEnd) {
    Run("quit\n");
    EXPECT_EQ(window.quits, 1);
    Run("exit\n");
    // The count carries over from the first run, so 1 means that exit posted nothing, although it
    // sets the quit flag just as quit does.
    EXPECT_EQ(window.quits, 1);
}

TEST_F(ScriptRun, VariablesLiveAcrossScripts) {
    Run("%Count = 41\n");
    // Variable names ignore case: %Count, %count and %COUNT are one variable.
    Run("%count = %COUNT + 1\n");
    EXPECT_EQ(Var("%count"), "42");
}

TEST_F(ScriptRun, TerminalSendsKeysAndLogsTheLine) {
    for (char c : std::string("ATZ\r")) window.keys.push_back(c);
    window.keys.push_back('\x1b');
    line.Arrive(kStart, "OK\r\n");
    script32::TerminalLogin(unit, line, log.file);
    // The ESC key ends the session and is not sent to the line.
    EXPECT_EQ(line.sent, "ATZ\r");
    // CTS flow control is switched off for the session and back on when it ends.
    EXPECT_EQ(line.cts_calls, "01");
    EXPECT_TRUE(log.Has("Manually dialing.\nAFTER LOGGING IN, TYPE THE <ESC> KEY \nTO RETURN TO NORMAL SLIP/PPP PROCESSING.\n"));
    EXPECT_TRUE(log.Has("OK\r\n"));
}

}  // namespace
