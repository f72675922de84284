/*
 * Starts real programs and checks what reaches them and what is left behind. StartProgram gives
 * back only a code, so the successful case runs a helper that dumps its arguments and open
 * descriptors to a file, and WaitForDump polls for that file. The failure cases need no helper,
 * and splitting a command line starts no process at all.
 */
#include "platform/win32/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/win32/storefile.h"
#include "tests/unit/win32/store_fixture.h"

namespace {

using namespace win32;

class StartProgramTest : public quenlo_test::StoreHome {
protected:
    // The dump the helper wrote, split at its NULs; waits for it with a limit.
    std::vector<std::string> WaitForDump(const std::string& file) {
        // The helper renames its finished dump into place, so the first successful read sees all
        // of it. After the limit the result is empty, and the caller fails on the absent "--fds".
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<std::string> text;
        while (!(text = ReadStoreFile(file)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::string> parts;
        if (!text) return parts;
        size_t at = 0;
        while (at < text->size()) {
            // Each entry ends with a NUL, so an empty argument comes out as an empty string
            // instead of vanishing.
            size_t nul = text->find('\0', at);
            parts.push_back(text->substr(at, nul - at));
            at = nul + 1;
        }
        return parts;
    }
    static std::string Helper() { return std::string(QUENLO_ARGV_DUMP); }
};

TEST_F(StartProgramTest, ArgumentsArriveLiterallyAndOnlyKeptDescriptorsAreOpen) {
    std::string marker = Path("shell-ran");
    // A shell would split, expand or run most of these. Those with touch would create the marker
    // file, whose absence is checked below.
    std::vector<std::string> args = {
        "two words", "\"quoted\"", "it's", "$(touch " + marker + ")", "`touch " + marker + "`",
        "; touch " + marker, "a|b&c>d<e", "*", "~", "$HOME", "", "back\\slash", "\n",
    };
    int kept = open("/dev/null", O_RDONLY);  // without O_CLOEXEC, and still not inherited
    int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Both numbers must lie above the standard three, or they would be confused with 0, 1 and 2 in
    // the expected list.
    ASSERT_GE(kept, 3);
    ASSERT_GE(passed, 3);
    std::string out = Path("dump");
    std::vector<std::string> argv = {Helper(), out};
    argv.insert(argv.end(), args.begin(), args.end());
    // Being listed here overrides O_CLOEXEC, and the descriptor keeps its number in the new
    // program.
    int keep[] = {passed};
    EXPECT_EQ(StartProgram(argv, keep), START_OK);

    std::vector<std::string> dump = WaitForDump(out);
    auto fds_at = std::find(dump.begin(), dump.end(), "--fds");
    ASSERT_NE(fds_at, dump.end());
    EXPECT_EQ(std::vector<std::string>(dump.begin(), fds_at), args);
    std::vector<std::string> fds(fds_at + 1, dump.end());
    // Directory order is not fixed, so both lists are sorted, as strings.
    std::sort(fds.begin(), fds.end());
    std::vector<std::string> want = {"0", "1", "2", std::to_string(passed)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(fds, want);
    EXPECT_FALSE(ReadStoreFile(marker).has_value());
    close(kept);
    close(passed);

    // Nothing of ours is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means there is no child at all; one still running would have made waitpid return 0.
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(StartProgramTest, FailuresGiveCodesBelow32) {
    std::string plain = Path("not-executable");
    std::ofstream(plain) << "data";
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    std::string garbage = Path("garbage");
    std::ofstream(garbage) << "\x01\x02\x03 not a program";
    ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
    // "/below" uses a plain file as a folder, which is a path error and not a missing file. The
    // garbage file is executable, so it passes the permission check and fails on its format.
    struct Case {
        std::vector<std::string> argv;
        std::uint32_t want;
    } cases[] = {
        {{}, START_FILE_NOT_FOUND},
        {{"quenlo-no-such-program-anywhere"}, START_FILE_NOT_FOUND},
        {{Path("missing")}, START_FILE_NOT_FOUND},
        {{plain + "/below"}, START_PATH_NOT_FOUND},
        {{plain}, START_ACCESS_DENIED},
        {{garbage}, START_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        std::uint32_t got = StartProgram(c.argv);
        EXPECT_EQ(got, c.want) << (c.argv.empty() ? "(empty)" : c.argv[0]);
        EXPECT_LT(got, 32u);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(SplitCommandLine, Table) {
    // Backslashes count only before a quote. Two and a quote give one backslash and a quote that
    // opens or closes; three give one backslash and a literal quote. Elsewhere they stay, as in
    // c:\dir. An unclosed quote runs to the end of the line, and shell characters have no meaning.
    struct Case {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"notepad c:\\dir\\login.cmd", {"notepad", "c:\\dir\\login.cmd"}},
        {"  a   b\tc ", {"a", "b", "c"}},
        {"\"two words\" x", {"two words", "x"}},
        {"pre\"mid dle\"post", {"premid dlepost"}},
        {"\"\"", {""}},
        {"a \\\"b\\\" c", {"a", "\"b\"", "c"}},
        {"\\\\\"quoted\\\\\"", {"\\quoted\\"}},
        {"\\\\\\\"x", {"\\\"x"}},
        {"\"unclosed arg", {"unclosed arg"}},
        {"$(rm -rf x) ; | &", {"$(rm", "-rf", "x)", ";", "|", "&"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

}  // namespace
