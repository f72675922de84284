// The utilities page headless: histories, the settings' round trip through
// the registry, the buttons' states around a job, and status texts that a
// job thread reports reaching the status bar on the window thread.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "manager/utilpage.h"
#include "manager/utilsettings.h"
#include "platform/win32/registry.h"
#include "winsock/extensions.h"
#include "winsock/winsock.h"

namespace {

using manager::TUtilitiesPage;

const std::string kUtilities = utilsettings::kUtilitiesKey;

// A configuration folder and an object root of the test's own; no daemon
// runs, so a job ends as soon as it tries to start Winsock.
class UtilPage : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quenlo-utilpage-XXXXXX";
        home_ = mkdtemp(tmpl);
        setenv("QUENLO_HOME", home_.c_str(), 1);
        setenv("QUENLO_ROOT", home_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    static std::vector<std::string> Items(const QComboBox* box) {
        std::vector<std::string> list;
        for (int i = 0; i < box->count(); ++i) list.push_back(box->itemText(i).toStdString());
        return list;
    }
    // The values of a key as name=text, in the order "0", "1", ... up to 40.
    static std::vector<std::string> Values(const std::string& key_path) {
        std::vector<std::string> values;
        win32::HKEY key = 0;
        if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, key_path, &key) != win32::ERROR_SUCCESS) return values;
        for (int i = 0; i < 40; ++i) {
            std::string text;
            if (win32::RegQueryString(key, std::to_string(i), &text) == win32::ERROR_SUCCESS)
                values.push_back(std::to_string(i) + "=" + text);
        }
        win32::RegCloseKey(key);
        return values;
    }
    static win32::DWORD Dword(const char* name) {
        win32::HKEY key = 0;
        win32::DWORD v = 0xDEAD;
        if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, kUtilities, &key) == win32::ERROR_SUCCESS) {
            win32::RegQueryDword(key, name, &v);
            win32::RegCloseKey(key);
        }
        return v;
    }

    std::string home_;
};

TEST_F(UtilPage, DesignState) {
    TUtilitiesPage page;
    EXPECT_EQ(page.HostName->currentText(), "localhost");
    EXPECT_EQ(page.PingButton->text(), "&Ping");
    EXPECT_TRUE(page.PingButton->isDefault());
    EXPECT_EQ(page.TraceButton->text(), "&Trace route");
    EXPECT_EQ(page.DigButton->text(), "&Dig");
    EXPECT_EQ(page.PingTime->text(), "1000");
    EXPECT_EQ(page.PingSize->text(), "100");
    EXPECT_EQ(page.TraceTime->text(), "3");
    EXPECT_EQ(page.TraceHops->text(), "30");
    EXPECT_EQ(page.UpDown1->minimum(), 1);
    EXPECT_EQ(page.UpDown1->maximum(), 60);
    EXPECT_EQ(page.UpDown2->maximum(), 250);
    EXPECT_EQ(page.ResourceType->count(), 21);
    EXPECT_EQ(page.ResourceType->currentText(), "A");
    EXPECT_EQ(page.UtilViewer->MaxLines(), 1000);
    EXPECT_EQ(page.UtilViewer->WrapWidth(), 1024);
    for (QObject* o : std::initializer_list<QObject*>{page.HostName, page.PingButton, page.TraceButton, page.DigButton,
                                                       page.PingTime, page.PingSize, page.TraceTime, page.UpDown1,
                                                       page.TraceHops, page.UpDown2, page.ResourceType, page.dnshost,
                                                       page.UtilClearbutton, page.utilstatus, page.UtilViewer})
        EXPECT_FALSE(o->objectName().isEmpty());
    EXPECT_EQ(page.dnshost->objectName(), "dnshost");
    EXPECT_EQ(page.utilstatus->objectName(), "utilstatus");
}

TEST(UtilHistory, MostRecentFirstWithoutDuplicates) {
    std::vector<std::string> list;
    for (int i = 1; i <= 20; ++i) utilsettings::RememberText(list, "host" + std::to_string(i));
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front(), "host20");
    EXPECT_EQ(list.back(), "host1");
    // A known text moves to the top; nothing is pushed out.
    utilsettings::RememberText(list, "host5");
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0], "host5");
    EXPECT_EQ(list[1], "host20");
    EXPECT_EQ(std::count(list.begin(), list.end(), "host5"), 1);
    // The 21st new text pushes out the oldest.
    utilsettings::RememberText(list, "host21");
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0], "host21");
    EXPECT_EQ(std::find(list.begin(), list.end(), "host1"), list.end());
    // Texts compare exactly.
    utilsettings::RememberText(list, "HOST21");
    EXPECT_EQ(list[0], "HOST21");
    EXPECT_EQ(list[1], "host21");
}

TEST_F(UtilPage, RememberHostNameKeepsTheComboBoxHistory) {
    TUtilitiesPage page;
    for (int i = 1; i <= 21; ++i) {
        page.HostName->setEditText(QString("h%1.example").arg(i));
        page.RememberHostName();
    }
    ASSERT_EQ(page.HostName->count(), 20);
    EXPECT_EQ(page.HostName->itemText(0), "h21.example");
    EXPECT_EQ(page.HostName->itemText(19), "h2.example");
    page.HostName->setEditText("h10.example");
    page.RememberHostName();
    EXPECT_EQ(page.HostName->count(), 20);
    EXPECT_EQ(page.HostName->itemText(0), "h10.example");
    EXPECT_EQ(page.HostName->currentText(), "h10.example");
}

TEST_F(UtilPage, SettingsRoundTripThroughTheRegistry) {
    {
        // A stale entry past the end of the list must not survive a save.
        win32::HKEY key = 0;
        ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, kUtilities + "\\Hostnames", &key), 0);
        win32::RegSetString(key, "7", "stale.example");
        win32::RegCloseKey(key);
    }
    {
        TUtilitiesPage page;
        for (const char* h : {"a.example", "b.example", "c.example"}) {
            page.HostName->setEditText(h);
            page.RememberHostName();
        }
        page.dnshost->setEditText("198.51.100.53");
        page.RememberDnsHost();
        page.PingTime->setText("0");  // below 1 ms: kept as typed
        page.PingSize->setText("9000");
        page.TraceTime->setText("7");
        page.TraceHops->setText("12");
        page.ResourceType->setCurrentIndex(page.ResourceType->findText("AXFR"));
        page.SaveUtilitySettings();
    }
    EXPECT_EQ(Values(kUtilities + "\\Hostnames"),
              (std::vector<std::string>{"0=c.example", "1=b.example", "2=a.example"}));
    EXPECT_EQ(Values(kUtilities + "\\DNSHosts"), (std::vector<std::string>{"0=198.51.100.53"}));
    EXPECT_EQ(Dword("pingtime"), 0u);
    EXPECT_EQ(Dword("pingsize"), 9000u);
    EXPECT_EQ(Dword("tracetime"), 7u);
    EXPECT_EQ(Dword("tracehops"), 12u);

    TUtilitiesPage page;
    page.LoadUtilitySettings();
    EXPECT_EQ(Items(page.HostName), (std::vector<std::string>{"c.example", "b.example", "a.example"}));
    EXPECT_EQ(page.HostName->currentText(), "c.example");
    EXPECT_EQ(Items(page.dnshost), (std::vector<std::string>{"198.51.100.53"}));
    EXPECT_EQ(page.PingTime->text(), "0");
    EXPECT_EQ(page.PingSize->text(), "9000");
    EXPECT_EQ(page.TraceTime->text(), "7");
    EXPECT_EQ(page.TraceHops->text(), "12");
    EXPECT_EQ(page.ResourceType->currentText(), "AXFR");
}

TEST_F(UtilPage, NumbersThatAreNotNumbersAreSavedAsZero) {
    TUtilitiesPage page;
    page.PingTime->setText("fast");
    page.PingSize->setText("");
    page.SaveUtilitySettings();
    EXPECT_EQ(Dword("pingtime"), 0u);
    EXPECT_EQ(Dword("pingsize"), 0u);
    EXPECT_EQ(Dword("tracehops"), 30u);
}

TEST_F(UtilPage, LoadStopsAtTheFirstMissingValue) {
    {
        // A first run: nothing stored; everything keeps its design value.
        TUtilitiesPage page;
        page.LoadUtilitySettings();
        EXPECT_EQ(page.PingTime->text(), "1000");
        EXPECT_EQ(page.HostName->count(), 0);
        EXPECT_EQ(page.HostName->currentText(), "localhost");
    }
    win32::HKEY key = 0;
    ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, kUtilities, &key), 0);
    win32::RegSetDword(key, "pingtime", 250);
    win32::RegSetDword(key, "tracetime", 9);  // after the missing pingsize: not read
    win32::RegSetString(key, "digresourcetype", "MX");
    win32::RegCloseKey(key);
    TUtilitiesPage page;
    page.LoadUtilitySettings();
    EXPECT_EQ(page.PingTime->text(), "250");
    EXPECT_EQ(page.PingSize->text(), "100");
    EXPECT_EQ(page.TraceTime->text(), "3");
    EXPECT_EQ(page.ResourceType->currentText(), "A");
}

// Each job here ends at once (no stack to start Winsock with): the button
// shows "&Stop" while it runs, the others are disabled, and its done message
// brings the page back to idle with the tool's caption.
TEST_F(UtilPage, ButtonsAroundAJob) {
    TUtilitiesPage page;
    const struct {
        QPushButton* button;
        bool* busy;
        const char* caption;
    } cases[] = {{page.PingButton, &page.PingBusy, "&Ping"},
                 {page.TraceButton, &page.TraceBusy, "&Trace"},
                 {page.DigButton, &page.DigBusy, "&Dig"}};
    for (const auto& c : cases) {
        page.HostName->setEditText("192.0.2.9");
        c.button->click();
        EXPECT_TRUE(*c.busy || c.button->text() == c.caption);
        if (*c.busy) {
            EXPECT_EQ(c.button->text(), "&Stop");
            for (QPushButton* b : {page.PingButton, page.TraceButton, page.DigButton})
                EXPECT_EQ(b->isEnabled(), b == c.button);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!*c.busy, 5000);
        EXPECT_EQ(c.button->text(), c.caption);
        for (QPushButton* b : {page.PingButton, page.TraceButton, page.DigButton}) EXPECT_TRUE(b->isEnabled());
    }
    EXPECT_EQ(Items(page.HostName), (std::vector<std::string>{"192.0.2.9"}));
}

// The main form hands its messages on: the page takes the done messages
// posted to the window it put into its records, nothing else.
TEST_F(UtilPage, TakesItsOwnDoneMessages) {
    TUtilitiesPage page(nullptr, 42);
    page.TraceButton->click();
    EXPECT_EQ(page.TraceRec.Window, 42u);
    QTRY_VERIFY_WITH_TIMEOUT(page.TraceRec.State.load() == tcputils::kJobFinished, 5000);
    EXPECT_FALSE(page.Message({43, tcputils::WM_TRACEDONE, 0, 0}));
    EXPECT_FALSE(page.Message({42, 0x7E8, 0, 0}));
    EXPECT_TRUE(page.Message({42, tcputils::WM_TRACEDONE, 0, 0}));
    EXPECT_FALSE(page.TraceBusy);
    EXPECT_EQ(page.TraceButton->text(), "&Trace");
}

// The DNS query button with nothing in the server box or its history asks
// the stack's first IPv4 DNS server and remembers it.
TEST_F(UtilPage, DigWithoutServerTakesTheFirstDnsServer) {
    wsock32::SetDNS(1, wsock32::inet_addr("198.51.100.53"));
    TUtilitiesPage page;
    page.dnshost->setEditText("");
    page.DigButton->click();
    EXPECT_EQ(page.dnshost->currentText(), "198.51.100.53");
    EXPECT_EQ(Items(page.dnshost), (std::vector<std::string>{"198.51.100.53"}));
    EXPECT_EQ(page.DigRec.DnsServer.str(), "198.51.100.53");
    QTRY_VERIFY_WITH_TIMEOUT(!page.DigBusy, 5000);
}

// A stop typed before the button is a stop of the running job: a second click
// stops it and the caption comes back at once.
TEST_F(UtilPage, SecondClickStops) {
    TUtilitiesPage page;
    page.PingButton->click();
    page.PingButton->click();
    EXPECT_FALSE(page.PingBusy);
    EXPECT_EQ(page.PingButton->text(), "&Ping");
    EXPECT_EQ(page.PingRec.State.load(), tcputils::kJobFinished);
    // Its done message, arriving later, finds the page idle.
    QTest::qWait(50);
    EXPECT_EQ(page.PingButton->text(), "&Ping");
    EXPECT_TRUE(page.TraceButton->isEnabled());
}

// A job's status text arrives from the job's thread and is shown by the
// window thread.
TEST_F(UtilPage, StatusFromAJobThread) {
    TUtilitiesPage page;
    page.PingButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!page.PingBusy, 5000);
    std::thread job([&] { page.PingRec.StatusProc("Trying 192.0.2.1..."); });
    job.join();
    EXPECT_NE(page.utilstatus->currentMessage(), "Trying 192.0.2.1...");
    QTRY_COMPARE(page.utilstatus->currentMessage(), QString("Trying 192.0.2.1..."));
}

// Lines a job thread writes go to the view's lines; the window thread
// shows them.
TEST_F(UtilPage, OutputFromAJobThreadAndClear) {
    TUtilitiesPage page;
    auto holds = [&page](const std::string& text) {
        std::int32_t count = 0;
        for (const std::string& row : page.UtilViewer->Lines().Rows(0, 1000, &count))
            if (row == text) return true;
        return false;
    };
    std::thread job([] { tcputils::UtilOutput.WriteLn("a line"); });
    job.join();
    QTRY_VERIFY(holds("a line"));
    page.UtilClearbutton->click();
    QTRY_VERIFY(!holds("a line"));
}

}  // namespace
