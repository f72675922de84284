/*
 * Tests the registry calls against a registry.reg in the private folder that StoreHome makes for
 * each test. Values go in through one handle and come back through another, and the raw text of
 * the file is compared where its format or its survival matters. Further tests cover error codes,
 * deleted keys, several processes writing at once and a process that dies just before the rename.
 * The last test leaves the registry aside and checks which folder ConfigHome picks from the
 * environment.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <fstream>
#include <optional>

#include "platform/win32/storefile.h"
#include "tests/unit/win32/store_fixture.h"

namespace {

using namespace win32;
using quenlo_test::FileMode;

constexpr const char* kUtilities = "\\SOFTWARE\\Quenlo\\Winsock\\4.0\\Utilities";

class Registry : public quenlo_test::StoreHome {
protected:
    // A failed create is recorded but does not end the test, since only a void function can use
    // ASSERT; the caller then gets 0 unless the call stored something.
    HKEY Create(std::string_view path) {
        HKEY key = 0;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS) << path;
        return key;
    }
    // The stand-by text turns an absent file into a readable mismatch instead of an access to an
    // empty optional.
    std::string Hive() { return ReadStoreFile(Path("registry.reg")).value_or("<missing>"); }
};

// The names and texts hold the signs that the file format uses itself, such as quotes,
// backslashes, brackets and line breaks. One that was written without escaping would break the
// parse or come back changed.
TEST_F(Registry, ValuesRoundTripAcrossHandles) {
    struct Case {
        const char* name;
        std::string text;
    } strings[] = {
        {"plain", "localhost"},
        {"empty", ""},
        {"quotes \"and\" \\backslashes\\", "\"q\" \\ \\\\ end\\"},
        {"breaks", "line1\nline2\r\n\ttab \x01\x7f"},
        {"8-bit", "\xc3\xa9t\xc3\xa9 \xff"},
        {"", "the default value"},
        {"=[]@", "[not a key]\n\"x\"=dword:00000001"},
    };
    // Zero and 0xffffffff are the two ends of the DWORD range.
    struct DwordCase {
        const char* name;
        DWORD value;
    } dwords[] = {{"pingtime", 1000}, {"zero", 0}, {"max", 0xffffffffu}, {"SelectedPage", 3}};

    HKEY key = Create(kUtilities);
    for (const Case& c : strings) ASSERT_EQ(RegSetString(key, c.name, c.text), ERROR_SUCCESS) << c.name;
    for (const DwordCase& c : dwords) ASSERT_EQ(RegSetDword(key, c.name, c.value), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    HKEY again = 0;
    // This path differs from kUtilities in case and has no leading backslash, yet it must reach
    // the same key.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\QUENLO\\winsock\\4.0\\utilities", &again),
              ERROR_SUCCESS);
    for (const Case& c : strings) {
        std::string got;
        EXPECT_EQ(RegQueryString(again, c.name, &got), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(got, c.text) << c.name;
    }
    for (const DwordCase& c : dwords) {
        // No case uses 7, so a query that reports success without storing a value fails the
        // comparison below.
        DWORD got = 7;
        EXPECT_EQ(RegQueryDword(again, c.name, &got), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(got, c.value) << c.name;
    }
    RegCloseKey(again);
}

TEST_F(Registry, FileIsReadableText) {
    HKEY key = Create(kUtilities);
    ASSERT_EQ(RegSetDword(key, "pingtime", 1000), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(key, "digresourcetype", "A"), ERROR_SUCCESS);
    // The second set replaces the first, so the file below has one line for this name, with MX.
    ASSERT_EQ(RegSetString(key, "digresourcetype", "MX"), ERROR_SUCCESS);
    RegCloseKey(key);
    // Creating the deepest key also gives each parent a section of its own. Values stand in the
    // order they were first set, and a DWORD is written as eight hex digits: 1000 is 000003e8.
    EXPECT_EQ(Hive(),
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlo]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlo\\Winsock]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlo\\Winsock\\4.0]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlo\\Winsock\\4.0\\Utilities]\n"
              "\"pingtime\"=dword:000003e8\n"
              "\"digresourcetype\"=\"MX\"\n");
    EXPECT_EQ(FileMode(Path("registry.reg")), 0600u);
}

TEST_F(Registry, QueriesKindsAndErrors) {
    HKEY key = Create(kUtilities);
    ASSERT_EQ(RegSetString(key, "text", "12345678"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(key, "number", 42), ERROR_SUCCESS);

    DWORD type = 0, size = 0, number = 0;
    // A null buffer asks for the type and size only, and the value name is matched without regard
    // to case.
    EXPECT_EQ(RegQueryValueEx(key, "TEXT", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Eight characters and the terminating NUL make 9 bytes.
    EXPECT_EQ(size, 9u);
    std::uint8_t small[4];
    size = sizeof small;
    // Four bytes are too few; the call fails but still sets size to the 9 it needs, so that a
    // caller can enlarge its buffer and try again.
    EXPECT_EQ(RegQueryValueEx(key, "text", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(RegQueryValueEx(key, "number", &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);

    std::string text;
    // The typed helpers refuse a value of the other kind instead of converting it, even though
    // this text is all digits.
    EXPECT_EQ(RegQueryDword(key, "text", &number), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(RegQueryString(key, "number", &text), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(RegQueryDword(key, "absent", &number), ERROR_FILE_NOT_FOUND);

    std::uint8_t three[3] = {1, 2, 3};
    // A DWORD must be given as four bytes, so three are refused; the next call is refused for its
    // type, 3.
    EXPECT_EQ(RegSetValueEx(key, "short", REG_DWORD, three, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(key, "binary", 3, three, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteValue(key, "NUMBER"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key, "number"), ERROR_FILE_NOT_FOUND);

    HKEY other = 0;
    // Opening does not create a missing key. The two creates after it fail on the path itself: one
    // has an empty part between two backslashes, the other a line break in a key name.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Nobody", &other), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\\\Empty", &other), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\bad\nname", &other), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryString(0x1234, "text", &text), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The first close ends the handle, so using the same number again is an error.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, DeletingKeysAsTheHistoriesDo) {
    HKEY utilities = Create(kUtilities);
    HKEY hosts = 0;
    ASSERT_EQ(RegCreateKeyEx(utilities, "Hostnames", &hosts), ERROR_SUCCESS);
    for (const char* name : {"0", "1", "2"}) ASSERT_EQ(RegSetString(hosts, name, name), ERROR_SUCCESS);

    // A key with subkeys stays; a handle to a deleted key reports it.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kUtilities), ERROR_ACCESS_DENIED);
    // Values do not stop a deletion, only subkeys do: Hostnames holds three values and still goes,
    // while its parent was refused above.
    EXPECT_EQ(RegDeleteKey(utilities, "HOSTNAMES"), ERROR_SUCCESS);
    std::string text;
    EXPECT_EQ(RegQueryString(hosts, "0", &text), ERROR_KEY_DELETED);
    // The write must fail as well, or a handle left open could bring a deleted key back.
    EXPECT_EQ(RegSetString(hosts, "0", "x"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKey(utilities, "Hostnames"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(hosts);

    // Opened again (created), it holds only what is written afresh.
    ASSERT_EQ(RegCreateKeyEx(utilities, "Hostnames", &hosts), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(hosts, "0", "top"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryString(hosts, "0", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, "top");
    // Name 1 was written before the deletion, so finding it here would mean that old values had
    // survived.
    EXPECT_EQ(RegQueryString(hosts, "1", &text), ERROR_FILE_NOT_FOUND);
    RegCloseKey(hosts);
    RegCloseKey(utilities);
}

TEST_F(Registry, CorruptFileIsReportedAndKept) {
    // The DWORD has two digits where the format has eight, which makes the whole file unreadable
    // to the parser.
    const std::string bad = "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"x\"=dword:12\n";
    std::ofstream(Path("registry.reg")) << bad;
    HKEY key = 0;
    // Creating is the risky call here: if it took the bad file for an empty one, it would write a
    // new file over the old content.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", &key), ERROR_BADDB);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", &key), ERROR_BADDB);
    EXPECT_EQ(Hive(), bad);
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kWriters = 4, kValues = 20;
    // The writers share one key but use different names: writer 2 stores 2005 under 2.5 at its
    // sixth step. A process that wrote back a stale copy of the file would drop the others'
    // values, and the loop below would miss them among the 80.
    RunWriters(kWriters, [](int w) {
        HKEY key = 0;
        // Failures are returned, not asserted, because a gtest failure in a forked child never
        // reaches the parent; the exit code does.
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kUtilities, &key) != ERROR_SUCCESS) return false;
        for (int v = 0; v < kValues; ++v) {
            std::string name = std::to_string(w) + "." + std::to_string(v);
            if (RegSetDword(key, name, static_cast<DWORD>(w * 1000 + v)) != ERROR_SUCCESS) return false;
        }
        return RegCloseKey(key) == ERROR_SUCCESS;
    });
    HKEY key = Create(kUtilities);
    for (int w = 0; w < kWriters; ++w)
        for (int v = 0; v < kValues; ++v) {
            DWORD got = 0;
            std::string name = std::to_string(w) + "." + std::to_string(v);
            EXPECT_EQ(RegQueryDword(key, name, &got), ERROR_SUCCESS) << name;
            EXPECT_EQ(got, static_cast<DWORD>(w * 1000 + v)) << name;
        }
    RegCloseKey(key);
}

TEST_F(Registry, CrashBeforeRenameLeavesTheOldFile) {
    HKEY key = Create(kUtilities);
    ASSERT_EQ(RegSetDword(key, "pingsize", 100), ERROR_SUCCESS);
    std::string before = Hive();
    RunWriters(1, [key](int) {
        // The hook ends the child with code 0 at the last moment before the new file takes the old
        // one's place. If the hook did not run, the body would return false, the child would exit
        // 1 and RunWriters would report it.
        SetBeforeRenameHookForTest([](const std::string&) { _exit(0); });
        RegSetDword(key, "pingsize", 200);
        return false;  // not reached
    });
    EXPECT_EQ(Hive(), before);
    DWORD got = 0;
    // The handle opened before the fork still works in the parent and gives the old value.
    EXPECT_EQ(RegQueryDword(key, "pingsize", &got), ERROR_SUCCESS);
    EXPECT_EQ(got, 100u);
    RegCloseKey(key);
}

// The one configuration folder of the stores, the client library and the
// line devices, from the environment as it is.
TEST_F(Registry, TheConfigurationFolderFollowsTheEnvironment) {
    const std::string own_home = home_;
    // The user database is the last resort of the lookup, so its folder is worked out here for the
    // cases without a usable HOME.
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    const std::string from_database = std::string(user->pw_dir) + "/.config/quenlo";
    struct Case {
        const char* what;
        // Here nullopt means that the variable is unset and an empty string that it is set to
        // nothing; the cases tell the two apart.
        std::optional<std::string> quenlo_home, xdg, home;
        std::string folder;
    };
    const Case cases[] = {
        {"its own setting first", own_home, "/x", "/h", own_home},
        {"an empty own setting counts as none", "", "/x", "/h", "/x/quenlo"},
        {"an absolute XDG folder", std::nullopt, "/x", "/h", "/x/quenlo"},
        {"a relative XDG folder is passed over", std::nullopt, "rel", "/h", "/h/.config/quenlo"},
        {"the home folder", std::nullopt, std::nullopt, "/h", "/h/.config/quenlo"},
        {"an empty home is none", std::nullopt, std::nullopt, "", from_database},
        {"no home: the user database", std::nullopt, std::nullopt, std::nullopt, from_database},
    };
    const char* saved_home = getenv("HOME");
    // The value is copied because the pointer from getenv may no longer hold once setenv changes
    // the variable.
    const std::optional<std::string> home_before = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    const char* saved_xdg = getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> xdg_before = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
    auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    };
    for (const Case& c : cases) {
        set("QUENLO_HOME", c.quenlo_home);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        // EXPECT lets the loop go on after a mismatch, so the restoring of HOME and
        // XDG_CONFIG_HOME below is still reached.
        EXPECT_EQ(ConfigHome(), c.folder) << c.what;
    }
    set("HOME", home_before);
    set("XDG_CONFIG_HOME", xdg_before);

    // Made when missing, with every part, for the owner alone.
    const std::string deep = own_home + "/a/b";
    // Neither a nor a/b exists yet; both lie under the fixture's folder, so TearDown removes them.
    setenv("QUENLO_HOME", deep.c_str(), 1);
    EXPECT_EQ(EnsureConfigHome(), deep);
    EXPECT_EQ(FileMode(deep) & 0777, 0700u);
    EXPECT_EQ(FileMode(own_home + "/a") & 0777, 0700u);
    // A file where the folder should be: none.
    std::ofstream(own_home + "/file") << "x";
    setenv("QUENLO_HOME", (own_home + "/file").c_str(), 1);
    EXPECT_EQ(EnsureConfigHome(), "");
    setenv("QUENLO_HOME", own_home.c_str(), 1);
}

}  // namespace
