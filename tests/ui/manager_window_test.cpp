// The manager's main window against a running stack in a namespace of the
// test's own, with Linux on the other end of its TAP adapters and two line
// devices of the line layer. Dialogs and message boxes are answered by the
// test through the window's seams.
#include <arpa/inet.h>

#include <QApplication>
#include <QTest>
#include <QTextBrowser>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/man3.h"
#include "manager/man4.h"
#include "manager/man5.h"
#include "manager/man1.h"
#include "manager/manlines.h"
#include "manager/mansettings.h"
#include "platform/tapi/modemdialog.h"
#include "platform/tapi/devices.h"
#include "platform/tapi/line.h"
#include "platform/win32/registry.h"
#include "tests/integration/daemon.h"
#include "tests/integration/netns.h"
#include "tests/needs_root.h"
#include "winsock/device.h"
#include "winsock/extensions.h"
#include "winsock/winsock.h"

namespace {

using namespace quenlo_test;

// One message the window asked to show. The text is copied into std::string, so it outlives the
// call and a failed comparison prints it readably.
struct Shown {
    QMessageBox::Icon icon;
    std::string title, text;
};

// Each test gets its own settings folder, network namespace, daemon and line devices, so slot
// numbers start again at 1 every time. The window is not made in SetUp: a test first puts
// interfaces into the stack with AddRaw and then calls Window(), which reads them.
class ManagerWindowTest : public ::testing::Test {
protected:
    // Netns makes this adapter, and SetUp gives it Linux's own address. The second one is only
    // created, without address or link, as something more for the add dialog to offer.
    static constexpr const char* kTap = "quenlo0";
    static constexpr const char* kTap2 = "quenlo1";

    void SetUp() override {
        QUENLO_REQUIRE(MissingNetnsTools("TAP"));
        ns_ = std::make_unique<Netns>(kTap);
        ASSERT_TRUE(ns_->ok()) << ns_->why();
        // A fatal failure inside Must returns only from Must. The macro around it makes SetUp stop
        // as well, so no test runs on a half-built network.
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "tuntap", "add", "dev", kTap2, "mode", "tap"}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "addr", "add", "192.0.2.1/24", "dev", kTap}));
        ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns_->name(), "link", "set", kTap, "up"}));

        home_ = root_.path() + "/home";
        std::filesystem::create_directories(home_);
        // The environment has to be in place before the daemon starts and before WSAStartup, or
        // they could pick up the folders and namespace of the test before.
        setenv("QUENLO_ROOT", root_.path().c_str(), 1);
        setenv("QUENLO_HOME", home_.c_str(), 1);
        setenv("QUENLO_TEST_NETNS", ns_->name().c_str(), 1);
        // The device belongs to the process, not to the fixture. It is closed here and again in
        // TearDown, so that no connection to an earlier test's daemon is carried into this one.
        wsock32::CloseProcessDevice();
        daemon_ = std::make_unique<Daemon>(root_.path());
        ASSERT_TRUE(daemon_->Start()) << daemon_->ErrorText();
        wsock32::WSADATA data;
        ASSERT_EQ(wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data), 0);
        // Set only once WSAStartup has succeeded. TearDown also runs after a failed or skipped
        // SetUp and uses this to decide whether there are lines and a startup to undo.
        started_ = true;

        // The position in this list is the device id, and a dialer interface is named by that id
        // in four digits: "0000" is Test modem A and "0001" is Test modem B. The list must be set
        // before LineStart, as the count below confirms.
        tapi::SetLineDevices({{"Test modem A", "/dev/null", tapi::Provider::kHayes},
                              {"Test modem B", "/dev/null", tapi::Provider::kDirect}});
        manlines::LineStart();
        ASSERT_EQ(manlines::NumLineDevices(), 2u);
    }

    void TearDown() override {
        // The window goes first, while the stack and the line layer it calls are still up.
        window_.reset();
        // The modem dialog's hook holds a plain pointer to the window just destroyed, so it must
        // not stay installed.
        tapi::SetConfigDialog(nullptr);
        if (started_) {
            // From here the steps of SetUp are undone in reverse: lines, devices, then the
            // startup.
            manlines::LineStop();
            tapi::ClearLineDevices();
            wsock32::WSACleanup();
        }
        wsock32::CloseProcessDevice();
        // The pointer is null when SetUp stopped before making the daemon. The daemon ends before
        // the namespace it runs in is removed.
        if (daemon_) daemon_->StopCleanly();
        ns_.reset();
        unsetenv("QUENLO_TEST_NETNS");
        unsetenv("QUENLO_HOME");
    }

    // A window as the main block makes it, with the test answering.
    TManagerWindow& Window(QStringList args = {}) {
        // A second call builds the new window first and then destroys the old one, so a reference
        // from an earlier call is dead afterwards. Tests that reopen the window in the same stack
        // keep such references in an inner scope.
        window_ = std::make_unique<TManagerWindow>(args);
        TManagerWindow* w = window_.get();
        // Stands in for running a dialog modally, which would block the test. The name is recorded
        // before the answer, so a cancelled dialog counts as shown too.
        w->ExecDialog = [this](QDialog& d) {
            dialogs_.push_back(d.objectName().toStdString());
            // The items are copied while the dialog is open, because the window empties the list
            // afterwards. When no add dialog opens, offered_ keeps the items of the last one.
            if (auto* add = qobject_cast<TNewInterface*>(&d)) {
                offered_.clear();
                for (int i = 0; i < add->Interfaces->count(); ++i)
                    offered_.push_back(add->Interfaces->item(i)->text().toStdString());
            }
            // A test that sets no answer cancels every dialog.
            return answer_ ? answer_(d) : int(QDialog::Rejected);
        };
        // The buttons asked for are ignored: the caller gets reply_ whatever the choice was, and a
        // plain notice is recorded in the same way as a question.
        w->ShowMessage = [this](QMessageBox::Icon icon, const QString& title, const QString& text,
                                QMessageBox::StandardButtons) {
            shown_.push_back({icon, title.toStdString(), text.toStdString()});
            return reply_;
        };
        // Sends the line layer's modem dialog through the same seam, so it lands in dialogs_ and
        // is answered by answer_ like the window's own.
        InstallModemDialog(w, [w](QDialog& d) { return w->ExecDialog(d); });
        // Must come after the seams are set, so that whatever the window shows from here on
        // reaches the test and not a real dialog.
        w->FormCreate();
        return *w;
    }

    // Runs the window's posted messages (the start-up check among them).
    static void Settle() {
        // A fixed number of passes, so that work posted while handling one message gets its turn
        // as well. It does not wait for anything that arrives later.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    // Picks item `row` of the add dialog.
    void PickInterface(int row) {
        // The row is captured by value because the answer is used after this method has returned.
        // Rows count from 0 in the list offered, not in slots: with one item offered, row 1
        // cancels the dialog, and so does any dialog of another type.
        answer_ = [row](QDialog& d) {
            auto* add = qobject_cast<TNewInterface*>(&d);
            if (!add || row >= add->Interfaces->count()) return int(QDialog::Rejected);
            add->Interfaces->setCurrentRow(row);
            return int(QDialog::Accepted);
        };
    }

    // Adds an interface behind the window's back and returns its slot, counted from 1. Kind 1 is
    // an adapter under its device name, kind 2 a dialer under its four-digit line id.
    static int AddRaw(const std::string& name, int kind) {
        return wsock32::AddInterface(ShortString(name), kind, 32);
    }

    static std::vector<std::string> Items(const QListWidget* list) {
        std::vector<std::string> out;
        for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
        return out;
    }

    // Slots count from 1 and rows from 0, so slot 3 is row 2. The click handler is called directly
    // because changing the row in code is not a click; this also reloads the panels when the row
    // was current already, which the tests use to read values back.
    static void Select(TManagerWindow& w, int slot) {
        w.InterfaceList->setCurrentRow(slot - 1);
        w.InterfaceListClick();
    }

    // Gives an empty string on success and the output of ping on failure, so that comparing with
    // "" prints the reason. One request is sent with 2 seconds for its reply; the 20 seconds bound
    // the whole command.
    std::string Ping(const std::string& address) {
        Output o = RunCommand(ns_->In({"/bin/ping", "-n", "-c", "1", "-W", "2", address}), std::chrono::seconds(20));
        return o.code == 0 ? "" : o.text;
    }

    // Every file of the settings store, for what must never be written.
    std::string StoreText() const {
        // The files are joined as raw bytes, so a search in the result covers the whole store
        // without knowing its format or file names.
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
            if (!e.is_regular_file()) continue;
            std::ifstream f(e.path(), std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            all += s.str();
        }
        return all;
    }

    // Declared first and therefore destroyed last: the folder outlives the daemon and the window
    // that use it.
    TempRoot root_;
    std::string home_;
    std::unique_ptr<Netns> ns_;
    std::unique_ptr<Daemon> daemon_;
    bool started_ = false;
    std::unique_ptr<TManagerWindow> window_;
    // What the next dialogs do and return. It stays in force until replaced, so a test sets it
    // again before each different step.
    std::function<int(QDialog&)> answer_;
    // Yes by default, so confirmations pass unless a test says No.
    QMessageBox::StandardButton reply_ = QMessageBox::Yes;
    std::vector<std::string> dialogs_;
    std::vector<std::string> offered_;
    std::vector<Shown> shown_;
};

// Slots {adapter, free, dialer}: the free one reads "<unused>", and what
// the add dialog offers leaves out every interface already there, also the
// one beyond the free slot.
TEST_F(ManagerWindowTest, InterfaceListOverFreeSlotOffersNothingTwice) {
    // Removing slot 2 does not move slot 3 down. A scan that stopped at the first free slot would
    // miss "0000" there and offer Test modem A a second time.
    ASSERT_EQ(AddRaw(kTap, 1), 1);
    ASSERT_EQ(AddRaw("0001", 2), 2);
    ASSERT_EQ(AddRaw("0000", 2), 3);
    ASSERT_EQ(wsock32::RemoveInterface(2), 0);

    TManagerWindow& w = Window();
    EXPECT_EQ(Items(w.InterfaceList), (std::vector<std::string>{kTap, "<unused>", "Test modem A"}));
    // The first slot is shown from the start, without a click.
    EXPECT_EQ(w.StatusPanel->text().toStdString(), std::string("NDIS: ") + kTap);
    // The window is never shown in this test, so isVisible() would be false for every panel.
    // isHidden() tells what the panel itself was set to.
    EXPECT_FALSE(w.NDISPanel->isHidden());

    Select(w, 2);
    EXPECT_TRUE(w.NDISPanel->isHidden());
    EXPECT_TRUE(w.DialerPanel->isHidden());
    EXPECT_FALSE(w.NonePanel->isHidden());
    EXPECT_EQ(w.StatusPanel->text().toStdString(), "");

    Select(w, 3);
    EXPECT_FALSE(w.DialerPanel->isHidden());
    EXPECT_EQ(w.StatusPanel->text().toStdString(), "Dialer: Test modem A");
    // Filling the edits from the stack must not count as a change by the user, so there is nothing
    // to apply yet.
    EXPECT_FALSE(w.DialerApplyButton->isEnabled());

    // Row 1 is Test modem B: the adapters come first, and quenlo0 and modem A are in use.
    PickInterface(1);
    w.AddIntClick();
    EXPECT_EQ(offered_, (std::vector<std::string>{kTap2, "Test modem B"}));
    // The second item is a line: kind 2 under its device id, not its name.
    int kind = 0;
    ShortString name;
    // Looks through all slots, so the test does not depend on which one the new interface was
    // given. Slots that give no information return a negative value and are passed over.
    const int last = wsock32::NumInterfaces();
    bool found = false;
    for (int s = 1; s <= last; ++s)
        if (wsock32::GetInterfaceInfo(s, &kind, &name, 255) >= 0 && name.view() == "0001") found = kind == 2;
    EXPECT_TRUE(found);
    // The window keeps one add dialog and uses it again, so its list must not hold on to the items
    // of the last opening.
    EXPECT_EQ(w.NewInterface->Interfaces->count(), 0);

    // Nothing left of a kind: the dialog is not shown at all.
    PickInterface(0);
    // With modem B taken, quenlo1 is the only item left, and adding it uses up both kinds.
    w.AddIntClick();
    ASSERT_EQ(offered_, (std::vector<std::string>{kTap2}));
    dialogs_.clear();
    w.AddIntClick();
    EXPECT_TRUE(dialogs_.empty());
}

// Removing asks first; a removed slot in the middle reads "<unused>".
TEST_F(ManagerWindowTest, RemoveInterfaceAsksFirst) {
    ASSERT_EQ(AddRaw(kTap, 1), 1);
    ASSERT_EQ(AddRaw("0000", 2), 2);
    ASSERT_EQ(AddRaw(kTap2, 1), 3);
    TManagerWindow& w = Window();
    // Only the row is set, without the click handler: removal goes by the list's current row.
    w.InterfaceList->setCurrentRow(1);
    reply_ = QMessageBox::No;
    w.RemoveIntClick();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, "Remove interface");
    EXPECT_EQ(shown_[0].text, "Are you sure you want to remove this interface?");
    // After No the list is unchanged, with the middle slot still in use.
    EXPECT_EQ(Items(w.InterfaceList), (std::vector<std::string>{kTap, "Test modem A", kTap2}));
    w.InterfaceList->setCurrentRow(1);
    reply_ = QMessageBox::Yes;
    w.RemoveIntClick();
    EXPECT_EQ(Items(w.InterfaceList), (std::vector<std::string>{kTap, "<unused>", kTap2}));
    // The selection goes back to the first slot and does not stay on the one just freed.
    EXPECT_EQ(w.InterfaceList->currentRow(), 0);
}

// Without a tray to go to, "Hide" leaves the window shown; "Always on Top"
// follows its check mark.
TEST_F(ManagerWindowTest, HideWithoutTrayAndAlwaysOnTop) {
    TManagerWindow& w = Window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.Hide1->trigger();
    // Holds on a desktop with a tray and on one without: the window may disappear only where a
    // tray icon can bring it back.
    EXPECT_EQ(w.isVisible(), !QSystemTrayIcon::isSystemTrayAvailable());
    if (!w.isVisible()) w.show();
    w.Alwaysontop->trigger();
    EXPECT_TRUE(w.Alwaysontop->isChecked());
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    // Qt hides a window whenever its flags are changed, so the window has to show itself again
    // after switching the hint.
    EXPECT_TRUE(w.isVisible());
    w.Alwaysontop->trigger();
    EXPECT_FALSE(w.windowFlags() & Qt::WindowStaysOnTopHint);
}

// An interface kind the manager does not know shows the address panel and
// its own status, not what the slot before left there.
TEST_F(ManagerWindowTest, OtherKindShowsAddressPanel) {
    // The dialer comes first, so that its panel and its status text are on screen when the unknown
    // kind is selected and both have to be replaced.
    ASSERT_EQ(AddRaw("0000", 2), 1);
    ASSERT_EQ(AddRaw("odd", 4), 2);
    TManagerWindow& w = Window();
    EXPECT_EQ(Items(w.InterfaceList), (std::vector<std::string>{"Test modem A", "odd"}));
    EXPECT_FALSE(w.DialerPanel->isHidden());
    Select(w, 2);
    EXPECT_TRUE(w.DialerPanel->isHidden());
    EXPECT_FALSE(w.NDISPanel->isHidden());
    EXPECT_EQ(w.StatusPanel->text().toStdString(), "odd");
}

// The adapter added through the window and given an address there answers
// Linux's ping.
TEST_F(ManagerWindowTest, AddedAdapterWithAddressAnswersPing) {
    TManagerWindow& w = Window();
    EXPECT_EQ(w.InterfaceList->count(), 0);
    // With no interface at all, the window shows the same empty panel as for a free slot.
    EXPECT_FALSE(w.NonePanel->isHidden());
    PickInterface(0);
    w.AddIntClick();
    ASSERT_EQ(offered_.front(), kTap);
    ASSERT_EQ(Items(w.InterfaceList), (std::vector<std::string>{kTap}));

    Select(w, 1);
    w.Int_IPAddress->setText("192.0.2.2");
    w.int_netmask->setText("255.255.255.0");
    w.int_Gateway->setText("192.0.2.1");
    w.int_MTU->setText("1500");
    EXPECT_TRUE(w.InterfaceApplyButton->isEnabled());
    // click() does nothing on a disabled button, so this also proves that typing enabled it and
    // that it is connected. Other tests call the handler directly.
    w.InterfaceApplyButton->click();
    EXPECT_FALSE(w.InterfaceApplyButton->isEnabled());

    std::uint32_t a = 0, n = 0, g = 0;
    int mtu = 0;
    // The stack gives addresses in network byte order, which is also what inet_addr returns, so
    // they compare without conversion.
    ASSERT_EQ(wsock32::GetInterfaceSettings(1, &a, &n, &g, &mtu), 0);
    EXPECT_EQ(a, inet_addr("192.0.2.2"));
    EXPECT_EQ(g, inet_addr("192.0.2.1"));
    EXPECT_EQ(Ping("192.0.2.2"), "");
}

// The IPv6 address edit: "a/64" sends 64, "a" and "a/" send 128; shown
// again, a prefix of 128 has no "/".
TEST_F(ManagerWindowTest, Ipv6ApplyTable) {
    ASSERT_EQ(AddRaw(kTap, 1), 1);
    TManagerWindow& w = Window();
    struct Row {
        const char* typed;
        std::uint32_t prefix;
        const char* shown;
    };
    // The rows run in turn on one interface. After the first leaves 64, the second must really
    // send 128: a prefix that was merely left alone would still read 64.
    const Row rows[] = {
        {"2001:db8:1::2/64", 64, "2001:DB8:1::2/64"},
        {"2001:db8:1::2", 128, "2001:DB8:1::2"},
        {"2001:db8:1::2/", 128, "2001:DB8:1::2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed);
        Select(w, 1);
        w.Int_IPv6Address->setText(r.typed);
        w.Int_IPv6Gateway->setText("2001:db8:1::1");
        w.InterfaceApplyButtonClick();
        // Autoconf starts at 9, so finding 0 afterwards shows that the call wrote it.
        std::uint8_t a[16] = {}, gw[16] = {}, autoconf = 9;
        std::uint32_t prefix = 0;
        ASSERT_EQ(wsock32::GetInterfaceIp6(1, a, &prefix, gw, &autoconf), 0);
        EXPECT_EQ(prefix, r.prefix);
        std::uint8_t want[16];
        ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1::2", want), 1);
        EXPECT_EQ(std::memcmp(a, want, 16), 0);
        EXPECT_EQ(autoconf, 0);
        // Selecting the slot again fills the edits from the stack. That the text comes back in
        // capitals, "2001:DB8" for "2001:db8", shows it is not just what was typed.
        Select(w, 1);
        EXPECT_EQ(w.Int_IPv6Address->text().toStdString(), r.shown);
        EXPECT_EQ(w.Int_IPv6Gateway->text().toStdString(), "2001:DB8:1::1");
    }
}

// The DNS edit to the four slots and back to the edit.
TEST_F(ManagerWindowTest, DnsTextToSlotsAndBack) {
    TManagerWindow& w = Window();
    struct Row {
        const char* typed;
        const char* stored[4];
        const char* shown;
    };
    // A slot holds 16 bytes, so an IPv4 address is kept in its mapped form and shown without the
    // prefix again. In the second row the fifth address is dropped. The last row must clear what
    // the rows before left in the slots, and an empty slot is "::".
    const Row rows[] = {
        {"192.0.2.53 2001:db8::53", {"::ffff:192.0.2.53", "2001:db8::53", "::", "::"}, "192.0.2.53 2001:DB8::53"},
        {"192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 192.0.2.5",
         {"::ffff:192.0.2.1", "::ffff:192.0.2.2", "::ffff:192.0.2.3", "::ffff:192.0.2.4"},
         "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4"},
        {"  2001:db8::1  ", {"2001:db8::1", "::", "::", "::"}, "2001:DB8::1"},
        {"", {"::", "::", "::", "::"}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed);
        w.DNSList->setText(r.typed);
        w.DomainList->setText("example.test test");
        ASSERT_TRUE(w.OtherApplyButton->isEnabled());
        w.OtherApplyButtonClick();
        // The stack counts the slots from 1, the table from 0.
        for (int k = 1; k <= 4; ++k) {
            std::uint8_t got[16], want[16];
            wsock32::GetDNSv6(k, got);
            ASSERT_EQ(inet_pton(AF_INET6, r.stored[k - 1], want), 1);
            EXPECT_EQ(std::memcmp(got, want, 16), 0) << "slot " << k;
        }
        EXPECT_EQ(w.DNSList->text().toStdString(), r.shown);
        EXPECT_EQ(mansettings::DomainText(), "example.test test");
        EXPECT_EQ(w.StatusPanel->text().toStdString(), "Settings updated.");
        EXPECT_FALSE(w.OtherApplyButton->isEnabled());
    }
}

// Profiles made, switched and removed: the selector and the store's current
// profile agree throughout, and the settings follow the profile shown.
TEST_F(ManagerWindowTest, ProfilesCreatedSwitchedAndDeleted) {
    TManagerWindow& w = Window();
    ASSERT_EQ(w.ProfileSelector->count(), 1);
    // The name is read from the selector, so the test does not depend on what the first profile is
    // called.
    const QString first = w.ProfileSelector->currentText();
    w.DNSList->setText("192.0.2.53");
    w.OtherApplyButtonClick();

    // No dialer interface: the new profile is loaded all the same.
    answer_ = [](QDialog& d) {
        auto* p = qobject_cast<TNewProfile*>(&d);
        if (!p) return int(QDialog::Rejected);
        p->ProfileName->setText("Work");
        return int(QDialog::Accepted);
    };
    w.NewProfileButtonClick();
    EXPECT_EQ(w.ProfileSelector->currentText().toStdString(), "Work");
    EXPECT_EQ(mansettings::CurrentProfile(), "Work");
    EXPECT_EQ(w.ProfileSelector->count(), 2);
    // Applying now changes the profile the user sees.
    w.DNSList->setText("198.51.100.53");
    w.OtherApplyButtonClick();

    w.ProfileSelector->setCurrentIndex(w.ProfileSelector->findText(first));
    w.ProfileSelectorChange();
    EXPECT_EQ(mansettings::CurrentProfile(), first.toStdString());
    EXPECT_EQ(w.DNSList->text().toStdString(), "192.0.2.53");
    // The edit alone could show the right text while the stack still used the other profile, so
    // both are checked after each switch.
    EXPECT_EQ(wsock32::GetDNS(1), inet_addr("192.0.2.53"));

    w.ProfileSelector->setCurrentIndex(w.ProfileSelector->findText("Work"));
    w.ProfileSelectorChange();
    EXPECT_EQ(w.DNSList->text().toStdString(), "198.51.100.53");
    EXPECT_EQ(wsock32::GetDNS(1), inet_addr("198.51.100.53"));

    // An empty name makes no profile.
    answer_ = [](QDialog& d) {
        if (auto* p = qobject_cast<TNewProfile*>(&d)) p->ProfileName->clear();
        return int(QDialog::Accepted);
    };
    // The dialog is accepted here, so it is the empty name and not a cancel that stops the
    // profile.
    w.NewProfileButtonClick();
    EXPECT_EQ(w.ProfileSelector->count(), 2);

    reply_ = QMessageBox::No;
    // "Work" is current, so this asks about it. No keeps it; the Yes below removes it and falls
    // back to the first profile with its own DNS server.
    w.RemoveProfileButtonClick();
    EXPECT_EQ(w.ProfileSelector->count(), 2);
    reply_ = QMessageBox::Yes;
    w.RemoveProfileButtonClick();
    ASSERT_EQ(w.ProfileSelector->count(), 1);
    EXPECT_EQ(mansettings::ProfileNames(), std::vector<std::string>{first.toStdString()});
    EXPECT_EQ(mansettings::CurrentProfile(), first.toStdString());
    EXPECT_EQ(w.DNSList->text().toStdString(), "192.0.2.53");

    shown_.clear();
    w.RemoveProfileButtonClick();
    // The single message is the refusal itself: the last profile is turned down without asking
    // first.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "Cannot remove this profile.");
    EXPECT_EQ(shown_[0].title, "Remove Profile");
    EXPECT_EQ(w.ProfileSelector->count(), 1);
}

// A new profile carries each dialer interface's settings of the profile
// that was current, also for a dialer beyond a free slot.
TEST_F(ManagerWindowTest, NewProfileCarriesDialerSettings) {
    // Leaves the dialer in slot 3 behind a free slot 2, so copying must go over all slots and not
    // end at the gap.
    ASSERT_EQ(AddRaw(kTap, 1), 1);
    ASSERT_EQ(AddRaw("0001", 2), 2);
    ASSERT_EQ(AddRaw("0000", 2), 3);
    ASSERT_EQ(wsock32::RemoveInterface(2), 0);
    TManagerWindow& w = Window();
    Select(w, 3);
    w.Username->setText("alice");
    w.PhoneNumber->setText("5551234");
    w.SavePassword->setChecked(true);
    w.Password->setText("opensesame");
    w.MaxRedials->setText("3");
    w.DialOptions->setCurrentIndex(3);
    w.SessTimeout->setText("15");
    w.dialer_MTU->setText("576");
    ASSERT_TRUE(w.DialerApplyButton->isEnabled());
    w.DialerApplyButtonClick();
    EXPECT_FALSE(w.DialerApplyButton->isEnabled());
    std::uint32_t a = 0, n = 0, g = 0;
    int mtu = 0;
    // The MTU is kept with the interface settings and not with the dialer's, so it is read back by
    // a different call.
    ASSERT_EQ(wsock32::GetInterfaceSettings(3, &a, &n, &g, &mtu), 0);
    EXPECT_EQ(mtu, 576);

    answer_ = [](QDialog& d) {
        if (auto* p = qobject_cast<TNewProfile*>(&d)) p->ProfileName->setText("Road");
        return int(QDialog::Accepted);
    };
    w.NewProfileButtonClick();
    // "Road" is current from here, so the values read from slot 3 below belong to the new profile
    // and got there only by being carried over.
    EXPECT_EQ(mansettings::CurrentProfile(), "Road");
    ShortString user, password, phones;
    std::uint8_t save = 0, redial = 0, option = 0;
    int max_redials = 0, timeout = 0;
    wsock32::GetDialerSettings(3, &user, 255, &password, 255, &phones, 255, &save, &redial, &max_redials, &option,
                               &timeout);
    EXPECT_EQ(user.str(), "alice");
    EXPECT_EQ(password.str(), "opensesame");
    EXPECT_EQ(phones.str(), "5551234");
    EXPECT_EQ(max_redials, 3);
    EXPECT_EQ(option, 3);
    EXPECT_EQ(timeout, 15);
}

// With "Save Password" off no password reaches the store.
TEST_F(ManagerWindowTest, UnsavedPasswordIsNeverStored) {
    ASSERT_EQ(AddRaw("0000", 2), 1);
    TManagerWindow& w = Window();
    Select(w, 1);
    w.Username->setText("bob");
    w.Password->setText("hunter2-secret");
    w.SavePassword->setChecked(false);
    w.DialerApplyButtonClick();
    EXPECT_EQ(StoreText().find("hunter2-secret"), std::string::npos);
    // Reloads the panel, so the password typed above would show again if it had been kept. The
    // user name must survive.
    Select(w, 1);
    EXPECT_EQ(w.Username->text().toStdString(), "bob");
    EXPECT_EQ(w.Password->text().toStdString(), "");
    EXPECT_FALSE(w.SavePassword->isChecked());

    // What the manager sends holds no password either, whatever the store does with one.
    mansettings::DialerFields f;
    f.password = "hunter2-secret";
    f.save_password = false;
    EXPECT_TRUE(mansettings::DialerRecordFor(f).password.empty());
    // The same record with only the flag changed keeps the password, so it was the flag that
    // emptied it before.
    f.save_password = true;
    EXPECT_EQ(mansettings::DialerRecordFor(f).password.str(), "hunter2-secret");
}

// The advanced dialog: values out of range send nothing and say so.
TEST_F(ManagerWindowTest, TcpSettingsRangeChecked) {
    TManagerWindow& w = Window();
    // A known valid start, so that a refused row has values that can be seen to stay.
    ASSERT_EQ(wsock32::SetTCPSettings(1460, 8192, 30), 0);
    struct Row {
        const char *mss, *window, *rto;
        bool taken;
    };
    // Each refused row has one bad value among good ones: 0 and 65536 lie just outside the range,
    // "abc" and "-5" are no valid numbers. 65535 and 1 are taken as limits. The last row leaves
    // 536, 2048 and 120 in the stack, which the end of the test reads back.
    const Row rows[] = {
        {"0", "8192", "30", false},      {"65536", "8192", "30", false}, {"1460", "0", "30", false},
        {"1460", "65536", "30", false},  {"1460", "8192", "0", false},   {"abc", "8192", "30", false},
        {"-5", "8192", "30", false},     {"65535", "65535", "1", true},  {"536", "2048", "120", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.mss) + " " + r.window + " " + r.rto);
        // Read before the dialog, so a refused row is compared with what the row before it left,
        // whichever that was.
        std::uint32_t before[3];
        wsock32::GetTCPSettings(&before[0], &before[1], &before[2]);
        // The row is captured by reference, which holds because the dialog is answered within the
        // same pass of the loop.
        answer_ = [&r](QDialog& d) {
            auto* a = qobject_cast<TAdvancedSettings*>(&d);
            if (!a) return int(QDialog::Rejected);
            a->TCP_MSS->setText(r.mss);
            a->TCP_RWIN->setText(r.window);
            a->TCP_RTOMAX->setText(r.rto);
            a->BOOTPEnabled->setChecked(true);
            return int(QDialog::Accepted);
        };
        shown_.clear();
        w.AdvancedButtonClick();
        std::uint32_t after[3];
        wsock32::GetTCPSettings(&after[0], &after[1], &after[2]);
        if (r.taken) {
            EXPECT_TRUE(shown_.empty());
            EXPECT_EQ(after[0], std::uint32_t(std::stoul(r.mss)));
            EXPECT_EQ(after[1], std::uint32_t(std::stoul(r.window)));
            EXPECT_EQ(after[2], std::uint32_t(std::stoul(r.rto)));
            EXPECT_EQ(wsock32::get_profilesetting_i(ShortString("do-bootp")), 1);
        } else {
            // One message for the whole dialog, and all three values as before: one bad value also
            // keeps the good ones from being sent.
            ASSERT_EQ(shown_.size(), 1u);
            EXPECT_NE(shown_[0].text.find("Nothing was changed."), std::string::npos);
            EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
        }
    }
    // OK with a value out of range keeps the dialog open and says why.
    answer_ = [](QDialog& d) {
        auto* a = qobject_cast<TAdvancedSettings*>(&d);
        if (!a) return int(QDialog::Rejected);
        a->TCP_MSS->setText("70000");
        // Sets a known result before OK is pressed. Had the dialog accepted 70000, the click would
        // have turned it into Accepted; as it refuses, the window sees a cancel.
        a->setResult(QDialog::Rejected);
        a->Button1->click();
        return a->result();
    };
    shown_.clear();
    w.AdvancedButtonClick();
    // Only the dialog's own message: the window adds nothing after a cancel.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "TCP Maximum Segment Size must be a number from 1 to 65535.");
    // The dialog shows what the stack holds.
    answer_ = [](QDialog&) { return int(QDialog::Rejected); };
    w.AdvancedButtonClick();
    // 536 and not the 70000 typed at the last opening: the edits are filled anew each time.
    EXPECT_EQ(w.AdvancedSettings->TCP_MSS->text().toStdString(), "536");
    EXPECT_EQ(w.AdvancedSettings->TCP_RWIN->text().toStdString(), "2048");
    EXPECT_TRUE(w.AdvancedSettings->BOOTPEnabled->isChecked());
}

// The modem configuration: a configuration read from the line is stored
// even when the dialog is cancelled; a changed one is stored as the new
// block; one that cannot be read whole is not stored, but the dialog still
// edits and only its change is stored.
TEST_F(ManagerWindowTest, ModemConfigurationStoresWhatWasReadOrChanged) {
    ASSERT_EQ(AddRaw("0000", 2), 1);
    ASSERT_EQ(AddRaw("0001", 2), 2);
    // Device 1's own configuration is larger than the manager's block.
    ASSERT_TRUE(tapi::StoreDeviceConfig(1, std::vector<std::uint8_t>(2000, 'x')));
    TManagerWindow& w = Window();

    // Size goes in as the room in the buffer and comes back as the length stored. No value at all
    // means the slot has no block, which is different from an empty one.
    auto stored = [](int slot) -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> data(1024);
        int size = 1024;
        if (!wsock32::GetModemProperties(slot, data.data(), &size)) return std::nullopt;
        data.resize(size);
        return data;
    };
    auto cancel = [](QDialog&) { return int(QDialog::Rejected); };
    // Answers with a chosen speed. The rate is captured by value, since the answer is used after
    // this function has returned.
    auto set_speed = [](std::uint32_t baud) {
        return [baud](QDialog& d) {
            auto* m = qobject_cast<TModemConfigDialog*>(&d);
            if (!m) return int(QDialog::Rejected);
            m->Speed->setCurrentIndex(m->Speed->findData(baud));
            return int(QDialog::Accepted);
        };
    };

    Select(w, 1);
    answer_ = cancel;
    dialogs_.clear();
    w.ModemConfigButtonClick();
    EXPECT_EQ(dialogs_, std::vector<std::string>{"ModemConfigDialog"});
    ASSERT_TRUE(stored(1));
    // Nothing was stored for device 0 before, so what is read from the line is the default
    // configuration.
    EXPECT_EQ(*stored(1), tapi::FormatModemConfig(tapi::ModemConfig{}));

    answer_ = set_speed(57600);
    // A double click on a dialer opens the same dialog as the button.
    w.InterfaceListDblClick();
    ASSERT_TRUE(stored(1));
    EXPECT_EQ(tapi::ParseModemConfig(*stored(1)).baud, 57600u);
    // Edited again from what is stored.
    answer_ = set_speed(9600);
    w.ModemConfigButtonClick();
    EXPECT_EQ(tapi::ParseModemConfig(*stored(1)).baud, 9600u);

    // Slot 2 is device 1, whose 2000 bytes do not fit. Cancelling must leave nothing stored rather
    // than a block cut short.
    Select(w, 2);
    answer_ = cancel;
    dialogs_.clear();
    w.ModemConfigButtonClick();
    EXPECT_EQ(dialogs_.size(), 1u);
    EXPECT_FALSE(stored(2));
    // The dialog still opened, and accepting it stores a complete block of its own in place of the
    // one that did not fit.
    answer_ = set_speed(19200);
    w.ModemConfigButtonClick();
    ASSERT_TRUE(stored(2));
    EXPECT_EQ(tapi::ParseModemConfig(*stored(2)).baud, 19200u);
}

// "-initialize" with no interface: the two prompts around the add dialog;
// without it, or with an interface, nothing.
TEST_F(ManagerWindowTest, StartupCheck) {
    {
        Window();
        // The check is posted and not made in FormCreate, so without running the messages an empty
        // shown_ would prove nothing.
        Settle();
        EXPECT_TRUE(shown_.empty());
        EXPECT_TRUE(dialogs_.empty());
    }
    PickInterface(0);
    TManagerWindow& w = Window({"-initialize"});
    // Moves to another page before the posted check runs, so ending on the TCP/IP page shows that
    // the check switched there.
    w.PageControl1->setCurrentIndex(kTraceOptionsPage);
    Settle();
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[0].title, "Quenlo Winsock");
    EXPECT_EQ(shown_[0].text,
              "This is the first time Quenlo Winsock has been used.  You will need to configure an interface before "
              "the program can be used.");
    EXPECT_EQ(shown_[1].text,
              "You will also have to configure a DNS server and DNS search list before the program can be used.");
    // The add dialog came up once, and picking its first item gave the stack the interface that
    // keeps the next start quiet.
    EXPECT_EQ(dialogs_, std::vector<std::string>{"NewInterface"});
    EXPECT_EQ(w.PageControl1->currentIndex(), kTcpipSettingsPage);
    EXPECT_EQ(w.InterfaceList->count(), 1);

    shown_.clear();
    Window({"-initialize"});
    Settle();
    EXPECT_TRUE(shown_.empty());
}

// The active page is restored from "SelectedPage"; a value without a page
// to show leaves the designed page.
TEST_F(ManagerWindowTest, SelectedPageRoundTrip) {
    {
        TManagerWindow& w = Window();
        EXPECT_EQ(w.PageControl1->currentIndex(), kTcpipSettingsPage);
        EXPECT_FALSE(w.PageControl1->isTabVisible(kRamparoPage));
        w.PageControl1->setCurrentIndex(kUtilitiesPage);
        // Closing is what saves the page; the new window below reads it while starting.
        w.FormClose();
    }
    EXPECT_EQ(Window().PageControl1->currentIndex(), kUtilitiesPage);

    win32::HKEY key = 0;
    // Opens the key the window uses, or makes it if it is not there yet.
    ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Quenlo\\Winsock\\4.0\\Cfgpanel", &key),
              win32::ERROR_SUCCESS);
    // One page exists but its tab is hidden, the other index has no page. Both replace the saved
    // Utilities page, so the designed page can only come from the fallback.
    for (win32::DWORD bad : {win32::DWORD(kRamparoPage), win32::DWORD(9)}) {
        ASSERT_EQ(win32::RegSetDword(key, "SelectedPage", bad), win32::ERROR_SUCCESS);
        EXPECT_EQ(Window().PageControl1->currentIndex(), kTcpipSettingsPage) << bad;
    }
    // A string in place of a number: the value is ignored for its type, although "2" would read as
    // one.
    ASSERT_EQ(win32::RegSetString(key, "SelectedPage", "2"), win32::ERROR_SUCCESS);
    EXPECT_EQ(Window().PageControl1->currentIndex(), kTcpipSettingsPage);
    win32::RegCloseKey(key);
}

// The About box keeps the product line; Help opens the bundled guide.
TEST_F(ManagerWindowTest, AboutAndHelp) {
    TManagerWindow& w = Window();
    QString text;
    // The About box goes through the same seam as the dialogs, so its title and text can be read
    // before it is closed.
    answer_ = [&text](QDialog& d) {
        if (auto* box = qobject_cast<QMessageBox*>(&d)) text = box->windowTitle() + "|" + box->text();
        return int(QDialog::Accepted);
    };
    w.About1Click();
    const std::string shown = text.toStdString();
    // Only the first line is compared; whatever follows the line break is left open.
    EXPECT_EQ(shown.substr(0, shown.find('\n')),
              "Quenlo Winsock|Quenlo Virtual Winsock Driver. Version 5.0 IPV6 enhanced revision B");
    w.Help1Click();
    // The help window is a child of the main window and is not modal: Help1Click has returned and
    // it is still on screen.
    auto* help = w.findChild<QTextBrowser*>();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_NE(help->toPlainText().indexOf("TCP/IP"), -1);
}

// Pictures of every page for a person to look at (QUENLO_SHOTS names the folder).
TEST_F(ManagerWindowTest, Screenshots) {
    // Runs only on request. The pictures are not compared with anything, so apart from its setup
    // this test checks nothing.
    const char* folder = getenv("QUENLO_SHOTS");
    if (!folder) GTEST_SKIP() << "QUENLO_SHOTS names no folder";
    ASSERT_EQ(AddRaw(kTap, 1), 1);
    ASSERT_EQ(AddRaw("0000", 2), 2);
    TManagerWindow& w = Window();
    w.show();
    const std::string dir = folder;
    for (int page = 0; page < 4; ++page) {
        w.PageControl1->setCurrentIndex(page);
        // Lets the layout and the painting of the new page finish before the picture is taken.
        Settle();
        w.grab().save(QString::fromStdString(dir + "/manager-page" + std::to_string(page) + ".png"));
    }
    w.PageControl1->setCurrentIndex(kTcpipSettingsPage);
    Select(w, 2);
    Settle();
    w.grab().save(QString::fromStdString(dir + "/manager-dialer.png"));
    // The dialogs are shown directly and not through ExecDialog, so nothing blocks and no answer
    // is needed.
    for (QDialog* d : std::initializer_list<QDialog*>{w.NewProfile, w.NewInterface, w.AdvancedSettings}) {
        d->show();
        Settle();
        d->grab().save(QString::fromStdString(dir + "/manager-" + d->objectName().toStdString() + ".png"));
        d->hide();
    }
    // Lives on the stack with the window as parent. It is destroyed at the end of the test, before
    // the window, and Qt then takes it off the parent's list, so it is not deleted twice.
    TModemConfigDialog modem(&w);
    // Two different methods: Show fills the dialog from a configuration, show is Qt's and puts it
    // on screen.
    modem.Show(tapi::ModemConfig{});
    modem.show();
    Settle();
    modem.grab().save(QString::fromStdString(dir + "/manager-modem.png"));
}

}  // namespace
