// The lines behind a scrolling text view: a ring of at most MaxLines lines,
// the newest being written, with long lines wrapped at WrapWidth characters,
// tabs expanded and control characters shown as "^" and a letter. A character
// is a byte. Every operation takes the ring's mutex, so writers may be on any
// thread while the window's thread paints; what each change needs repainted
// is collected for the window to take (TakeChanges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ViewerControl {

class ViewerLines {
public:
    // What the view has to do since it last asked.
    struct Changes {
        bool grew = false;          // lines were added below (the view may follow)
        bool repaint_all = false;   // everything moved (ring wrapped, cleared)
        std::int32_t first_row = -1, last_row = -1;  // rows to repaint, -1 for none
    };

    ViewerLines();

    std::int32_t MaxLines() const;
    // Below 1 counts as 1. A smaller ring keeps the newest lines.
    void SetMaxLines(std::int32_t lines);
    std::int32_t WrapWidth() const;
    // Below 1 counts as 1.
    void SetWrapWidth(std::int32_t columns);

    void NewLine();
    void AppendText(std::string_view text);
    void AddText(std::string_view text);
    void AddBuffer(const std::uint8_t* bytes, std::size_t count);
    void Clear();

    std::int32_t Count() const;
    // Display rows first..last (row 0 the oldest line), cut to the lines
    // there are; `count` receives the number of lines.
    std::vector<std::string> Rows(std::int32_t first, std::int32_t last, std::int32_t* count) const;
    Changes TakeChanges();

private:
    void NewLineLocked();
    void AppendLocked(std::string_view text);
    void AddTextLocked(std::string_view text);
    void DirtyRow(std::int32_t row);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::int32_t newest_ = 0;
    std::int32_t max_lines_ = 1000;
    std::int32_t wrap_width_ = 255;
    Changes changes_;
};

}  // namespace ViewerControl
