/*
 * Turns added bytes into printable text, wraps it onto the newest line of a ring of strings, and
 * hands display rows to the window. A full ring gives up its oldest line for the next one. Public
 * methods take the mutex, AddBuffer through AddText; the ones ending in Locked count on it being
 * held, since one thread cannot take it twice. What a change needs repainted gathers in changes_
 * until TakeChanges hands it over and resets it.
 */
#include "client/common/viewerlines.h"

#include <algorithm>

namespace ViewerControl {
namespace {

// Bytes of 128 and up are not word characters, so a line may also break after one of them.
bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr std::size_t kPendingFlush = 128;
constexpr std::size_t kBufferPiece = 4096;

}  // namespace

ViewerLines::ViewerLines() : lines_(1) {}

std::int32_t ViewerLines::MaxLines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return max_lines_;
}

void ViewerLines::SetMaxLines(std::int32_t lines) {
    std::lock_guard<std::mutex> hold(mutex_);
    max_lines_ = std::max<std::int32_t>(lines, 1);
    auto count = static_cast<std::int32_t>(lines_.size());
    if (count <= max_lines_) return;
    // Put the ring in display order and keep its newest lines.
    std::rotate(lines_.begin(), lines_.begin() + (newest_ + 1) % count, lines_.end());
    // With 5 lines, newest_ 1 and a new limit of 3, the rotation gives the old slots 2, 3, 4, 0,
    // 1; dropping two from the front keeps 4, 0, 1, and slot 2 is then the newest.
    lines_.erase(lines_.begin(), lines_.end() - max_lines_);
    newest_ = max_lines_ - 1;
    changes_.repaint_all = true;
}

std::int32_t ViewerLines::WrapWidth() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return wrap_width_;
}

void ViewerLines::SetWrapWidth(std::int32_t columns) {
    std::lock_guard<std::mutex> hold(mutex_);
    // At least 1, so that AppendLocked moves forward on each pass. Lines already held are not
    // wrapped again.
    wrap_width_ = std::max<std::int32_t>(columns, 1);
}

void ViewerLines::DirtyRow(std::int32_t row) {
    if (changes_.first_row < 0 || row < changes_.first_row) changes_.first_row = row;
    if (row > changes_.last_row) changes_.last_row = row;
}

void ViewerLines::NewLineLocked() {
    auto count = static_cast<std::int32_t>(lines_.size());
    if (count < max_lines_) {
        lines_.emplace_back();
        newest_ = count;
        DirtyRow(count);
        changes_.grew = true;
        return;
    }
    // Full: the oldest line becomes the newest, and every row moves up.
    newest_ = (newest_ + 1) % count;
    lines_[static_cast<std::size_t>(newest_)].clear();
    changes_.repaint_all = true;
}

void ViewerLines::AppendLocked(std::string_view text) {
    // Clear leaves no line at all, and the code below indexes newest_.
    if (lines_.empty()) NewLineLocked();
    const auto width = static_cast<std::size_t>(wrap_width_);
    while (!text.empty() && lines_[static_cast<std::size_t>(newest_)].size() + text.size() > width) {
        std::string& line = lines_[static_cast<std::size_t>(newest_)];
        if (line.size() >= width) {
            // Nothing more fits on this line.
            NewLineLocked();
            continue;
        }
        // With a width of 10 and 7 characters on the line, room is 3: of "ab cdefg" the part "ab "
        // goes on this line, while "abcdefg" has no break in its first 3 and is cut to "abc".
        std::size_t room = width - line.size();
        // Break after the last blank or punctuation that fits; a word longer
        // than the room is cut hard.
        std::size_t cut = room;
        while (cut > 0 && IsWordChar(text[cut - 1])) --cut;
        if (cut == 0) cut = room;
        line.append(text.substr(0, cut));
        text.remove_prefix(cut);
        // The newest line is the last display row, whatever its slot in the ring.
        DirtyRow(static_cast<std::int32_t>(lines_.size()) - 1);
        NewLineLocked();
    }
    lines_[static_cast<std::size_t>(newest_)].append(text);
    DirtyRow(static_cast<std::int32_t>(lines_.size()) - 1);
}

void ViewerLines::AddTextLocked(std::string_view text) {
    if (lines_.empty()) NewLineLocked();
    std::string pending;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            AppendLocked(pending);
            NewLineLocked();
            pending.clear();
            continue;
        }
        if (c == '\r') continue;
        if (c == '\t') {
            // A tab fills to the next multiple of 8 with at least one blank: from column 5 it adds
            // 3, from column 8 it adds 8.
            std::size_t column = lines_[static_cast<std::size_t>(newest_)].size() + pending.size();
            do {
                pending += ' ';
                ++column;
            } while (column % 8 != 0);
        } else if (c < 32) {
            pending += '^';
            // Byte 3 becomes ^C and byte 27 becomes ^[.
            pending += static_cast<char>(c + 64);
        } else {
            pending += ch;
        }
        if (pending.size() > kPendingFlush) {
            AppendLocked(pending);
            pending.clear();
        }
    }
    AppendLocked(pending);
}

void ViewerLines::NewLine() {
    std::lock_guard<std::mutex> hold(mutex_);
    NewLineLocked();
}

void ViewerLines::AppendText(std::string_view text) {
    std::lock_guard<std::mutex> hold(mutex_);
    AppendLocked(text);
}

void ViewerLines::AddText(std::string_view text) {
    std::lock_guard<std::mutex> hold(mutex_);
    AddTextLocked(text);
}

void ViewerLines::AddBuffer(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        // The mutex is released between pieces, so a painter need not wait for a long buffer;
        // another writer's text may land in between.
        std::size_t n = std::min(count, kBufferPiece);
        AddText(std::string_view(reinterpret_cast<const char*>(bytes), n));
        bytes += n;
        count -= n;
    }
}

void ViewerLines::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
    newest_ = 0;
    changes_.repaint_all = true;
}

std::int32_t ViewerLines::Count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<std::int32_t>(lines_.size());
}

std::vector<std::string> ViewerLines::Rows(std::int32_t first, std::int32_t last,
                                           std::int32_t* count) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto n = static_cast<std::int32_t>(lines_.size());
    *count = n;
    std::vector<std::string> rows;
    first = std::max<std::int32_t>(first, 0);
    // An empty ring gives last -1, so the loop and its remainder by n are not reached.
    last = std::min(last, n - 1);
    for (std::int32_t r = first; r <= last; ++r)
        rows.push_back(lines_[static_cast<std::size_t>((r + newest_ + 1) % n)]);
    return rows;
}

ViewerLines::Changes ViewerLines::TakeChanges() {
    std::lock_guard<std::mutex> hold(mutex_);
    Changes taken = changes_;
    changes_ = Changes{};
    return taken;
}

}  // namespace ViewerControl
