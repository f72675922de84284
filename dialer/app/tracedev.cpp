/*
 * Collects trace text in a small buffer and passes it on in chunks to the function given to Open.
 * AssignTraceDevice connects the shared device to the exports and then sends the link layer's
 * lines through it. One mutex covers the buffer, its count and the receiver.
 */
#include "dialer/app/tracedev.h"

#include <cstring>

#include "dialer/app/dialstuff.h"
#include "dialer/link/link_trace.h"

namespace tracedev {

void TraceDevice::Open(Put put) {
    std::lock_guard<std::mutex> lock(mutex_);
    put_ = std::move(put);
    count_ = 0;
}

void TraceDevice::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked();
    put_ = nullptr;
}

// The caller already holds mutex_, which is not recursive. The receiver runs under that lock too,
// so it must not write to this device.
void TraceDevice::FlushLocked() {
    if (count_ > 0 && put_) put_(buffer_, static_cast<int>(count_));
    count_ = 0;
}

void TraceDevice::Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (char c : text) {
        buffer_[count_++] = c;
        if (count_ == kBufferSize || c == '\n') FlushLocked();
    }
}

void TraceDevice::WriteLine(std::string_view line) {
    // One lock for the whole line, so lines of two threads never interleave.
    std::lock_guard<std::mutex> lock(mutex_);
    auto put = [this](char c) {
        buffer_[count_++] = c;
        if (count_ == kBufferSize) FlushLocked();
    };
    for (char c : line) put(c);
    put('\r');
    put('\n');
    FlushLocked();
}

void TraceDevice::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked();
}

TraceDevice& Output() {
    static TraceDevice device;
    return device;
}

void TRACE_LINE(std::string_view line) { Output().WriteLine(line); }

// The receiver keeps a reference, so exports must outlive its use by the device.
void AssignTraceDevice(DialerExports& exports) {
    // The receiver takes the low 16 bits of the count; chunks are at most 128.
    Output().Open([&exports](const char* data, int count) { exports.puttracedata(data, count & 0xFFFF); });
    LINK_TRACE::SET_SINK([](std::string_view line) { TRACE_LINE(line); });
}

}  // namespace tracedev
