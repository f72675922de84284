// The disk copy of the stack's trace text: a file appended to when it is
// there and made new when it is not (an existing file is never replaced).
// Blocks go out whole as they come, unbuffered, so a file that cannot take
// them says so at once.
#pragma once

#include <string>
#include <string_view>

namespace man1 {

class TraceTextFile {
public:
    TraceTextFile() = default;
    ~TraceTextFile();
    TraceTextFile(const TraceTextFile&) = delete;
    TraceTextFile& operator=(const TraceTextFile&) = delete;

    // Names the file; false for a name no file can have (empty, or holding
    // a NUL). Closes a file still open.
    bool Assign(std::string_view name);
    // Opens the named file for appending; false when there is none or it
    // cannot be opened for writing.
    bool Append();
    // Makes the named file; false when it exists already or cannot be made.
    bool Create();
    // All of the bytes, or false.
    bool Write(std::string_view bytes);
    // False when the file was not open or closing it failed.
    bool Close();

    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace man1
