// A scrolling text view for logs: a window control over a ring of lines
// (ViewerLines) that follows the end while the user has not scrolled away,
// and a text-file device (AssignViewer) that makes a TextFile write into it.
//
// Text may be added from any thread. Only the window's thread touches the
// widget: a change made on another thread is posted to it and applied there.
#pragma once

#include <QAbstractScrollArea>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

#include "client/common/textfile.h"
#include "client/common/viewerlines.h"

namespace ViewerControl {

class TViewerControl : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(int MaxLines READ MaxLines WRITE SetMaxLines)
    Q_PROPERTY(int WrapWidth READ WrapWidth WRITE SetWrapWidth)
    Q_PROPERTY(bool AutoFlush READ AutoFlush WRITE SetAutoFlush)

public:
    explicit TViewerControl(QWidget* owner = nullptr);

    int MaxLines() const { return lines_.MaxLines(); }
    void SetMaxLines(int lines);
    int WrapWidth() const { return lines_.WrapWidth(); }
    void SetWrapWidth(int columns) { lines_.SetWrapWidth(columns); }
    bool AutoFlush() const { return auto_flush_.load(); }
    void SetAutoFlush(bool on) { auto_flush_.store(on); }

    // Any thread.
    void NewLine();
    void AppendText(std::string_view text);
    void AddText(std::string_view text);
    void AddBuffer(const std::uint8_t* bytes, std::size_t count);
    void Clear();
    // Shows the changes at once on the window's thread, soon from others.
    void UpdateNow();

    // Window thread only.
    void InvalidateLine(int row);
    int LineHeight() const { return line_height_; }
    int CharWidth() const { return char_width_; }
    // The text of display rows first..last as the view holds them.
    std::vector<std::string> VisibleRows() const;

    const ViewerLines& Lines() const { return lines_; }

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void Changed(bool paint_now);
    void SyncView(bool paint_now);
    void MeasureFont();
    bool AtEnd() const;
    void UpdateRanges();
    void PaintWindow(QPainter& canvas, const QRect& clip);

    ViewerLines lines_;
    std::atomic<bool> auto_flush_{false};
    std::atomic<bool> sync_posted_{false};
    std::atomic<bool> paint_posted_{false};
    const std::thread::id window_thread_;
    int line_height_ = 1;
    int char_width_ = 1;
    int vertical_range_ = 0;
    int view_height_ = 0;
    int widest_ = 0;
};

// Binds `file` to `control`: after Rewrite (or Append) every line written to
// the file lands in the control.
void AssignViewer(TViewerControl& control, TextFiles::TextFile& file);

// The device operations.
int ViewerOpen(TextFiles::TextFile& f);
int ViewerOutput(TextFiles::TextFile& f);
int ViewerFlush(TextFiles::TextFile& f);
int ViewerClose(TextFiles::TextFile& f);

}  // namespace ViewerControl
