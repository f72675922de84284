// The manager's small dialogs, its About box and its Help window, headless.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include "manager/aboutbox.h"
#include "client/common/man3.h"
#include "manager/man4.h"
#include "manager/man5.h"
#include "tests/unit/manager/views_probe.h"

namespace {

// Runs the dialog modally and does `act` once it shows; its result.
int RunWith(QDialog& dialog, const std::function<void()>& act) {
    // exec() below blocks, so the action is queued first and runs from the dialog's own event
    // loop.
    QTimer::singleShot(0, &dialog, [&] {
        if (QTest::qWaitForWindowExposed(&dialog)) act();
        // Whatever act did, a dialog still open must not hang the test.
        if (dialog.isVisible()) QTimer::singleShot(2000, &dialog, [&] { dialog.done(-1); });
    });
    // The forced close gives -1, which is neither Accepted nor Rejected, so a dialog that act
    // failed to close fails the caller's check on the result.
    return dialog.exec();
}

TEST(Dialogs, NewProfile) {
    TNewProfile d;
    EXPECT_EQ(d.windowTitle(), "New Profile");
    EXPECT_EQ(d.size(), QSize(218, 89));
    EXPECT_EQ(d.minimumSize(), d.maximumSize());  // a dialog border: no resizing
    EXPECT_EQ(d.font().family(), "MS Sans Serif");
    EXPECT_EQ(d.Label1->text(), "Profile Name");
    EXPECT_EQ(d.ProfileName->objectName(), "ProfileName");
    EXPECT_EQ(d.Button1->text(), "&Ok");
    EXPECT_EQ(d.Button2->text(), "&Cancel");
    EXPECT_TRUE(d.Button1->isDefault());

    int r = RunWith(d, [&] {
        mgr_test::Shot(&d, "new_profile");
        QTest::keyClicks(d.ProfileName, "office");
        QTest::keyClick(d.ProfileName, Qt::Key_Return);  // the default button
    });
    EXPECT_EQ(r, QDialog::Accepted);
    EXPECT_EQ(d.ProfileName->text(), "office");
    // The same dialog object is run again, this time with Escape, which QDialog turns into a
    // rejection.
    r = RunWith(d, [&] { QTest::keyClick(d.ProfileName, Qt::Key_Escape); });
    EXPECT_EQ(r, QDialog::Rejected);
    r = RunWith(d, [&] { d.Button2->click(); });
    EXPECT_EQ(r, QDialog::Rejected);
}

TEST(Dialogs, NewInterfaceDoubleClickTakesTheItemUnderTheMouse) {
    TNewInterface d;
    EXPECT_EQ(d.windowTitle(), "Add New Interface");
    EXPECT_EQ(d.size(), QSize(315, 185));
    EXPECT_EQ(d.OKButton->text(), "&Ok");
    EXPECT_EQ(d.CancelButton->text(), "&Cancel");
    EXPECT_EQ(d.Panel1->objectName(), "Panel1");
    EXPECT_TRUE(d.OKButton->isDefault());
    d.Interfaces->addItems({"quenlo0", "quenlo1", "Modem on ttyS0"});
    // The current row starts at 0 while the double click lands on row 2, so the row read at the
    // end shows that the mouse decided, not the earlier selection.
    d.Interfaces->setCurrentRow(0);
    const int r = RunWith(d, [&] {
        mgr_test::Shot(&d, "new_interface");
        // Taken only now that the dialog is showing and the list is laid out. The rectangle is in
        // viewport coordinates, which is why the clicks go to the viewport and not to the list
        // itself.
        const QRect item = d.Interfaces->visualItemRect(d.Interfaces->item(2));
        // A double click is a click and then the second press.
        QTest::mouseClick(d.Interfaces->viewport(), Qt::LeftButton, {}, item.center());
        QTest::mouseDClick(d.Interfaces->viewport(), Qt::LeftButton, {}, item.center());
    });
    EXPECT_EQ(r, QDialog::Accepted);
    EXPECT_EQ(d.Interfaces->currentRow(), 2);
    // The list sits above the bottom panel and fills the dialog's width.
    EXPECT_EQ(d.Interfaces->width(), 315);
    // QRect::bottom() is the last row inside the rectangle, so a list of height 144 at y 0 gives
    // 143 and may touch a panel whose top is 144.
    EXPECT_LE(d.Interfaces->geometry().bottom(), d.Panel1->geometry().top());
}

TEST(Dialogs, AdvancedSettings) {
    TAdvancedSettings d;
    EXPECT_EQ(d.windowTitle(), "Quenlo Winsock - Advanced Settings");
    EXPECT_EQ(d.size(), QSize(318, 175));
    EXPECT_EQ(d.Label1->text(), "TCP Maximum Segment Size");
    EXPECT_EQ(d.Label2->text(), "TCP Receive Window");
    EXPECT_EQ(d.Label3->text(), "TCP Retransmission Timeout Max");
    EXPECT_EQ(d.TCP_MSS->objectName(), "TCP_MSS");
    EXPECT_EQ(d.TCP_RWIN->objectName(), "TCP_RWIN");
    EXPECT_EQ(d.TCP_RTOMAX->objectName(), "TCP_RTOMAX");
    EXPECT_EQ(d.BOOTPEnabled->text(), "BOOTP / DHCP enabled");
    EXPECT_TRUE(d.Button1->isDefault());

    // No check has been set yet, so the first click on Ok accepts at once.
    EXPECT_EQ(RunWith(d, [&] {
                  mgr_test::Shot(&d, "advanced_settings");
                  d.Button1->click();
              }),
              QDialog::Accepted);
    // A check the main window sets keeps the dialog open while it refuses.
    bool allow = false;
    int checks = 0;
    // The check captures both variables by reference, so the test can change its answer while the
    // dialog is open.
    d.SetOkCheck([&] {
        ++checks;
        return allow;
    });
    // The first click is refused and must leave the dialog visible; with allow set, the second
    // closes it.
    const int r = RunWith(d, [&] {
        d.Button1->click();
        EXPECT_TRUE(d.isVisible());
        allow = true;
        d.Button1->click();
    });
    EXPECT_EQ(r, QDialog::Accepted);
    // One call for each click: the refused one and the accepted one.
    EXPECT_EQ(checks, 2);
}

TEST(Dialogs, AboutBoxStartsWithTheProductLine) {
    auto box = man1::NewAboutBox(nullptr);
    EXPECT_EQ(box->windowTitle(), "Quenlo Winsock");
    const QStringList lines = box->text().split('\n');
    // This must stop the test on failure, because the next check indexes into the list.
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], "Quenlo Virtual Winsock Driver. Version 5.0 IPV6 enhanced revision B");
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    // show() returns at once, where exec() would wait for someone to press Ok.
    box->show();
    mgr_test::Shot(box.get(), "about");
}

TEST(Dialogs, HelpOpensTheBundledGuideOnce) {
    QWidget owner;
    QTextBrowser* help = man1::ShowHelp(&owner);
    // Everything after this uses the pointer, so a null one has to end the test here.
    ASSERT_NE(help, nullptr);
    // Help has to be a top-level window of its own, not a widget embedded in the owner.
    EXPECT_TRUE(help->isWindow());
    EXPECT_TRUE(help->isVisible());
    // The qrc scheme reads the page from resources built into the program, so no file on disk is
    // needed. The text checks that follow show that its content was really loaded.
    EXPECT_EQ(help->source().toString(), "qrc:/manager/netguide.html");
    EXPECT_TRUE(help->toPlainText().contains("Socket Status"));
    EXPECT_TRUE(help->toPlainText().contains("Trace Options"));
    // A second call while the window is open hands back the same browser instead of opening
    // another.
    EXPECT_EQ(man1::ShowHelp(&owner), help);
    mgr_test::Shot(help, "help");
}

}  // namespace
