// The client library's settings store and profiles, on a configuration
// folder of the test's own; no daemon is needed.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "winsock/extensions.h"
#include "winsock/store.h"

namespace {

using namespace wsock32;

// Exercises the settings calls and looks at the files they leave behind, for DNS slots, domains,
// keyed settings, modem and dialer data and profiles. SetUp points QUENLO_HOME at a new folder and
// TearDown removes it, so each fixture test starts from the default profile alone. The format test
// works on strings and needs no fixture. The last test forks two writers and then reads all their
// values back in the parent.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quenlo-settings-XXXXXX";
        home_ = mkdtemp(tmpl);
        setenv("QUENLO_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        unsetenv("QUENLO_HOME");
    }
    // A file that cannot be opened reads as empty text.
    std::string FileText(const std::string& rel) const {
        std::ifstream f(home_ + "/" + rel);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A missing file gives 0, which cannot be mistaken for the 0600 the tests expect.
    mode_t Mode(const std::string& rel) const {
        struct stat st {};
        return stat((home_ + "/" + rel).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Index 0 is the current profile; from 1 on the index walks the list, and past its end the
    // name is empty.
    static std::string Name(int index, int kind = 0) {
        ShortString n;
        get_profilename(&n, index, kind);
        return n.str();
    }
    std::string home_;
};

TEST(SettingsFormat, EscapedValuesSurviveAndBadLinesAreSkipped) {
    const std::string awkward = std::string(" lead\\ \n\r\x01\xff=[x]#tail ", 18);
    Sections s;
    // The value starts with a blank and holds line breaks, a control byte and signs of the format
    // itself, all of which must come back unchanged.
    s["one"]["key"] = awkward;
    s["one"]["empty"] = "";
    s["interface 2"]["a"] = "1";
    const std::string text = FormatSections(s);
    EXPECT_EQ(ParseSections(text), s) << text;
    // Hand-edited files: comments, blanks, junk and pairs outside a section.
    Sections hand = ParseSections("stray=1\n# note\n\n[ sec ]\n k = v \nnot a pair\n[bad=name]\nx=2\n");
    // Only sec is left, with the blanks around its name, key and value trimmed. The pair x=2
    // follows a header that is refused, and it must not fall into the section before it.
    ASSERT_EQ(hand.size(), 1u);
    EXPECT_EQ(hand["sec"]["k"], "v");
    // An equals sign in a key would move the point where the line is split into key and value.
    EXPECT_FALSE(ValidKey("a=b"));
    EXPECT_FALSE(ValidKey(""));
}

TEST_F(SettingsStore, RoundTripsOfEverySetting) {
    // DNS slots: IPv4 through the IPv4-mapped form, IPv6 as it is, bounds.
    const std::uint32_t v4 = htonl(0xC0000201);  // 192.0.2.1
    EXPECT_EQ(SetDNS(1, v4), 0);
    std::uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35};
    EXPECT_EQ(SetDNSv6(2, six), 0);
    EXPECT_EQ(GetDNS(1), v4);
    EXPECT_EQ(GetDNS(2), 0u) << "an IPv6 slot has no IPv4 address";
    EXPECT_EQ(GetDNS(3), 0u);
    std::uint8_t back[16];
    ASSERT_EQ(GetDNSv6(2, back), 0);
    EXPECT_EQ(std::memcmp(back, six, 16), 0);
    ASSERT_EQ(GetDNSv6(1, back), 0);
    EXPECT_EQ(back[10], 0xFF);
    // Slots run from 1 to 4, so 0 and 5 are refused.
    EXPECT_EQ(SetDNS(0, v4), -1);
    EXPECT_EQ(SetDNS(5, v4), -1);
    // A zero address empties the slot.
    EXPECT_EQ(SetDNS(1, 0), 0);
    EXPECT_EQ(GetDNS(1), 0u);
    EXPECT_NE(FileText("profiles/Default.ini").find("dns2=2001:db8::35"), std::string::npos);

    ShortString text;
    EXPECT_EQ(SetDomain("example.net lab.example"), 0);
    GetDomain(&text, 255);
    EXPECT_EQ(text.str(), "example.net lab.example");
    // The second argument limits the length: the first 7 characters of the stored text are
    // "example".
    GetDomain(&text, 7);
    EXPECT_EQ(text.str(), "example");

    // Keyed settings of the three scopes; integers from text that is no number give 0.
    EXPECT_EQ(set_globalsetting_i("logging", 1), 0);
    EXPECT_EQ(set_globalsetting_s("dialerlogfilename", "/var/log/dial er.log"), 0);
    EXPECT_EQ(set_profilesetting_i("do-bootp", 1), 0);
    // 70000 does not fit in 16 bits, so a narrower store would show.
    EXPECT_EQ(set_interfacesetting_i(3, "unload-timeout", 70000), 0);
    // Mind the order of arguments: the text form takes value, interface, key, while the integer
    // form above takes interface, key, value.
    EXPECT_EQ(set_interfacesetting_s("scripts/login.cmd", 3, "login-script"), 0);
    // Leading digits do not count: 12x is read back as 0 below, not as 12.
    EXPECT_EQ(set_profilesetting_s("odd", "12x"), 0);
    EXPECT_EQ(get_globalsetting_i("logging"), 1);
    get_globalsetting_s(&text, "dialerlogfilename");
    EXPECT_EQ(text.str(), "/var/log/dial er.log");
    EXPECT_EQ(get_profilesetting_i("do-bootp"), 1);
    EXPECT_EQ(get_interfacesetting_i(3, "unload-timeout"), 70000);
    // Interface 2 was never given a timeout, so it gives 0 and not the value of interface 3.
    EXPECT_EQ(get_interfacesetting_i(2, "unload-timeout"), 0);
    get_interfacesetting_s(&text, 3, "login-script");
    EXPECT_EQ(text.str(), "scripts/login.cmd");
    EXPECT_EQ(get_profilesetting_i("odd"), 0);
    EXPECT_EQ(set_profilesetting_i("bad=key", 1), -1);

    // Modem properties: a binary blob; too small a buffer gets nothing.
    std::uint8_t blob[300];
    // The product wraps at 256, and as 7 is odd the first 256 bytes take every value once, zeros
    // and line breaks included.
    for (int i = 0; i < 300; ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t got[1024];
    // On the way in size is the room in the buffer, on the way out the number of bytes stored.
    int size = 1024;
    EXPECT_FALSE(GetModemProperties(3, got, &size));
    EXPECT_EQ(SetModemProperties(3, blob, 300), 0);
    size = 1024;
    ASSERT_TRUE(GetModemProperties(3, got, &size));
    EXPECT_EQ(size, 300);
    EXPECT_EQ(std::memcmp(got, blob, 300), 0);
    size = 299;
    EXPECT_FALSE(GetModemProperties(3, got, &size));

    EXPECT_EQ(savewinsocksettings(), 0);
    EXPECT_EQ(Mode("winsock.ini"), 0600u);
    EXPECT_EQ(Mode("profiles/Default.ini"), 0600u);
}

TEST_F(SettingsStore, DialerPasswordStoredOnlyWithSavePassword) {
    ShortString user, password, phones;
    // These starting values match none of the expected results, so an output left unset is
    // noticed.
    std::uint8_t save = 9, redial = 9, option = 9;
    int max = -1, timeout = -1;
    ASSERT_EQ(SetDialerSettings(2, "alice", "s3cret!", "555-1%3;555-2", 1, 1, 4, 3, 15), 0);
    ASSERT_EQ(GetDialerSettings(2, &user, 255, &password, 255, &phones, 255, &save, &redial, &max, &option, &timeout), 0);
    EXPECT_EQ(user.str(), "alice");
    EXPECT_EQ(password.str(), "s3cret!");
    EXPECT_EQ(phones.str(), "555-1%3;555-2");
    EXPECT_EQ(save, 1);
    EXPECT_EQ(redial, 1);
    EXPECT_EQ(max, 4);
    EXPECT_EQ(option, 3);
    EXPECT_EQ(timeout, 15);
    EXPECT_EQ(Mode("profiles/Default.ini"), 0600u) << "the file holds a password";

    // Switching save-password off erases the stored password, from the file too.
    ASSERT_EQ(SetDialerSettings(2, "alice", "s3cret!", "555-1", 0, 0, 4, 3, 15), 0);
    // The variable still holds the password from the first read, so the call has to overwrite it
    // with an empty text.
    GetDialerSettings(2, &user, 255, &password, 255, &phones, 255, &save, &redial, &max, &option, &timeout);
    EXPECT_EQ(password.str(), "");
    EXPECT_EQ(save, 0);
    // The search leaves out the exclamation mark, so it would find the password even if that sign
    // were escaped in the file.
    EXPECT_EQ(FileText("profiles/Default.ini").find("s3cret"), std::string::npos);
    // A password given with save-password off is never written.
    ASSERT_EQ(SetDialerSettings(2, "alice", "other", "555-1", 0, 0, 4, 3, 15), 0);
    EXPECT_EQ(FileText("profiles/Default.ini").find("other"), std::string::npos);
}

TEST_F(SettingsStore, ProfilesSaveLoadSwitchAndDelete) {
    EXPECT_EQ(Name(0), "Default");
    EXPECT_EQ(Name(1), "Default");
    EXPECT_EQ(Name(2), "");
    SetDomain("home.example");
    SetDNS(1, htonl(0xC0000201));

    // A new profile copies the current settings; the current profile stays.
    ASSERT_EQ(save_profile("Office/2 ..x"), 0);
    EXPECT_EQ(Name(0), "Default");
    EXPECT_EQ(Name(1), "Default");
    EXPECT_EQ(Name(2), "Office/2 ..x");
    // The slash becomes %2F, so a profile name cannot reach into another folder; blanks and inner
    // dots stay as they are.
    EXPECT_TRUE(std::filesystem::exists(home_ + "/profiles/Office%2F2 ..x.ini"));
    EXPECT_EQ(Mode("profiles/Office%2F2 ..x.ini"), 0600u);

    // Switching: settings of each profile are its own.
    ASSERT_EQ(load_profile("Office/2 ..x"), 0);
    EXPECT_EQ(Name(0), "Office/2 ..x");
    ShortString text;
    GetDomain(&text, 255);
    EXPECT_EQ(text.str(), "home.example");
    SetDomain("office.example");
    // Only this profile gets dialer settings, which is what the kind 2 listing below depends on.
    SetDialerSettings(1, "bob", "", "1", 0, 0, 0, 0, 0);
    ASSERT_EQ(load_profile("Default"), 0);
    GetDomain(&text, 255);
    EXPECT_EQ(text.str(), "home.example");
    EXPECT_EQ(GetDNS(1), htonl(0xC0000201));
    // Kind 2 lists only profiles with dialer settings.
    EXPECT_EQ(Name(1, 2), "Office/2 ..x");
    EXPECT_EQ(Name(2, 2), "");

    EXPECT_EQ(load_profile("Nowhere"), -1);
    // A failed load leaves the current profile in place.
    EXPECT_EQ(Name(0), "Default");
    EXPECT_EQ(save_profile(""), -1);
    EXPECT_EQ(save_profile(".hidden"), 0);  // a leading dot is escaped, not a hidden file
    EXPECT_TRUE(std::filesystem::exists(home_ + "/profiles/%2Ehidden.ini"));
    ASSERT_EQ(delete_profile("Office/2 ..x"), 0);
    EXPECT_EQ(delete_profile("Office/2 ..x"), -1);
    // The list is in byte order, where a dot comes before a capital D.
    EXPECT_EQ(Name(1), ".hidden");
    EXPECT_EQ(Name(2), "Default");
    EXPECT_EQ(Name(3), "");
}

// Two processes changing different settings of the same file at once lose
// none of them: every change is a read, change and write under the lock file.
TEST_F(SettingsStore, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kEach = 150;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                const std::string key = "p" + std::to_string(c) + "-" + std::to_string(i);
                // The call stands before "&& ok", so later settings are still written after one
                // has failed.
                ok = set_profilesetting_i(ShortString(key), i) == 0 && ok;
                // Child 1 also saves a whole profile at every tenth step, 15 times in all, while
                // the other child goes on writing.
                if (c == 1 && i % 10 == 0) ok = save_profile("Copy") == 0 && ok;
            }
            // _exit keeps the child from running on into the parent's checks and from gtest's own
            // cleanup.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t r = 0;
        while ((r = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) usleep(10000);
        // Here r is 0 only when the time ran out. The child is killed and reaped, and as r stays 0
        // the assertion below still fails.
        if (r == 0) kill(child, SIGKILL), waitpid(child, &status, 0);
        ASSERT_EQ(r, child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(get_profilesetting_i(ShortString("p" + std::to_string(c) + "-" + std::to_string(i))), i)
                << c << " " << i;
    for (const auto& e : std::filesystem::directory_iterator(home_ + "/profiles"))
        EXPECT_EQ(e.path().extension(), ".ini") << "a temporary file was left: " << e.path();
}

}  // namespace
