// Looking at the manager's pages from a test: the view's lines, waits that
// keep the window's events going, and presses on cells of the socket grid.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include "client/common/viewercontrol.h"
#include "manager/managerviews.h"

namespace mgr_test {

// The view's lines, oldest first (the last one is the line being written).
inline std::vector<std::string> ViewLines(const ViewerControl::TViewerControl& v) {
    std::int32_t count = 0;
    v.Lines().Rows(0, 0, &count);
    if (count == 0) return {};
    return v.Lines().Rows(0, count - 1, &count);
}

inline bool Shows(const ViewerControl::TViewerControl& v, const std::string& line) {
    const auto lines = ViewLines(v);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Processes the window's events until pred holds, at most `limit`.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(10);
    }
    return true;
}

// A click on a check box's own square (its middle may lie beyond its text).
inline void ClickBox(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

// A right press in the middle of grid cell (column, row), row 0 the
// headings; the menu it opens is closed again.
inline void PressCell(man1::TManagerViews& views, int column, int row) {
    QWidget* target;
    QPoint at;
    if (row == 0) {
        QHeaderView* h = views.SocketList->horizontalHeader();
        target = h->viewport();
        at = QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    } else {
        target = views.SocketList->viewport();
        at = views.SocketList->visualRect(views.SocketList->model()->index(row - 1, column)).center();
    }
    QTest::mousePress(target, Qt::RightButton, {}, at);
    QTest::mouseRelease(target, Qt::RightButton, {}, at);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w)) menu->hide();
}

// The grid row (from 1) whose cells in the given columns hold the given
// texts; 0 when none does.
inline int FindRow(const man1::TManagerViews& views, const std::vector<std::pair<int, std::string>>& cells) {
    for (int r = 1; r < views.GridRowCount(); ++r) {
        bool all = true;
        for (const auto& [column, text] : cells) all = all && views.Cell(column, r) == text;
        if (all) return r;
    }
    return 0;
}

// A picture of a widget for a person to look at, when QUENLO_SHOTS names a
// folder (run under a display server to see real fonts).
inline void Shot(QWidget* widget, const char* name) {
    const char* dir = std::getenv("QUENLO_SHOTS");
    if (!dir || !*dir) return;
    widget->grab().save(QString::fromLocal8Bit(dir) + "/mgrview-" + QString::fromLatin1(name) + ".png");
}

}  // namespace mgr_test
