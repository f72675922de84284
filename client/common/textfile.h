// A text file of the run-time library's kind with a device of the user's
// own: the record holds the mode, a 128-byte buffer and four device
// operations. Write collects text in the buffer and hands every full buffer
// to the output operation; the flush operation runs at the end of every
// Write and WriteLn; Close hands what is left to the output operation, then
// runs the close operation. Writers on several threads are served one at a
// time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace TextFiles {

class TextFile;
using DeviceFunc = int (*)(TextFile& f);

enum class Mode { Closed, Input, Output, InOut };

// I/O results of the run-time library.
inline constexpr int kFileNotOpen = 103;
inline constexpr int kNotOpenForOutput = 105;

class TextFile {
public:
    static constexpr std::size_t kBufSize = 128;

    // Open for writing from the start, for reading, or for appending; each
    // runs the open operation (which may change the mode) and returns its
    // result.
    int Rewrite();
    int Reset();
    int Append();
    // 0, or kNotOpenForOutput, or the first failing operation's result.
    int Write(std::string_view text);
    int WriteLn(std::string_view text = {});
    int Close();

    // The record, for the device operations (called with the record's lock
    // held, so they must not write to the same file).
    Mode mode = Mode::Closed;
    std::size_t buf_size = kBufSize;
    std::size_t buf_pos = 0;
    char buffer[kBufSize] = {};
    DeviceFunc open_func = nullptr;
    DeviceFunc inout_func = nullptr;
    DeviceFunc flush_func = nullptr;
    DeviceFunc close_func = nullptr;
    void* user_data = nullptr;
    std::string name;

private:
    int Open(Mode m);
    int Put(std::string_view text);

    std::mutex lock_;
};

}  // namespace TextFiles
