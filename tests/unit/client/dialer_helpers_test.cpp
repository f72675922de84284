// The client routines only the dialer carries, and its lock object.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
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

TEST(DialerHelpers, UpperAndErrorText) {
    EXPECT_EQ(S(strstuff::UPPER(ShortString("ab-Zz\xe4"))), "AB-ZZ\xe4");
    EXPECT_EQ(S(windosex::SYS_ERROR_TEXT(true, 5)), "+OK");
    EXPECT_EQ(S(windosex::SYS_ERROR_TEXT(false, EIO)), std::string("-ERR (5) ") + std::strerror(EIO));
    EXPECT_LE(windosex::SYS_ERROR_TEXT(false, 123456).size(), 255u);
}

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
    std::memcpy(&group, group_bytes, 4);
    std::uint8_t mac[6] = {};
    ipdef::CVTMULTICAST(group, mac);
    const std::uint8_t want[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
    EXPECT_TRUE(ipdef::ISMULTICAST(224));
    EXPECT_TRUE(ipdef::ISMULTICAST(239));
    EXPECT_FALSE(ipdef::ISMULTICAST(192));

    static std::uint32_t now = 0xFFFFF000u;  // just below the wrap
    msclock::SET_SOURCE([] { return now; });
    const std::uint32_t deadline = msclock::FUTURE_SECS(3);
    EXPECT_EQ(deadline, 0xFFFFF000u + 3000u);
    EXPECT_FALSE(msclock::ELAPSED(deadline));
    now += 2999;
    EXPECT_FALSE(msclock::ELAPSED(deadline));
    now += 1;
    EXPECT_TRUE(msclock::ELAPSED(deadline));
    msclock::SET_SOURCE(nullptr);
}

TEST(DialerHelpers, CommandLineParameters) {
    machine::SET_PARAMS({"2", "-Profile=Home~Office", "-quiet", "third"});
    EXPECT_EQ(S(machine::PARAM_PLAIN(1)), "2");
    EXPECT_EQ(S(machine::PARAM_PLAIN(2)), "third");
    EXPECT_EQ(S(machine::PARAM_PLAIN(3)), "");
    EXPECT_EQ(S(machine::PARAM_OPTION(ShortString("profile"))), "Home~Office");
    EXPECT_EQ(S(machine::PARAM_OPTION(ShortString("QUIET"))), "");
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
    lock.LEAVE();
    EXPECT_FALSE(got.load());
    lock.LEAVE();
    other.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
