// The dialer's standard text output: a text device with a 128-byte buffer
// whose flush hands the buffered bytes to the stack's trace, so every trace
// line of the dialer, the line and the links ends in the stack's trace ring
// in chunks of at most 128 bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

class DialerExports;

namespace tracedev {

inline constexpr std::size_t kBufferSize = 128;

class TraceDevice {
public:
    using Put = std::function<void(const char* data, int count)>;

    TraceDevice() = default;
    explicit TraceDevice(Put put) : put_(std::move(put)) {}

    // Opened for output: writes reach `put`; before that they are dropped.
    void Open(Put put);
    void Close();
    // Buffered; the buffer goes out when it is full and after every line end.
    void Write(std::string_view text);
    // The text and a line end (CR LF).
    void WriteLine(std::string_view line);
    void Flush();

private:
    void FlushLocked();

    std::mutex mutex_;  // the main thread and the pump thread both write
    Put put_;
    char buffer_[kBufferSize] = {};
    std::size_t count_ = 0;
};

// The program's standard output.
TraceDevice& Output();
// Binds the standard output to the stack's trace through the exports and
// points the link layer's trace at it.
void AssignTraceDevice(DialerExports& exports);
void TRACE_LINE(std::string_view line);

}  // namespace tracedev
