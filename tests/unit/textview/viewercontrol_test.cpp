#include "client/common/viewercontrol.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ViewerControl::AssignViewer;
using ViewerControl::TViewerControl;
using TextFiles::TextFile;

class Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        view_.setObjectName("MainViewer");
        view_.resize(300, 10 * view_.LineHeight() + 2 * view_.frameWidth());
        view_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
    }
    int ScrollValue() { return view_.verticalScrollBar()->value(); }
    int ScrollMax() { return view_.verticalScrollBar()->maximum(); }
    std::int32_t Count() { return view_.Lines().Count(); }

    TViewerControl view_;
};

TEST(ViewerDefaults, AsCreated) {
    TViewerControl view;
    EXPECT_EQ(view.MaxLines(), 1000);
    EXPECT_EQ(view.WrapWidth(), 255);
    EXPECT_FALSE(view.AutoFlush());
    EXPECT_EQ(view.size(), QSize(200, 100));
    EXPECT_EQ(view.Lines().Count(), 1);
    EXPECT_GT(view.LineHeight(), 1);
    EXPECT_GT(view.CharWidth(), 1);
    EXPECT_EQ(view.property("MaxLines").toInt(), 1000);
    EXPECT_TRUE(view.setProperty("WrapWidth", 1024));
    EXPECT_EQ(view.WrapWidth(), 1024);
}

TEST_F(Viewer, RingOfThreeShowsTheNewestAtTheBottom) {
    view_.SetMaxLines(3);
    view_.AddText("1\n2\n3\n4\n5");
    EXPECT_EQ(view_.VisibleRows(), (std::vector<std::string>{"3", "4", "5"}));
}

TEST_F(Viewer, FollowsTheEndUnlessScrolledAway) {
    for (int i = 0; i < 40; ++i) view_.AddText("line " + std::to_string(i) + "\n");
    EXPECT_GT(ScrollMax(), 0);
    EXPECT_EQ(ScrollValue(), ScrollMax());
    EXPECT_EQ(view_.VisibleRows().back(), "");

    view_.verticalScrollBar()->setValue(0);
    view_.AddText("more\nand more\n");
    EXPECT_EQ(ScrollValue(), 0);
    EXPECT_EQ(view_.VisibleRows().front(), "line 0");

    // Back at the end, it follows again; a cleared view has nothing to scroll.
    view_.verticalScrollBar()->setValue(ScrollMax());
    view_.AddText("tail\n");
    EXPECT_EQ(ScrollValue(), ScrollMax());
    view_.Clear();
    EXPECT_EQ(ScrollMax(), 0);
    view_.AddText("after clear");
    EXPECT_EQ(view_.VisibleRows(), (std::vector<std::string>{"after clear"}));
}

TEST(ViewerShown, FilledWhileHiddenShowsTheEnd) {
    TViewerControl view;
    view.resize(300, 120);
    for (int i = 0; i < 40; ++i) view.AddText("line " + std::to_string(i) + "\n");
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_GT(view.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    EXPECT_EQ(view.VisibleRows().back(), "");
}

TEST_F(Viewer, PaintsTheLinesAndWidensTheRange) {
    view_.AddText(std::string(200, 'W') + "\nsecond");
    QImage shot = view_.viewport()->grab().toImage();
    const QColor background = view_.palette().color(QPalette::Base);
    int inked = 0;
    for (int y = 0; y < view_.LineHeight() * 2; ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixelColor(x, y) != background) ++inked;
    EXPECT_GT(inked, 100);
    QCoreApplication::processEvents();
    EXPECT_GT(view_.horizontalScrollBar()->maximum(), 0);
}

TEST_F(Viewer, TextFileDeviceBuffersUntilFullOrFlushed) {
    TextFile out;
    AssignViewer(view_, out);
    EXPECT_EQ(out.Write("x"), TextFiles::kNotOpenForOutput);
    ASSERT_EQ(out.Rewrite(), 0);
    EXPECT_EQ(out.mode, TextFiles::Mode::Output);

    // AutoFlush off: a short line waits until 128 bytes have gathered.
    ASSERT_EQ(out.WriteLn("short"), 0);
    EXPECT_EQ(view_.VisibleRows(), (std::vector<std::string>{""}));
    ASSERT_EQ(out.Write(std::string(121, '.')), 0);
    EXPECT_EQ(view_.VisibleRows(), (std::vector<std::string>{""}));
    ASSERT_EQ(out.Write("!"), 0);
    EXPECT_EQ(view_.VisibleRows(), (std::vector<std::string>{"short", std::string(121, '.') + "!"}));

    // AutoFlush on: every write shows at once.
    view_.SetAutoFlush(true);
    ASSERT_EQ(out.WriteLn(" end"), 0);
    ASSERT_EQ(out.Write("prompt: "), 0);
    EXPECT_EQ(view_.VisibleRows(), (std::vector<std::string>{"short", std::string(121, '.') + "!" + " end", "prompt: "}));

    // Closing hands over what is left; a second close fails; writes after
    // it do nothing.
    view_.SetAutoFlush(false);
    ASSERT_EQ(out.Write("tail"), 0);
    EXPECT_EQ(out.Close(), 0);
    EXPECT_EQ(view_.VisibleRows().back(), "prompt: tail");
    EXPECT_EQ(out.Close(), -1);
    EXPECT_EQ(out.WriteLn("lost"), TextFiles::kNotOpenForOutput);
    EXPECT_EQ(view_.VisibleRows().back(), "prompt: tail");

    // Opened for reading it gets no output operations.
    ASSERT_EQ(out.Reset(), 0);
    EXPECT_EQ(out.inout_func, nullptr);
    EXPECT_EQ(out.WriteLn("no"), TextFiles::kNotOpenForOutput);
    ASSERT_EQ(out.Append(), 0);
    EXPECT_EQ(out.mode, TextFiles::Mode::Output);
    out.Close();
}

TEST_F(Viewer, WritersOnSeveralThreadsWhileTheWindowPaints) {
    constexpr int kThreads = 4, kLines = 400;
    view_.SetMaxLines(5000);
    std::vector<TextFile> files(kThreads);
    for (TextFile& f : files) {
        AssignViewer(view_, f);
        ASSERT_EQ(f.Rewrite(), 0);
    }
    view_.SetAutoFlush(true);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
                // Half through the text file, half straight in.
                if (i % 2 == 0) files[static_cast<size_t>(t)].WriteLn(line);
                else view_.AddText(line + "\n");
            }
            running.fetch_sub(1);
        });
    }
    // The window thread keeps painting and applying what the writers post.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int paints = 0;
    while ((running.load() > 0 || paints < 3) && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        view_.viewport()->repaint();
        if (paints % 10 == 0) view_.Clear();
        ++paints;
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(running.load(), 0);
    for (TextFile& f : files) EXPECT_EQ(f.Close(), 0);
    QCoreApplication::processEvents();

    // Each AddText is one piece: no row mixes two writers' lines.
    std::int32_t count = 0;
    std::vector<std::string> rows = view_.Lines().Rows(0, 100000, &count);
    for (const std::string& row : rows) {
        if (row.empty()) continue;
        EXPECT_EQ(row.rfind("thread ", 0), 0u) << row;
        EXPECT_EQ(row.find("thread ", 1), std::string::npos) << row;
    }
    // The view caught up with the ring.
    EXPECT_EQ(view_.verticalScrollBar()->maximum(),
              std::max(count * view_.LineHeight() - view_.viewport()->height(), 0));
}

}  // namespace
