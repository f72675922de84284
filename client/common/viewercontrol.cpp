/*
 * Shows a growing list of text lines in a scrolling widget and lets a TextFile write into it. Each
 * change goes to lines_ in the calling thread and then through Changed, which updates the view at
 * once on the window's thread or posts an event to it. SyncView turns the collected changes into
 * scroll ranges and repaint areas, and painting fetches just the rows it needs. AssignViewer has
 * to set up a file before it is opened; its text then arrives through AddBuffer.
 */
#include "client/common/viewercontrol.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace ViewerControl {
namespace {

// Posted to the window's thread when another thread changed the lines.
const QEvent::Type kSyncEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A byte is a character; the upper half shows as Latin-1.
QString RowText(const std::string& row) {
    return QString::fromLatin1(row.data(), static_cast<qsizetype>(row.size()));
}

}  // namespace

// The constructing thread is remembered as the window's thread, and Changed decides by it whether
// the widget may be touched directly.
TViewerControl::TViewerControl(QWidget* owner)
    : QAbstractScrollArea(owner), window_thread_(std::this_thread::get_id()) {
    resize(200, 100);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setTracking(true);
    horizontalScrollBar()->setTracking(true);
    MeasureFont();
}

void TViewerControl::SetMaxLines(int lines) {
    lines_.SetMaxLines(lines);
    Changed(false);
}

void TViewerControl::NewLine() {
    lines_.NewLine();
    Changed(false);
}

void TViewerControl::AppendText(std::string_view text) {
    lines_.AppendText(text);
    Changed(false);
}

void TViewerControl::AddText(std::string_view text) {
    lines_.AddText(text);
    Changed(false);
}

void TViewerControl::AddBuffer(const std::uint8_t* bytes, std::size_t count) {
    lines_.AddBuffer(bytes, count);
    Changed(false);
}

void TViewerControl::Clear() {
    lines_.Clear();
    Changed(false);
}

void TViewerControl::UpdateNow() { Changed(true); }

void TViewerControl::Changed(bool paint_now) {
    if (std::this_thread::get_id() == window_thread_) {
        SyncView(paint_now);
        return;
    }
    // One event at a time is enough: it applies everything changed so far.
    if (paint_now) paint_posted_.store(true);
    // The paint request is stored before this exchange, so an event already waiting will find it.
    // Only the caller that turns the flag from false to true posts.
    if (!sync_posted_.exchange(true)) QCoreApplication::postEvent(this, new QEvent(kSyncEvent));
}

bool TViewerControl::event(QEvent* e) {
    if (e->type() == kSyncEvent) {
        // Cleared before the changes are taken: a line added after this point posts a new event,
        // whereas clearing later could leave that line unshown.
        sync_posted_.store(false);
        SyncView(paint_posted_.exchange(false));
        return true;
    }
    return QAbstractScrollArea::event(e);
}

void TViewerControl::SyncView(bool paint_now) {
    ViewerLines::Changes changes = lines_.TakeChanges();
    QScrollBar* v = verticalScrollBar();
    // Must be asked before UpdateRanges, since the added lines enlarge the range and a view that
    // stood at the end would no longer seem to be there.
    bool at_end = AtEnd();
    UpdateRanges();
    if (changes.grew && at_end) v->setValue(v->maximum());
    if (changes.repaint_all) {
        viewport()->update();
    } else if (changes.first_row >= 0) {
        // Rows become viewport pixels by taking off the scroll position: row 30 at height 10 with
        // the bar at 250 starts at 50.
        int top = changes.first_row * line_height_ - v->value();
        int height = (changes.last_row - changes.first_row + 1) * line_height_;
        viewport()->update(QRect(0, top, viewport()->width(), height));
    }
    // update() only schedules a paint; repaint() does it before returning.
    if (paint_now) viewport()->repaint();
}

void TViewerControl::InvalidateLine(int row) {
    int top = row * line_height_ - verticalScrollBar()->value();
    viewport()->update(QRect(0, top, viewport()->width(), line_height_));
}

void TViewerControl::MeasureFont() {
    QFontMetrics metrics(font());
    // At least 1, because painting divides by the line height to find rows.
    line_height_ = std::max(metrics.height(), 1);
    char_width_ = std::max(metrics.averageCharWidth(), 1);
    verticalScrollBar()->setSingleStep(line_height_);
    horizontalScrollBar()->setSingleStep(char_width_);
    UpdateRanges();
}

// One line of slack is allowed: with a range of 200, a view of 100 and lines of 10, the bar counts
// as at the end from 90 on, though its maximum is 100.
bool TViewerControl::AtEnd() const {
    // The last line is in view (with the ranges as last set).
    return verticalScrollBar()->value() >= vertical_range_ - view_height_ - line_height_;
}

void TViewerControl::UpdateRanges() {
    vertical_range_ = lines_.Count() * line_height_;
    int height = viewport()->height(), width = viewport()->width();
    // Kept for AtEnd, which must judge by the height the ranges were made for, even when the
    // viewport already has a new one.
    view_height_ = height;
    QScrollBar* v = verticalScrollBar();
    v->setPageStep(std::max(height, 1));
    v->setRange(0, std::max(vertical_range_ - height, 0));
    QScrollBar* h = horizontalScrollBar();
    h->setPageStep(std::max(width, 1));
    // The width comes from lines painted so far, so the horizontal range can grow as longer lines
    // come into view.
    h->setRange(0, std::max(widest_ - width, 0));
}

void TViewerControl::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) {
        MeasureFont();
        viewport()->update();
    }
    QAbstractScrollArea::changeEvent(e);
}

void TViewerControl::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    // A hidden widget is laid out only when shown: a view that was at the
    // end stays there.
    bool at_end = AtEnd();
    // The position was judged with the old height and range; from here on both describe the new
    // size.
    UpdateRanges();
    if (at_end) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Painting works out every position from the scroll bars, so a full repaint is all that scrolling
// needs.
void TViewerControl::scrollContentsBy(int, int) { viewport()->update(); }

void TViewerControl::paintEvent(QPaintEvent* e) {
    QPainter canvas(viewport());
    PaintWindow(canvas, e->rect());
}

void TViewerControl::PaintWindow(QPainter& canvas, const QRect& clip) {
    const int top = verticalScrollBar()->value(), left = horizontalScrollBar()->value();
    const int first = (top + clip.top()) / line_height_;
    // Inclusive: a clip from 15, 20 high, with the bar at 100 and lines of 10 covers rows 11 to
    // 13. A clip that ends on a row boundary asks for one row more.
    const int last = (top + clip.top() + clip.height()) / line_height_;
    std::int32_t count = 0;
    std::vector<std::string> rows = lines_.Rows(first, last, &count);

    QFontMetrics metrics(font());
    canvas.setFont(font());
    canvas.setPen(palette().color(QPalette::Text));
    const QColor background = palette().color(QPalette::Base);
    // Leaves half a character as a left margin, which scrolls along with the text.
    const int x = char_width_ / 2 - left;
    const int clip_right = clip.left() + clip.width();
    bool wider = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int y = (first + static_cast<int>(i)) * line_height_ - top;
        QString text = RowText(rows[i]);
        canvas.drawText(x, y + metrics.ascent(), text);
        const int end = x + metrics.horizontalAdvance(text);
        // The range is kept in content coordinates, wherever the view stands.
        if (end + left > widest_) {
            widest_ = end + left;
            wider = true;
        }
        if (end < clip_right) canvas.fillRect(QRect(end, y, clip_right - end, line_height_), background);
    }
    // Queued with the widget as context, so the call is dropped if the widget is destroyed first.
    if (wider) {
        // Not from inside the paint: a scroll bar that appears resizes the view.
        QMetaObject::invokeMethod(this, [this] { UpdateRanges(); }, Qt::QueuedConnection);
    }
}

std::vector<std::string> TViewerControl::VisibleRows() const {
    const int top = verticalScrollBar()->value();
    std::int32_t count = 0;
    // The -1 names the last visible pixel: a view of 100 at the top with lines of 10 ends at row
    // 9, not 10.
    return lines_.Rows(top / line_height_, (top + viewport()->height() - 1) / line_height_, &count);
}

// ---- the text-file device ----

namespace {

TViewerControl& ControlOf(TextFiles::TextFile& f) { return *static_cast<TViewerControl*>(f.user_data); }

bool IsOutput(const TextFiles::TextFile& f) {
    return f.mode == TextFiles::Mode::Output || f.mode == TextFiles::Mode::InOut;
}

int DoNothing(TextFiles::TextFile&) { return 0; }

// Resetting the position tells the text file that its buffer is free again; without it the same
// bytes would be handed over twice.
void HandOver(TextFiles::TextFile& f) {
    ControlOf(f).AddBuffer(reinterpret_cast<const std::uint8_t*>(f.buffer), f.buf_pos);
    f.buf_pos = 0;
}

}  // namespace

// Takes no lock, so no other thread may be using the file. The control is kept as a plain pointer
// and must outlive the file's use of it. The output operations are filled in on opening.
void AssignViewer(TViewerControl& control, TextFiles::TextFile& file) {
    file.mode = TextFiles::Mode::Closed;
    file.buf_size = TextFiles::TextFile::kBufSize;
    file.buf_pos = 0;
    file.open_func = ViewerOpen;
    file.inout_func = nullptr;
    file.flush_func = nullptr;
    file.close_func = ViewerClose;
    file.user_data = &control;
    file.name.clear();
}

int ViewerOpen(TextFiles::TextFile& f) {
    if (f.mode == TextFiles::Mode::Input) {
        f.inout_func = nullptr;
        f.flush_func = nullptr;
    } else {
        f.inout_func = ViewerOutput;
        f.flush_func = ViewerFlush;
        // Appending becomes plain output, since either way new text goes behind the lines already
        // shown; opening does not clear the control.
        f.mode = TextFiles::Mode::Output;
    }
    return 0;
}

// Runs when the buffer is full and at closing, and leaves the repaint to the normal schedule,
// unlike ViewerFlush.
int ViewerOutput(TextFiles::TextFile& f) {
    if (IsOutput(f) && f.buf_pos > 0) HandOver(f);
    return 0;
}

int ViewerFlush(TextFiles::TextFile& f) {
    // With AutoFlush off the text waits in the buffer until that fills or the file is closed.
    if (IsOutput(f) && f.buf_pos > 0 && ControlOf(f).AutoFlush()) {
        HandOver(f);
        ControlOf(f).UpdateNow();
    }
    return 0;
}

int ViewerClose(TextFiles::TextFile& f) {
    // A second close is answered with -1. Text still buffered at the first one was already handed
    // over by TextFile::Close.
    if (f.mode == TextFiles::Mode::Closed) return -1;
    f.inout_func = DoNothing;
    f.flush_func = DoNothing;
    f.mode = TextFiles::Mode::Closed;
    return 0;
}

}  // namespace ViewerControl
