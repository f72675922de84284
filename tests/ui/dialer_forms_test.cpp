// The dialer's secondary forms, headless: the enable rules of the
// properties pages, the MTU the dialog refuses, the scripter log's close
// box and its keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>

#include <string>
#include <vector>

#include "dialer/app/dialer2.h"
#include "dialer/app/dialer3.h"
#include "dialer/app/dialer4.h"
#include "dialer/app/man3.h"
#include "dialer/app/msgbox.h"

namespace {

// Records every message box and answers it.
class Boxes {
public:
    explicit Boxes(msgbox::Answer answer = msgbox::kAnswerOk) {
        // The hook holds `this`, so the object must not move while it is installed; the destructor
        // takes it out before seen goes.
        msgbox::SetHook([this, answer](const msgbox::Box& b) {
            seen.push_back(b);
            return answer;
        });
    }
    ~Boxes() { msgbox::SetHook({}); }
    std::vector<msgbox::Box> seen;
};

TEST(DialerSettingsPages, LoginScriptNameOnlyForScriptedLogin) {
    TDialerSettings d;
    d.show();
    // The last row returns to option 0 after option 2, so switching the field off again is tested
    // and not just its first state.
    const struct {
        int login_option;
        bool enabled;
    } rows[] = {{0, false}, {1, false}, {2, true}, {0, false}};
    for (const auto& r : rows) {
        d.LoginOption->setCurrentIndex(r.login_option);
        EXPECT_EQ(d.Loginfilename->isEnabled(), r.enabled) << "login option " << r.login_option;
    }
    // Shown again with a scripted login chosen from outside: FormShow applies the rule.
    d.hide();
    // Blocked signals keep the change of index from running the enable rule, and the lines after
    // it leave the field in the wrong state on purpose. Only show() can then put it right.
    const QSignalBlocker quiet(d.LoginOption);
    d.LoginOption->setCurrentIndex(2);
    d.Loginfilename->setEnabled(false);
    d.show();
    EXPECT_TRUE(d.Loginfilename->isEnabled());
}

TEST(DialerSettingsPages, CslipOnlyForSlip) {
    TDialerSettings d;
    // Index 1 is SLIP and index 0 is PPP; going 1, 0, 1 checks that the box is switched off and on
    // again.
    d.SLIP_PPP->setCurrentIndex(1);
    EXPECT_TRUE(d.CSLIP->isEnabled());
    d.SLIP_PPP->setCurrentIndex(0);
    EXPECT_FALSE(d.CSLIP->isEnabled());
    d.SLIP_PPP->setCurrentIndex(1);
    EXPECT_TRUE(d.CSLIP->isEnabled());
}

TEST(DialerSettingsPages, CaptionsAndItems) {
    TDialerSettings d;
    EXPECT_EQ(d.windowTitle(), "Dialer Settings");
    ASSERT_EQ(d.PageControl1->count(), 4);
    EXPECT_EQ(d.PageControl1->tabText(0), "Login");
    EXPECT_EQ(d.PageControl1->tabText(1), "Dialing");
    EXPECT_EQ(d.PageControl1->tabText(2), "SLIP/PPP");
    // The trailing blank is part of the caption, and the comparison is exact.
    EXPECT_EQ(d.PageControl1->tabText(3), "TCP/IP ");
    EXPECT_EQ(d.PageControl1->currentIndex(), 0);
    EXPECT_TRUE(d.SavePassword->isChecked());
    EXPECT_EQ(d.Password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.DialOptions->count(), 4);
    EXPECT_EQ(d.DialOptions->itemText(3), "Login on network activity");
    EXPECT_EQ(d.LoginOption->itemText(2), "Scripted login");
    // Finds the field by its object name, which has to match the member's name.
    EXPECT_EQ(d.findChild<QWidget*>("MTUSetting"), d.MTUSetting);
    EXPECT_EQ(d.OpenDialog1.Filter, "Quenlo Script files|*.cmd");
}

TEST(DialerSettingsMtu, RefusesZeroAndBelowSixtyEight) {
    // The accepted range is 68 to 65535 with both ends included, so 67 and 65536 are its nearest
    // refused neighbours.
    const struct {
        const char* typed;
        bool accepted;
    } rows[] = {{"0", false},   {"67", false},   {"", false},    {"-1500", false}, {"abc", false},
                {"65536", false}, {"68", true},  {"1500", true}, {"65535", true}};
    for (const auto& r : rows) {
        Boxes boxes;
        TDialerSettings d;
        d.show();
        // Starts on the Login page, so that the jump to the page with the MTU after a refusal can
        // be seen.
        d.PageControl1->setCurrentIndex(0);
        // setText isn't held back by a line edit's validator, so "abc" and "-1500" get as far as
        // the OK button, which has to refuse them itself.
        d.MTUSetting->setText(r.typed);
        QTest::mouseClick(d.OkButton, Qt::LeftButton);
        EXPECT_EQ(d.result() == QDialog::Accepted, r.accepted) << "MTU \"" << r.typed << "\"";
        EXPECT_EQ(d.isVisible(), !r.accepted) << "MTU \"" << r.typed << "\"";
        if (!r.accepted) {
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].caption, "Dialer Settings");
            EXPECT_EQ(d.PageControl1->currentWidget(), d.SLIPPPPOptions);
            // A refused text yields 0 and not its number: "65536" and "67" both give 0.
            EXPECT_EQ(d.TypedMtu(), 0);
        } else {
            EXPECT_TRUE(boxes.seen.empty());
            // std::stoi throws on "" and "abc"; only rows with plain digits get here.
            EXPECT_EQ(d.TypedMtu(), std::stoi(r.typed));
        }
    }
    // Cancel is never refused.
    TDialerSettings d;
    d.show();
    d.MTUSetting->setText("0");
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST(DialerSettingsMtu, TypingCannotEnterLetters) {
    TDialerSettings d;
    d.show();
    d.MTUSetting->setFocus();
    // Typed keys are filtered one by one: x, y and z are dropped, and the digits left over form
    // 1500.
    QTest::keyClicks(d.MTUSetting, "1x5y0z0");
    EXPECT_EQ(d.MTUSetting->text(), "1500");
}

TEST(LoginScriptChooser, ShowsTheChosenFileRelativeToTheCurrentFolder) {
    TDialerSettings d;
    d.LoginOption->setCurrentIndex(2);
    const std::string cwd = QDir::currentPath().toStdString();
    TFileChooser::SetHook([&](TFileChooser& c) {
        EXPECT_EQ(c.kind(), TFileChooser::Kind::kOpen);
        EXPECT_TRUE(c.FileMustExist);
        // Only the name is handed over; no file is made. Returning true stands for a user who
        // confirmed the choice.
        c.FileName = cwd + "/scripts/login.cmd";
        return true;
    });
    d.LoginfilenameClick();
    // The hook refers to the local cwd, so it must be gone before the test returns.
    TFileChooser::SetHook({});
    EXPECT_EQ(d.Loginfilename->text(), "scripts/login.cmd");
    EXPECT_EQ(d.OpenDialog1.FileName, cwd + "/scripts/login.cmd");
}

TEST(ScriptWindow, CloseBoxHidesAndTextIsStillCollected) {
    TScriptWindow w;
    int hidden = 0;
    w.OnHidden = [&] { ++hidden; };
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.windowTitle(), "Quenlo Winsock Scripter Log");
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(hidden, 1);
    w.Log.WriteLn("written while hidden");
    // With no lines the last row number below would be -1, so the case stops here.
    ASSERT_GE(w.Display->Lines().Count(), 1);
    std::int32_t count = 0;
    const auto rows = w.Display->Lines().Rows(0, w.Display->Lines().Count() - 1, &count);
    bool found = false;
    for (const auto& r : rows) found = found || r == "written while hidden";
    EXPECT_TRUE(found);
    EXPECT_EQ(w.Display->MaxLines(), 1000);
    EXPECT_EQ(w.Display->WrapWidth(), 255);
    EXPECT_TRUE(w.Display->AutoFlush());
}

TEST(ScriptWindow, KeysTypedHereAreQueuedInOrderAndEscIsSeen) {
    TScriptWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::keyClicks(w.Display, "at\r");
    EXPECT_EQ(w.TakeKey(), 'a');
    EXPECT_EQ(w.TakeKey(), 't');
    EXPECT_EQ(w.TakeKey(), '\r');
    EXPECT_EQ(w.TakeKey(), -1);
    EXPECT_FALSE(w.TakeEscape());
    // Esc leaves two traces: a flag that TakeEscape reads and clears, and the key 27, which waits
    // in the queue until TakeKey takes it. It is sent to the window and not to Display, so both
    // feed the queue.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_TRUE(w.TakeEscape());
    EXPECT_FALSE(w.TakeEscape());
    EXPECT_EQ(w.TakeKey(), 27);
    QTest::keyClicks(&w, "zz");
    w.ClearKeys();
    EXPECT_EQ(w.TakeKey(), -1);
}

TEST(SmallDialogs, PasswordAndNewProfile) {
    TPasswordDialog p;
    EXPECT_EQ(p.windowTitle(), "Quenlo Winsock Dialer");
    EXPECT_EQ(p.PPPPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(p.OkButton->isDefault());
    TNewProfile n;
    EXPECT_EQ(n.windowTitle(), "New Profile");
    EXPECT_EQ(n.findChild<QLineEdit*>("ProfileName"), n.ProfileName);
}

}  // namespace
