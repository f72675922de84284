/*
 * Forwards the calls of the links, the engine and the script to the current line object, and
 * answers for an idle line when there is none. LINE_OPEN puts a new object in place for each
 * attempt and LINE_CLOSE takes it away, while callers keep this one object. swap_ guards that
 * exchange against WAIT_READ alone; the other methods read line_ without it, so they must not run
 * beside an open or a close.
 */
#include "dialer/app/dial_line.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win32/comm.h"
#include "platform/win32/handle.h"

CommDialLine::~CommDialLine() { LINE_CLOSE(); }

bool CommDialLine::COMM_GET_CHAR(std::uint8_t& byte) { return line_ && line_->COMM_GET_CHAR(byte); }

std::int32_t CommDialLine::COMM_WRITE(const std::uint8_t* data, std::int32_t length) {
    return line_ ? line_->COMM_WRITE(data, length) : 0;
}

std::int32_t CommDialLine::COMM_FREE() { return line_ ? line_->COMM_FREE() : 0; }

CallState CommDialLine::CALL_STATE() { return line_ ? line_->CALL_STATE() : csIdle; }

void CommDialLine::LINE_OPEN(std::uint32_t device_id) {
    // Built before the lock is taken, so a wait starting meanwhile is not held up. The old object
    // goes at the end of the method, after the lock is released.
    auto fresh = std::make_unique<TCommLine>(device_id);
    std::unique_ptr<TCommLine> old;
    {
        std::lock_guard<std::mutex> lock(swap_);
        old = std::move(line_);
        line_ = std::move(fresh);
    }
}

void CommDialLine::LINE_CLOSE() {
    std::unique_ptr<TCommLine> old;
    {
        std::lock_guard<std::mutex> lock(swap_);
        old = std::move(line_);
    }
    // Destroyed outside the lock: closing may take the line layer's own.
}

ShortString CommDialLine::LINE_GET_NAME() { return line_ ? line_->LINE_GET_NAME() : ShortString(); }

std::int32_t CommDialLine::LINE_GET_DEVCONFIG(std::vector<std::uint8_t>& config) {
    config.clear();
    if (!line_) return tapi::LINEERR_INVALLINEHANDLE;
    tapi::VARSTRING* block = VARSTRING_NEW(1024);
    if (!block) return tapi::LINEERR_NOMEM;
    const std::int32_t result = line_->LINE_GET_DEVCONFIG(block);
    if (result == 0) {
        // The string part stays inside the block whatever its header says.
        std::uint32_t size = block->dwStringSize;
        // These are unsigned numbers, so the subtraction is made only where it cannot wrap: a
        // total of 100 and an offset of 40 leave 60, and a size of 90 is cut to that.
        const std::uint32_t room = block->dwTotalSize > block->dwStringOffset
                                       ? block->dwTotalSize - block->dwStringOffset
                                       : 0;
        if (size > room) size = room;
        const std::uint8_t* data = VARSTRING_DATA(block);
        // Copied out before the block is freed; after a failed call config stays empty.
        config.assign(data, data + size);
    }
    VARSTRING_FREE(block);
    return result;
}

void CommDialLine::LINE_SET_DEVCONFIG(std::span<const std::uint8_t> config) {
    if (!line_) return;
    tapi::VARSTRING* block = VARSTRING_NEW(static_cast<std::uint32_t>(config.size()));
    if (!block) return;
    // An empty span may have a null data pointer, which memcpy must not be given even for 0 bytes.
    if (!config.empty()) std::memcpy(VARSTRING_DATA(block), config.data(), config.size());
    block->dwStringSize = static_cast<std::uint32_t>(config.size());
    line_->LINE_SET_DEVCONFIG(block);
    VARSTRING_FREE(block);
}

void CommDialLine::LINE_DIAL(const ShortString& number) {
    if (line_) line_->LINE_DIAL(number);
}

void CommDialLine::LINE_HANGUP() {
    if (line_) line_->LINE_HANGUP();
}

std::int32_t CommDialLine::REPLY_CODE() { return line_ ? line_->reply_code : 0; }

void CommDialLine::WAIT_READ(std::uint32_t ms) {
    win32::HANDLE event = 0;
    {
        // The lock covers the copy of the handle and not the wait, or an open or close would stand
        // still for up to ms.
        std::lock_guard<std::mutex> lock(swap_);
        if (line_) event = line_->read_event;
    }
    // A handle closed meanwhile fails the wait at once: then the time passes here.
    if (event == 0 || win32::WaitForSingleObject(event, ms) == win32::WAIT_FAILED)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool CommDialLine::GetChar(std::uint8_t& byte) { return COMM_GET_CHAR(byte); }

bool CommDialLine::PutChar(std::uint8_t byte) { return line_ && line_->COMM_PUT_CHAR(byte); }

void CommDialLine::Flush() {
    if (line_) line_->COMM_FLUSH();
}

void CommDialLine::SetCtsFlow(bool on) {
    if (line_) line_->COMM_SET_CTS_FLOW(on);
}

void CommDialLine::EscapeFunction(Function f) {
    if (!line_) return;
    std::uint32_t code = win32::SETDTR;
    switch (f) {
        case Function::SetDtr: code = win32::SETDTR; break;
        case Function::ClearDtr: code = win32::CLRDTR; break;
        case Function::SetRts: code = win32::SETRTS; break;
        case Function::ClearRts: code = win32::CLRRTS; break;
    }
    win32::EscapeCommFunction(line_->comm_handle, code);
}

void CommDialLine::SetBreak(bool on) {
    if (line_) win32::EscapeCommFunction(line_->comm_handle, on ? win32::SETBREAK : win32::CLRBREAK);
}

std::int32_t CommDialLine::CommHandle() const {
    return line_ ? static_cast<std::int32_t>(line_->comm_handle) : -1;
}
