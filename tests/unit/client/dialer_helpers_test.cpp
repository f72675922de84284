// The client routines only the dialer carries, and its lock object.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "client/common/ipdef.h"
#include "client/common/machine.h"
#include "client/common/msclock.h"
#include "client/common/strstuff.h"
#include "client/common/win32_sem.h"
#include "client/common/windosex.h"

namespace {

std::string S(const ShortString& s) { return s.str(); }

// Only ASCII letters change: the hyphen and the byte E4, a lowercase letter in Latin-1, come back
// as they were.
TEST(DialerHelpers, Upper) {
    EXPECT_EQ(S(strstuff::UPPER(ShortString("ab-Zz\xe4"))), "AB-ZZ\xe4");
}

// The serial line traces these codes after "readfile returned ": they are
// Win32 codes, not errno values (6 is not ENXIO here).
TEST(DialerHelpers, ErrorTextOfWin32Codes) {
    // Success alone decides the form: with true the code is ignored, so 6 gives "+OK", while false
    // with code 0 is still an "-ERR". The limit of 80 counts the message without its prefix: the
    // first line for 995 has 72 characters, 83 with "-ERR (995) ", and "application" would bring
    // the message to 84.
    struct Row {
        bool success;
        std::int32_t code;
        const char* want;
    } rows[] = {
        {true, 6, "+OK"},
        {false, 0, "-ERR (0) The operation completed successfully."},
        {false, 5, "-ERR (5) Access is denied."},
        {false, 6, "-ERR (6) The handle is invalid."},
        {false, 31, "-ERR (31) A device attached to the system is not functioning."},
        {false, 50, "-ERR (50) The request is not supported."},
        {false, 87, "-ERR (87) The parameter is incorrect."},
        {false, 996, "-ERR (996) Overlapped I/O event is not in a signaled state."},
        // Longer than one line of 80: broken at the last blank that fits.
        {false, 995,
         "-ERR (995) The I/O operation has been aborted because of either a thread exit or an\r\n"
         "application request."},
        {false, 123456, "-ERR (123456) Unknown error 123456."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        const ShortString got = windosex::SYS_ERROR_TEXT(r.success, r.code);
        EXPECT_EQ(S(got), r.want);
        EXPECT_LE(got.size(), 255u);
    }
}

// The base matches without regard to case and must end at a separator, its own or the next one in
// the path. A path equal to the base gives an empty string; a path outside it, or an empty base,
// gives the path unchanged.
TEST(DialerHelpers, RelativePathStripsOnlyAWholePathPart) {
    struct Row {
        const char* path;
        const char* base;
        const char* want;
    } rows[] = {
        {"C:\\Dial\\Scripts\\login.cmd", "c:\\dial", "Scripts\\login.cmd"},
        {"D:\\x", "c:\\dial", "D:\\x"},
        {"C:\\Dialer\\x.cmd", "c:\\dial", "C:\\Dialer\\x.cmd"},  // not a path part of its own
        {"C:\\Dial", "c:\\dial", ""},
        {"C:\\Dial\\x", "c:\\dial\\", "x"},
        {"/home/u/scripts/a", "/home/u", "scripts/a"},
        {"/home/user/a", "/home/u", "/home/user/a"},
        {"x", "", "x"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(S(windosex::RELATIVE_PATH(ShortString(r.path), ShortString(r.base))), r.want) << r.path;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(S(windosex::RELATIVE_TO_CWD(ShortString(std::string(cwd) + "/f.txt"))), "f.txt");
}

TEST(DialerHelpers, MulticastMappingAndDeadlines) {
    const std::uint8_t group_bytes[4] = {224, 129, 2, 3};
    std::uint32_t group;
    // Copied bytewise so the address stays in network order on any host.
    std::memcpy(&group, group_bytes, 4);
    std::uint8_t mac[6] = {};
    ipdef::CVTMULTICAST(group, mac);
    // Only the low 23 bits of the group go into the MAC, after the prefix 01 00 5E: the top bit of
    // 129 (0x81) is dropped, leaving 0x01.
    const std::uint8_t want[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
    EXPECT_TRUE(ipdef::ISMULTICAST(224));
    EXPECT_TRUE(ipdef::ISMULTICAST(239));
    EXPECT_FALSE(ipdef::ISMULTICAST(192));

    // Static, so that the lambda can read it without a capture.
    static std::uint32_t now = 0xFFFFF000u;  // just below the wrap
    msclock::SET_SOURCE([] { return now; });
    const std::uint32_t deadline = msclock::FUTURE_SECS(3);
    EXPECT_EQ(deadline, 0xFFFFF000u + 3000u);
    EXPECT_FALSE(msclock::ELAPSED(deadline));
    now += 2999;
    EXPECT_FALSE(msclock::ELAPSED(deadline));
    // At exactly 3000 ms the deadline counts as elapsed; at 2999 it did not.
    now += 1;
    EXPECT_TRUE(msclock::ELAPSED(deadline));
    // The clock source outlives the test, so it is reset here.
    msclock::SET_SOURCE(nullptr);
}

TEST(DialerHelpers, CommandLineParameters) {
    machine::SET_PARAMS({"2", "-Profile=Home~Office", "-quiet", "third"});
    // Plain parameters count from 1 and skip those with a leading hyphen, so "third", fourth in
    // the list, is number 2.
    EXPECT_EQ(S(machine::PARAM_PLAIN(1)), "2");
    EXPECT_EQ(S(machine::PARAM_PLAIN(2)), "third");
    EXPECT_EQ(S(machine::PARAM_PLAIN(3)), "");
    EXPECT_EQ(S(machine::PARAM_OPTION(ShortString("profile"))), "Home~Office");
    EXPECT_EQ(S(machine::PARAM_OPTION(ShortString("QUIET"))), "");
    // A lone FF byte means the option is absent, which keeps it apart from "-quiet", present with
    // an empty value.
    EXPECT_EQ(machine::PARAM_OPTION_STR(ShortString("other")), std::string(1, '\xFF'));
    machine::SET_PARAMS({});
}

TEST(DialerHelpers, LockIsReentrantAndExcludesOtherThreads) {
    win32_sem::LOCK_OBJECT lock;
    lock.ENTER();
    lock.ENTER();  // the owner again
    std::atomic<bool> got{false};
    std::thread other([&] {
        lock.ENTER();
        got = true;
        lock.LEAVE();
    });
    // Two entries need two leaves: after this one the main thread still owns the lock, so the
    // other thread cannot have set the flag.
    lock.LEAVE();
    EXPECT_FALSE(got.load());
    // Must come before the join, or the other thread would wait in ENTER forever.
    lock.LEAVE();
    other.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
