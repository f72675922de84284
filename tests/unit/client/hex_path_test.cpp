/*
 * Pins the hexadecimal helpers and the path routines to exact results, mostly through tables. The
 * hex tests cover byte swapping, fixed-width output and a lenient reader. The path tests split a
 * path into directory, extension and name, each with its own length limit, and resolve relative
 * paths to absolute ones. Those expectations depend on the process: its working directory and the
 * name of its executable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "client/common/hex.h"
#include "client/common/ipdef.h"
#include "client/common/machine.h"
#include "client/common/windosex.h"

namespace {

std::string S(const ShortString& s) { return s.str(); }

TEST(MachineHex, SwapAndFixedWidthText) {
    // Going through memcpy compares the bytes as they lie in memory, so the expected reversal is
    // the same on a host of either byte order.
    const std::uint8_t in[4] = {1, 2, 3, 4};
    std::uint32_t v;
    std::memcpy(&v, in, 4);
    const std::uint32_t swapped = machine::SWAPLONG(v);
    std::uint8_t out[4];
    std::memcpy(out, &swapped, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\4\3\2\1", 4));
    EXPECT_EQ(ipdef::SWAPLONG(0x11223344u), 0x44332211u);

    EXPECT_EQ(S(machine::HEXBYTE(0x0A)), "0A");
    EXPECT_EQ(S(machine::HEXWORD(0x0A)), "000A");
    EXPECT_EQ(S(machine::HEXWORD(0xBEEF)), "BEEF");
    EXPECT_EQ(S(machine::HEXLONG(0x0012ABCDu)), "0012ABCD");
    // A value too wide for its field loses its high digits instead of widening the text: 0x1FF
    // keeps FF, 0x12345 keeps 2345.
    EXPECT_EQ(S(hex::HEX2(0x1FF)), "FF");
    EXPECT_EQ(S(hex::HEX4(0x12345)), "2345");
    EXPECT_EQ(S(hex::HEX8(0)), "00000000");
    EXPECT_EQ(S(hex::HEX8(0xFEDCBA98u)), "FEDCBA98");
}

TEST(MachineHex, StrToHex) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // Only a hex digit shifts the value: "1G2" goes from 1 to 1 * 16 + 2 = 0x12. With eight
    // characters looked at, at most 32 bits are filled.
    const Case cases[] = {
        {"1a2b", 0x1A2B},
        {"12 34", 0x1234},      // blanks skipped wherever they stand
        {"1G2", 0x12},          // G..Z passed over ...
        {"1g2", 0x12},          // ... in either case
        {"12-3", 0x12},         // anything else ends the number
        {"123456789", 0x12345678},  // the ninth character is not looked at
        {"FFFFFFFF", 0xFFFFFFFF},
        {"  ff", 0xFF},
        {"1 2 3 4 5", 0x1234},  // blanks count among the 8: the 5 is ninth
        {"", 0},
        {"@1", 0},
        {"zz", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(hex::STR_TO_HEX(c.text), c.value) << '"' << c.text << '"';
}

TEST(Windosex, SplitPath) {
    struct Case {
        const char* path;
        std::size_t dir_room, ext_room, name_room;
        const char *dir, *ext, *name;
    };
    // A cut directory gives up one place to its separator: "/home/user/" in a room of 4 keeps
    // "/ho" and then "/". A room of 0 drops the separator too. A bare drive such as "C:" gains a
    // backslash the input did not have.
    const Case cases[] = {
        {"C:\\DIAL\\LOGIN.CMD", 255, 255, 255, "C:\\DIAL\\", ".CMD", "LOGIN"},
        {"LOGIN", 255, 255, 255, "", "", "LOGIN"},
        {"/etc/quenlo/dialer.log", 255, 255, 255, "/etc/quenlo/", ".log", "dialer"},
        {"a.b/c", 255, 255, 255, "a.b/", "", "c"},         // a dot in the directory is no extension
        {"x.tar.gz", 255, 255, 255, "", ".gz", "x.tar"},
        {"C:LOGIN.CMD", 255, 255, 255, "C:\\", ".CMD", "LOGIN"},
        {"/dir/", 255, 255, 255, "/dir/", "", ""},
        // Rooms: each part cut, the directory keeping its closing separator.
        {"C:\\DIAL\\LOGIN.CMD", 5, 2, 3, "C:\\D\\", ".C", "LOG"},
        {"/home/user/x.cmd", 4, 255, 255, "/ho/", ".cmd", "x"},
        {"/home/user/x.cmd", 0, 0, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so an expected empty part shows that SPLIT_PATH overwrites old
        // contents.
        ShortString dir("junk"), ext("junk"), name("junk");
        windosex::SPLIT_PATH(c.path, dir, c.dir_room, ext, c.ext_room, name, c.name_room);
        EXPECT_EQ(S(dir), c.dir) << c.path;
        EXPECT_EQ(S(ext), c.ext) << c.path;
        EXPECT_EQ(S(name), c.name) << c.path;
        // FILE_DIR takes no room, so only rows with an uncut directory apply to it.
        if (c.dir_room == 255) {
            EXPECT_EQ(S(windosex::FILE_DIR(c.path)), c.dir) << c.path;
        }
    }
}

TEST(Windosex, ExpandPathAndProgramPath) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // In the root directory the prefix must be empty, or the expected path would start with two
    // slashes.
    const std::string here = std::string(cwd) == "/" ? "" : cwd;
    EXPECT_EQ(S(windosex::EXPAND_PATH("login.cmd")), here + "/login.cmd");
    EXPECT_EQ(S(windosex::EXPAND_PATH("./a/../b/./c")), here + "/b/c");
    EXPECT_EQ(S(windosex::EXPAND_PATH("/x/y/../../z")), "/z");
    // A ".." at the root has nothing to remove and stays there.
    EXPECT_EQ(S(windosex::EXPAND_PATH("/..")), "/");
    // An empty path stays empty; it does not become the working directory.
    EXPECT_EQ(S(windosex::EXPAND_PATH("")), "");

    const ShortString& program = windosex::PROGRAM_PATH();
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program.at(1), '/');
    ShortString dir, ext, name;
    windosex::SPLIT_PATH(program, dir, 255, ext, 255, name, 255);
    // Ties the test to the executable's file name: building it under another name fails here.
    EXPECT_EQ(S(name), "client_common_test");
    EXPECT_EQ(access(dir.str().c_str(), F_OK), 0);
}

}  // namespace
