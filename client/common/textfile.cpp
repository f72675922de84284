/*
 * Buffers text and leaves the real input and output to the device functions held in the object.
 * Each public call holds the lock from start to end, while Put relies on its caller for it, so the
 * text and line end of one WriteLn stay together.
 */
#include "client/common/textfile.h"

#include <algorithm>
#include <cstring>

namespace TextFiles {

int TextFile::Open(Mode m) {
    std::lock_guard<std::mutex> hold(lock_);
    // Set before the open operation runs, so that it can see the requested mode and replace it.
    mode = m;
    buf_pos = 0;
    return open_func != nullptr ? open_func(*this) : 0;
}

int TextFile::Rewrite() { return Open(Mode::Output); }
int TextFile::Reset() { return Open(Mode::Input); }
int TextFile::Append() { return Open(Mode::InOut); }

int TextFile::Put(std::string_view text) {
    if (mode != Mode::Output && mode != Mode::InOut) return kNotOpenForOutput;
    const std::size_t size = std::min(buf_size, kBufSize);
    while (!text.empty()) {
        // With 120 of 128 bytes used, a 20-byte text puts in 8, hands the buffer over and puts the
        // other 12 at its start.
        std::size_t n = std::min(text.size(), size - buf_pos);
        std::memcpy(buffer + buf_pos, text.data(), n);
        buf_pos += n;
        text.remove_prefix(n);
        if (buf_pos >= size) {
            int rc = inout_func != nullptr ? inout_func(*this) : 0;
            // A device that kept the buffer full would stop all output.
            if (buf_pos >= size) buf_pos = 0;
            if (rc != 0) return rc;
        }
    }
    return 0;
}

int TextFile::Write(std::string_view text) {
    std::lock_guard<std::mutex> hold(lock_);
    int rc = Put(text);
    if (rc == 0 && flush_func != nullptr) rc = flush_func(*this);
    return rc;
}

int TextFile::WriteLn(std::string_view text) {
    std::lock_guard<std::mutex> hold(lock_);
    int rc = Put(text);
    if (rc == 0) rc = Put("\n");
    if (rc == 0 && flush_func != nullptr) rc = flush_func(*this);
    return rc;
}

int TextFile::Close() {
    std::lock_guard<std::mutex> hold(lock_);
    // A failing last output returns before the close operation, so the mode stays as it was and
    // the text stays with the device's buffer position.
    if ((mode == Mode::Output || mode == Mode::InOut) && buf_pos > 0 && inout_func != nullptr) {
        int rc = inout_func(*this);
        if (rc != 0) return rc;
    }
    // A device with a close operation must set the mode itself; it is set below only when there is
    // none.
    if (close_func != nullptr) return close_func(*this);
    if (mode == Mode::Closed) return kFileNotOpen;
    mode = Mode::Closed;
    return 0;
}

}  // namespace TextFiles
