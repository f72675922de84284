// The trace and socket pages as widgets, headless, on a fake stack: their
// components, the switches reaching the stack, the timer filling the view
// and the grid, and "Kill socket" from a mouse press on the grid.
#include "manager/managerviews.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>

#include "client/common/viewercontrol.h"
#include "tests/unit/manager/fake_manager_stack.h"
#include "tests/unit/manager/views_probe.h"

namespace {

using man1::TManagerViews;
using mgr_test::EntrySpec;
using mgr_test::FakeManagerStack;
using mgr_test::MakeEntry;
using mgr_test::PressCell;
using mgr_test::Shows;
using mgr_test::ViewLines;
using mgr_test::WaitFor;

// Each test gets its own stack, two page widgets and the views built on them. Tests call
// SocketTimerTimer() where a tick is wanted, so the number of stack reads is exact.
class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        trace_page_ = std::make_unique<QWidget>();
        socket_page_ = std::make_unique<QWidget>();
        // A plain pointer, because the trace page deletes the views when it goes.
        views_ = new TManagerViews(stack_, trace_page_.get(), socket_page_.get());
        // Driven by hand here, tick by tick.
        views_->SocketTimer->stop();
    }

    // Descriptors start at 20 and local ports at 2000, so grid row r shows descriptor 19 + r and
    // port 1999 + r.
    void List(int count) {
        stack_.With([count](FakeManagerStack& s) { s.sockets = mgr_test::Established(count, 20, 2000, 7); });
    }

    // The socket page shown, so that the grid has its geometry.
    void ShowSocketPage() {
        // The seven columns add up to 430 pixels, so at this width they can all be in view and
        // pressed.
        views_->SocketStatus->setGeometry(0, 0, 456, 380);
        views_->SocketStatus->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(views_->SocketStatus));
    }

    // Members are destroyed in reverse order. The stack is declared first so that it outlives the
    // trace page and the views that call it.
    FakeManagerStack stack_;
    // Windows of their own here; the views belong to the trace page.
    std::unique_ptr<QWidget> trace_page_;
    // Destroyed before the trace page, so at teardown the views go after the widgets of this page.
    std::unique_ptr<QWidget> socket_page_;
    TManagerViews* views_ = nullptr;
};

TEST_F(ViewsTest, ComponentsCarryTheirNamesAndCaptions) {
    EXPECT_EQ(views_->TraceOptions, trace_page_.get());
    EXPECT_EQ(views_->SocketStatus, socket_page_.get());
    const std::pair<QPushButton*, const char*> buttons[] = {
        {views_->TraceEnable, "&Stop"},
        {views_->ClearButton, "C&lear"},
        {views_->SaveTraceButton, "Trace to &file..."},
        {views_->StartStopButton, "&Stop"},
    };
    for (const auto& [button, caption] : buttons) EXPECT_EQ(button->text(), caption) << button->objectName().toStdString();
    EXPECT_TRUE(views_->TraceEnable->isDefault());
    // The name in the switch table is also the object name of the box, so a switch without a box
    // on the trace page fails the lookup.
    for (const auto& s : man1::kTraceSwitches) {
        auto* box = trace_page_->findChild<QCheckBox*>(QString::fromLatin1(s.name));
        ASSERT_NE(box, nullptr) << s.name;
        EXPECT_EQ(box->text(), s.caption);
        EXPECT_FALSE(box->isChecked());
    }
    EXPECT_EQ(views_->MainViewer->objectName(), "MainViewer");
    EXPECT_EQ(views_->MainViewer->MaxLines(), 1000);
    EXPECT_EQ(views_->MainViewer->WrapWidth(), 255);
    EXPECT_TRUE(views_->MainViewer->AutoFlush());
    EXPECT_EQ(views_->SaveTraceDialog->defaultSuffix(), "log");
    EXPECT_EQ(views_->SaveTraceDialog->nameFilters(), QStringList{"Log files (*.log)"});
    EXPECT_EQ(views_->SaveTraceDialog->acceptMode(), QFileDialog::AcceptSave);

    EXPECT_EQ(views_->SocketList->objectName(), "SocketList");
    EXPECT_EQ(views_->SocketList->columnCount(), 7);
    const int widths[] = {41, 27, 102, 104, 48, 44, 64};
    for (int c = 0; c < 7; ++c) {
        EXPECT_EQ(views_->SocketList->columnWidth(c), widths[c]);
        // Cell takes the column first, then the row; row 0 is the headings.
        EXPECT_EQ(views_->Cell(c, 0), man1::kSocketHeadings[static_cast<std::size_t>(c)]);
    }
    // The headings and one blank row, since nothing has been listed yet.
    EXPECT_EQ(views_->GridRowCount(), 2);
    EXPECT_EQ(views_->Killsocket1->text(), "&Kill socket");
    EXPECT_EQ(views_->KillMenu->objectName(), "KillMenu");
    EXPECT_EQ(views_->SocketTimer->interval(), 100);
}

// The fixture stops its timer, so this test builds a second set of views. They are not deleted
// here: the local trace page owns them.
TEST_F(ViewsTest, TheTimerRunsFromTheStart) {
    QWidget trace_page, socket_page;
    auto* views_here = new TManagerViews(stack_, &trace_page, &socket_page);
    TManagerViews& views = *views_here;
    EXPECT_TRUE(views.SocketTimer->isActive());
    stack_.With([](FakeManagerStack& s) { s.blocks.push_back("from the timer\r\n"); });
    // The wait has to run the event loop, as the timer fires only there.
    EXPECT_TRUE(WaitFor([&] { return Shows(*views.MainViewer, "from the timer"); }));
}

TEST_F(ViewsTest, ClickedBoxesSendTheWord) {
    views_->TraceOptions->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(views_->TraceOptions));
    mgr_test::ClickBox(views_->IPTrace);
    mgr_test::ClickBox(views_->ExtraTrace);
    mgr_test::ClickBox(views_->IPTrace);
    // Every click sends the whole word, not the change. IPTrace gives 0x0008, ExtraTrace adds
    // 0x2150 to make 0x2158, and clearing IPTrace leaves 0x2150.
    EXPECT_EQ(stack_.words, (std::vector<std::uint16_t>{0x0008, 0x2158, 0x2150}));
}

TEST_F(ViewsTest, TicksFillTheViewAndGoStopsShowing) {
    // The second line is split between two blocks. A single tick must take both and join the
    // pieces, or "line two" would not appear.
    stack_.blocks = {"line one\r\nline ", "two\r\n"};
    views_->SocketTimerTimer();
    EXPECT_TRUE(Shows(*views_->MainViewer, "line one"));
    EXPECT_TRUE(Shows(*views_->MainViewer, "line two"));

    // The caption names what the next click will do, so it turns to "&Go" once showing has
    // stopped.
    views_->TraceEnable->click();
    EXPECT_EQ(views_->TraceEnable->text(), "&Go");
    stack_.blocks = {"hidden\r\n"};
    views_->SocketTimerTimer();
    EXPECT_FALSE(Shows(*views_->MainViewer, "hidden"));
    EXPECT_EQ(stack_.blocks.size(), 1u);  // nothing wants it: it stays in the stack
    views_->TraceEnable->click();
    EXPECT_EQ(views_->TraceEnable->text(), "&Stop");

    views_->ClearButton->click();
    EXPECT_EQ(ViewLines(*views_->MainViewer), std::vector<std::string>{});
}

TEST_F(ViewsTest, TheTraceFileButtonFollowsTheCopy) {
    // mkdtemp writes the final name into this array, so it must be writable. A fresh folder means
    // that the log does not exist yet, which the first message depends on.
    char tmpl[] = "/tmp/mgr-views-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/quenlo.log";
    // Answers in place of the file dialog, which would otherwise wait for a user.
    views_->SetAskTraceFile([&] { return std::optional<std::string>(path); });
    views_->SaveTraceButton->click();
    EXPECT_EQ(views_->SaveTraceButton->text(), "Stop trace to &file");
    EXPECT_TRUE(Shows(*views_->MainViewer, "creating trace file " + path));
    stack_.blocks = {"to the file\r\n"};
    views_->SocketTimerTimer();
    // The same button ends the copy; the file stays on disk for the next start.
    views_->SaveTraceButton->click();
    EXPECT_EQ(views_->SaveTraceButton->text(), "Trace to &file...");
    // The file now exists, so starting again appends to it.
    views_->SaveTraceButton->click();
    EXPECT_TRUE(Shows(*views_->MainViewer, "appending to trace file " + path));
    // Called with the copy still running: closing has to end it without another click.
    views_->Closing();
    EXPECT_FALSE(views_->Trace.TraceFileOn);
    std::filesystem::remove_all(tmpl);
}

TEST_F(ViewsTest, TheProgramsStandardOutputLandsInTheView) {
    TextFiles::TextFile output;
    views_->BindStandardOutput(output);
    output.WriteLn("from elsewhere in the program");
    // The folder does not exist, so creating the file fails after the announcement has been
    // written.
    views_->SetAskTraceFile([] { return std::optional<std::string>("/nonexistent-folder/x.log"); });
    views_->SaveTraceButton->click();
    // The bound output and the page's own messages share one view, in the order written. The empty
    // last entry is the line begun after the final line end.
    EXPECT_EQ(ViewLines(*views_->MainViewer),
              (std::vector<std::string>{"from elsewhere in the program", "creating trace file /nonexistent-folder/x.log",
                                        "unable to create file.", ""}));
    // Closed while the view it writes to still exists; the view goes later, in the fixture's
    // teardown.
    output.Close();
}

TEST_F(ViewsTest, StandardOutputCanBeTakenOver) {
    std::vector<std::string> out;
    // The function replaces the view as the target, so the messages must arrive here and not there
    // as well.
    views_->SetStandardOutput([&](std::string_view l) { out.emplace_back(l); });
    views_->SetAskTraceFile([] { return std::optional<std::string>("/nonexistent-folder/x.log"); });
    views_->SaveTraceButton->click();
    EXPECT_EQ(out, (std::vector<std::string>{"creating trace file /nonexistent-folder/x.log", "unable to create file."}));
    EXPECT_FALSE(Shows(*views_->MainViewer, "unable to create file."));
}

TEST_F(ViewsTest, TheGridShowsEveryTickAndStopKeepsIt) {
    ShowSocketPage();
    List(3);
    views_->SocketTimerTimer();
    mgr_test::Shot(views_->SocketStatus, "unit_socket_status");
    ASSERT_EQ(views_->GridRowCount(), 4);
    // Three sockets have descriptors 20 to 22, so the last one is in row 3.
    EXPECT_EQ(views_->Cell(0, 3), "22");
    EXPECT_EQ(views_->Cell(2, 1), "192.0.2.2:2000");
    EXPECT_EQ(views_->Cell(6, 2), "established");
    List(0);
    views_->SocketTimerTimer();
    // With no sockets the grid shrinks to two rows, and the row that remains must be blanked or it
    // would still show descriptor 20.
    ASSERT_EQ(views_->GridRowCount(), 2);
    EXPECT_EQ(views_->Cell(0, 1), "");
    List(2);
    views_->StartStopButton->click();
    EXPECT_EQ(views_->StartStopButton->text(), "&Start");
    views_->SocketTimerTimer();
    // Two sockets are waiting and would make three rows, so staying at two shows that the stopped
    // list was not rebuilt.
    EXPECT_EQ(views_->GridRowCount(), 2);
    views_->StartStopButton->click();
    views_->SocketTimerTimer();
    EXPECT_EQ(views_->GridRowCount(), 3);
}

// The menu action has no cell of its own; it uses the position of the last mouse press. PressCell
// takes column, then row, with the headings as row 0.
TEST_F(ViewsTest, KillFromTheCellUnderTheLastPress) {
    ShowSocketPage();
    List(3);
    views_->SocketTimerTimer();
    stack_.kill_error = 10038;

    PressCell(*views_, 2, 2);
    // The headings are not a row of the widget's model, so model row 1 is grid row 2. CellAt
    // expects coordinates of the whole table, hence the mapping from the viewport.
    EXPECT_EQ(views_->CellAt(views_->SocketList->viewport()->mapTo(
                  views_->SocketList,
                  views_->SocketList->visualRect(views_->SocketList->model()->index(1, 2)).center())),
              std::make_pair(2, 2));
    // Row 2 holds descriptor 21. The cell and the kill line are written at once, before the
    // outcome is known.
    views_->Killsocket1->trigger();
    EXPECT_TRUE(Shows(*views_->MainViewer, "2 2"));
    EXPECT_TRUE(Shows(*views_->MainViewer, "kill socket 21"));
    // The close runs on a job thread; its outcome comes back to this one.
    ASSERT_TRUE(WaitFor([&] { return views_->KillsRunning() == 0 && Shows(*views_->MainViewer, "unable to kill socket 21 (error 10038)"); }));
    EXPECT_EQ(stack_.With([](FakeManagerStack& s) { return s.killed; }), std::vector<std::int32_t>{21});

    views_->ClearButton->click();
    PressCell(*views_, 4, 0);
    views_->Killsocket1->trigger();
    // A press on the headings writes its cell but names no socket, so no close is started.
    EXPECT_EQ(ViewLines(*views_->MainViewer), (std::vector<std::string>{"4 0", ""}));

    // Below the last row.
    views_->ClearButton->click();
    // Twenty pixels from the left is inside the first column, 41 wide, while the height is past
    // the last row: column 0, row -1.
    const QPoint below = views_->SocketList->viewport()->rect().bottomLeft() + QPoint(20, -2);
    QTest::mousePress(views_->SocketList->viewport(), Qt::LeftButton, {}, below);
    QTest::mouseRelease(views_->SocketList->viewport(), Qt::LeftButton, {}, below);
    views_->Killsocket1->trigger();
    EXPECT_EQ(ViewLines(*views_->MainViewer), (std::vector<std::string>{"0 -1", ""}));
    // The count still stands at one, from the first press; the two later ones closed nothing.
    EXPECT_EQ(stack_.With([](FakeManagerStack& s) { return s.killed.size(); }), 1u);
}

TEST_F(ViewsTest, TheCloseRunsOffTheWindowThreadAndItsOutcomeIsWrittenOnIt) {
    ShowSocketPage();
    List(2);
    views_->SocketTimerTimer();
    stack_.kill_error = 10013;
    std::vector<std::pair<std::string, std::thread::id>> out;
    // Keeps the thread with each line, so the test can tell where it was written.
    views_->SetStandardOutput([&](std::string_view l) { out.emplace_back(l, std::this_thread::get_id()); });
    PressCell(*views_, 5, 2);
    views_->Killsocket1->trigger();
    // The third line comes only after the job has reported back, so the wait must let this thread
    // handle events.
    ASSERT_TRUE(WaitFor([&] { return out.size() == 3; }));
    EXPECT_EQ(out[0].first, "5 2");
    EXPECT_EQ(out[1].first, "kill socket 21");
    EXPECT_EQ(out[2].first, "unable to kill socket 21 (error 10013)");
    for (const auto& [line, thread] : out) EXPECT_EQ(thread, std::this_thread::get_id()) << line;
    // The stack notes the thread that called KillSocket; it must not be the window thread, which a
    // slow close would hold up.
    EXPECT_NE(stack_.With([](FakeManagerStack& s) { return s.kill_thread; }), std::this_thread::get_id());
}

TEST_F(ViewsTest, ClosesStillRunningAreWaitedForWhenThePagesGo) {
    ShowSocketPage();
    List(1);
    views_->SocketTimerTimer();
    PressCell(*views_, 0, 1);
    views_->Killsocket1->trigger();
    delete views_;  // must not leave the job thread reporting to a dead object
    // A deleted QObject leaves its parent's list of children, so the trace page will not delete
    // the views a second time.
    views_ = nullptr;
    // Gives a report still queued for the deleted views the chance to be delivered within the
    // test.
    QTest::qWait(20);
    // Waiting must let the close finish, not drop it: descriptor 20 has reached the stack.
    EXPECT_EQ(stack_.With([](FakeManagerStack& s) { return s.killed; }), std::vector<std::int32_t>{20});
}

}  // namespace
