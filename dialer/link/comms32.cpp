/*
 * Places modem calls through TAPI and moves their bytes over the serial port with overlapped reads
 * and writes. START has to run before a TCommLine is built, because the constructor opens its line
 * with APP_HANDLE. LINE_DIAL starts a call, TAPI reports its progress to LINE_CALLBACK, and
 * LINE_EVENT attaches the port once the call is connected. COMM_PUMP then moves data between the
 * driver and two rings, which the other COMM methods fill and drain. The live_lock mutex keeps the
 * closing of a line and the delivery of a callback apart.
 */
#include "dialer/link/comms32.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "client/common/strstuff.h"
#include "client/common/windosex.h"
#include "dialer/link/link_trace.h"
#include "platform/win32/error.h"

namespace comms32 {
// Set by START and passed to lineOpen and lineGetDevCaps; 0 while TAPI is not initialized.
tapi::HLINEAPP APP_HANDLE = 0;
std::uint32_t DEVICE_COUNT = 0;
}  // namespace comms32

namespace {

constexpr std::uint32_t API_VERSION = 0x00010004;  // TAPI 1.4
// The TAPI device class used both to fetch a call's port handle and to read, edit and store the
// modem's configuration.
constexpr const char* DATAMODEM = "comm/datamodem";

// The line objects that callbacks may reach, by instance key. Keys are not
// reused, so a callback meant for an earlier attempt's object never finds
// the object of a later one, even at the same address.
std::mutex live_lock;
std::map<std::uintptr_t, TCommLine*> live_lines;
std::uintptr_t next_instance = 1;

void TraceError(const char* what, std::uint32_t error) {
    ShortString line(what);
    line.append(windosex::SYS_ERROR_TEXT(false, static_cast<std::int32_t>(error)).view());
    LINK_TRACE::LINE(line.view());
}

// A block whose string part lies inside it.
bool Sound(const tapi::VARSTRING* b) {
    // The offset is checked before it is subtracted, so the unsigned difference cannot wrap. With
    // a total of 100 and an offset of 40, a string size of 60 passes and 61 fails.
    return b && b->dwTotalSize >= sizeof(tapi::VARSTRING) && b->dwStringOffset <= b->dwTotalSize &&
           b->dwStringSize <= b->dwTotalSize - b->dwStringOffset;
}

}  // namespace

// ---- Configuration blocks

tapi::VARSTRING* VARSTRING_NEW(std::uint32_t size) {
    // The size counts only the string part; the header comes on top. The zeroed block starts with
    // an empty string placed right behind the header. The result is nullptr when memory runs out,
    // and otherwise belongs to the caller until VARSTRING_FREE.
    const std::uint32_t total = size + static_cast<std::uint32_t>(sizeof(tapi::VARSTRING));
    auto* b = static_cast<tapi::VARSTRING*>(std::calloc(1, total));
    if (!b) return nullptr;
    b->dwTotalSize = total;
    b->dwStringOffset = sizeof(tapi::VARSTRING);
    return b;
}

void VARSTRING_FREE(tapi::VARSTRING* block) { std::free(block); }

std::uint8_t* VARSTRING_DATA(tapi::VARSTRING* block) {
    return reinterpret_cast<std::uint8_t*>(block) + block->dwStringOffset;
}

const std::uint8_t* VARSTRING_DATA(const tapi::VARSTRING* block) {
    return reinterpret_cast<const std::uint8_t*>(block) + block->dwStringOffset;
}

bool VARSTRING_EQUAL(const tapi::VARSTRING* a, const tapi::VARSTRING* b) {
    // A null or malformed block equals nothing, not even itself, and the sizes must match before
    // the bytes are compared.
    if (!Sound(a) || !Sound(b)) return false;
    return a->dwStringFormat == b->dwStringFormat && a->dwStringSize == b->dwStringSize &&
           std::memcmp(VARSTRING_DATA(a), VARSTRING_DATA(b), a->dwStringSize) == 0;
}

// ---- Serial port

// Rings empty, nothing pending, no port and no events: the members' own
// initial values.
TCommPort::TCommPort() = default;

TCommPort::~TCommPort() { COMM_DONE(); }

void TCommPort::CLOSE_EVENTS() {
    if (read_event) win32::CloseHandle(read_event);
    if (write_event) win32::CloseHandle(write_event);
    read_event = write_event = 0;
}

// Takes over the handle, which COMM_DONE or LINE_HANGUP later closes. The purge runs on the new
// handle, so the rings start empty and what the port had queued is dropped.
void TCommPort::COMM_ATTACH(win32::HANDLE handle) {
    comm_handle = handle;
    COMM_PURGE();
    CLOSE_EVENTS();
    read_event = win32::CreateEvent(true, false);
    write_event = win32::CreateEvent(true, false);
    read_record = win32::OVERLAPPED{};
    read_record.hEvent = read_event;
    write_record = win32::OVERLAPPED{};
    write_record.hEvent = write_event;
    event_wait_record = win32::OVERLAPPED{};
    // Shares the read event, so one wait covers both the first character and the completion of a
    // read.
    event_wait_record.hEvent = read_event;
    // Nothing of an earlier port is outstanding on the new one.
    read_pending = write_pending = 0;
    win32::COMMTIMEOUTS t;
    t.ReadIntervalTimeout = win32::MAXDWORD;  // a read returns at once with what has come
    win32::SetCommTimeouts(comm_handle, &t);
    // Asks for driver queues of 4096 bytes in and 2048 out. A refusal is only traced, and the port
    // is used with the queues it has.
    if (!win32::SetupComm(comm_handle, 4096, 2048)) {
        ShortString line("setupcomm failed.");
        line.append(strstuff::ISTR(static_cast<std::int32_t>(win32::GetLastError())).view());
        LINK_TRACE::LINE(line.view());
    }
    // The mask comes before the wait, since WaitCommEvent reports only events that are enabled in
    // it.
    win32::SetCommMask(comm_handle, win32::EV_RXCHAR);
    // The first character signals the read event, which the packet pump
    // waits on.
    win32::WaitCommEvent(comm_handle, &comm_event_mask, &event_wait_record);
}

// The purge needs the handle still open, so it comes before the close. Handles are set to 0
// afterwards, so a repeated call, such as the one from the base destructor after LINE_CLOSE,
// closes nothing twice.
void TCommPort::COMM_DONE() {
    COMM_PURGE();
    if (comm_handle) win32::CloseHandle(comm_handle);
    comm_handle = 0;
    CLOSE_EVENTS();
}

void TCommPort::COMM_PURGE() {
    receive_write_index = receive_read_index = 0;
    transmit_write_index = transmit_read_index = 0;
    receive_count = transmit_count = 0;
    write_pending = 0;
    win32::PurgeComm(comm_handle, win32::PURGE_TXABORT | win32::PURGE_RXABORT);
    // A read that has ended (aborted just now, or done before the purge and
    // not yet collected) is purged with the ring: its bytes and count belong
    // to the ring as it was.
    if (read_pending && win32::HasOverlappedIoCompleted(&read_record)) read_pending = 0;
}

// Reads the current settings first so that only the CTS flag changes; if they cannot be read, the
// port stays as it is.
void TCommPort::COMM_SET_CTS_FLOW(bool on) {
    win32::DCB dcb;
    if (!win32::GetCommState(comm_handle, &dcb)) return;
    dcb.fOutxCtsFlow = on ? 1 : 0;
    win32::SetCommState(comm_handle, &dcb);
}

// Queues as much as fits and returns that count, so the caller has to offer the rest again. With
// 30 bytes free and 100 offered, 30 are taken. Null data or a negative length queues nothing but
// still pumps the port.
std::int32_t TCommPort::COMM_WRITE(const std::uint8_t* data, std::int32_t length) {
    if (!data || length < 0) length = 0;
    if (length > COMM_RING - transmit_count) length = COMM_RING - transmit_count;
    std::int32_t taken = 0;
    while (taken < length) {
        std::int32_t piece = length - taken;
        // Copies up to the end of the ring at most; a second round puts the remainder at its
        // start.
        if (piece > COMM_RING - transmit_write_index) piece = COMM_RING - transmit_write_index;
        std::memcpy(transmit_ring + transmit_write_index, data + taken, static_cast<std::size_t>(piece));
        transmit_write_index += piece;
        if (transmit_write_index == COMM_RING) transmit_write_index = 0;
        taken += piece;
    }
    transmit_count += length;
    COMM_FLUSH();
    return length;
}

// Bytes handed to the driver still count as used until their write completes, so new data cannot
// overwrite what is being sent.
std::int32_t TCommPort::COMM_FREE() { return COMM_RING - transmit_count; }

// Only stores the byte; it goes out at the next pump, so a run of characters should be followed by
// COMM_FLUSH. False means the ring is full and the byte was not taken.
bool TCommPort::COMM_PUT_CHAR(std::uint8_t byte) {
    if (transmit_count >= COMM_RING) return false;
    transmit_ring[transmit_write_index] = byte;
    if (++transmit_write_index == COMM_RING) transmit_write_index = 0;
    ++transmit_count;
    return true;
}

// Pumps before looking, so a caller that loops until false also keeps reads and writes going.
bool TCommPort::COMM_GET_CHAR(std::uint8_t& byte) {
    COMM_PUMP();
    if (receive_count <= 0) return false;
    byte = receive_ring[receive_read_index];
    if (++receive_read_index == COMM_RING) receive_read_index = 0;
    --receive_count;
    return true;
}

void TCommPort::COMM_FLUSH() { COMM_PUMP(); }

// One round without waiting: collects a finished read, starts the next one, then does the same for
// writes. At most one read and one write are outstanding, because each direction has a single
// OVERLAPPED record.
void TCommPort::COMM_PUMP() {
    std::uint32_t n = 0;
    // A transfer counts as done only when its record says it completed. The
    // read event is no proof: the first-character wait shares it, and a
    // completion may set it just before the reset below.
    if (read_pending) {
        // The last argument makes this a poll. ERROR_IO_INCOMPLETE means the read is still
        // running, so its record and its part of the ring must be left alone.
        if (win32::GetOverlappedResult(comm_handle, &read_record, &n, false)) {
            receive_write_index += static_cast<std::int32_t>(n);
            if (receive_write_index >= COMM_RING) receive_write_index = 0;
            receive_count += static_cast<std::int32_t>(n);
            read_pending = 0;
        } else if (win32::GetLastError() != win32::ERROR_IO_INCOMPLETE) {
            read_pending = 0;  // ended without bytes (aborted, or the port went)
        }
    }
    if (!read_pending) {
        std::int32_t room = COMM_RING - receive_count;
        // A read needs one unbroken stretch, so it is limited by both the free space and the
        // distance to the ring's end. With 50 bytes free and 10 before the end it asks for 10. The
        // index can therefore reach COMM_RING but not pass it, and wrapping to 0 is enough.
        if (room > COMM_RING - receive_write_index) room = COMM_RING - receive_write_index;
        if (room > 0) {
            n = 0;
            if (win32::ReadFile(comm_handle, receive_ring + receive_write_index, static_cast<std::uint32_t>(room), &n,
                                &read_record)) {
                // A read may finish at once, even with no bytes; it is then counted here and
                // nothing stays pending.
                if (n > 0) {
                    receive_write_index += static_cast<std::int32_t>(n);
                    if (receive_write_index >= COMM_RING) receive_write_index = 0;
                    receive_count += static_cast<std::int32_t>(n);
                }
            } else if (const std::uint32_t error = win32::GetLastError(); error == win32::ERROR_IO_PENDING) {
                read_pending = 1;
            } else {
                TraceError("readfile returned ", error);
                win32::ClearCommError(comm_handle, nullptr, nullptr);
            }
        }
    }
    win32::ResetEvent(read_event);
    // A read that ended between its start and the reset still wakes the
    // pump's wait.
    if (read_pending && win32::HasOverlappedIoCompleted(&read_record)) win32::SetEvent(read_event);

    if (write_pending) {
        if (win32::GetOverlappedResult(comm_handle, &write_record, &n, false)) {
            transmit_read_index += static_cast<std::int32_t>(n);
            if (transmit_read_index >= COMM_RING) transmit_read_index = 0;
            transmit_count -= static_cast<std::int32_t>(n);
            write_pending = 0;
        } else if (win32::GetLastError() != win32::ERROR_IO_INCOMPLETE) {
            write_pending = 0;
        }
    }
    if (transmit_count > 0 && !write_pending) {
        std::int32_t length = transmit_count;
        // Data that wraps goes out in two writes. With 50 bytes queued and 10 of them before the
        // ring's end, this write sends 10 and a later pump sends the 40 at the start.
        if (length > COMM_RING - transmit_read_index) length = COMM_RING - transmit_read_index;
        n = 0;
        if (win32::WriteFile(comm_handle, transmit_ring + transmit_read_index, static_cast<std::uint32_t>(length),
                             &n, &write_record)) {
            ShortString line("n = ");
            line.append(strstuff::ISTR(static_cast<std::int32_t>(n)).view());
            LINK_TRACE::LINE(line.view());
            transmit_read_index += static_cast<std::int32_t>(n);
            if (transmit_read_index >= COMM_RING) transmit_read_index = 0;
            transmit_count -= static_cast<std::int32_t>(n);
        } else if (const std::uint32_t error = win32::GetLastError(); error == win32::ERROR_IO_PENDING) {
            // The bytes stay in the ring and in transmit_count until a later pump finds the write
            // complete.
            write_pending = 1;
        } else {
            TraceError("writefile returned ", error);
            win32::ClearCommError(comm_handle, nullptr, nullptr);
        }
    }
    win32::ClearCommError(comm_handle, nullptr, nullptr);
}

// ---- TAPI line

TCommLine::TCommLine(std::uint32_t device) : device_id(device) {
    {
        // The line is registered before it is opened, because TAPI may call back with this key as
        // soon as lineOpen runs.
        std::lock_guard<std::mutex> g(live_lock);
        instance = next_instance++;
        live_lines[instance] = this;
    }
    // Without call privileges the line is used for outgoing calls only.
    tapi::lineOpen(comms32::APP_HANDLE, device_id, &line_handle, API_VERSION, 0, instance,
                   tapi::LINECALLPRIVILEGE_NONE, 0, nullptr);
}

TCommLine::~TCommLine() { LINE_CLOSE(); }

// The object leaves the table first, then the port is closed, then the line. LINE_CALLBACK holds
// the same lock while it works on an object, so the erase waits for a running callback to finish.
void TCommLine::LINE_CLOSE() {
    {
        // Once this returns no callback runs on the object any more.
        std::lock_guard<std::mutex> g(live_lock);
        live_lines.erase(instance);
    }
    COMM_DONE();
    if (line_handle) tapi::lineClose(line_handle);
    line_handle = 0;
    call_handle = 0;
    dial_request = 0;
}

// The name is copied out of a fixed block on the stack. It ends at a zero byte, at the block's end
// or at the ShortString limit, whichever comes first. A failed query or an offset of 0 or outside
// the block gives an empty name.
ShortString TCommLine::LINE_GET_NAME() {
    constexpr std::uint32_t SIZE = 1028;
    alignas(tapi::LINEDEVCAPS) std::uint8_t block[SIZE] = {};
    auto* caps = reinterpret_cast<tapi::LINEDEVCAPS*>(block);
    caps->dwTotalSize = SIZE;
    if (tapi::lineGetDevCaps(comms32::APP_HANDLE, device_id, API_VERSION, 0, caps) != 0) return ShortString();
    const std::uint32_t at = caps->dwLineNameOffset;
    if (at == 0 || at >= SIZE) return ShortString();
    const char* text = reinterpret_cast<const char*>(block + at);
    std::size_t length = 0;
    while (at + length < SIZE && length < ShortString::kMax && text[length] != 0) ++length;
    return ShortString(std::string_view(text, length));
}

void TCommLine::LINE_DIAL(const ShortString& number) {
    tapi::LINECALLPARAMS params{};
    params.dwTotalSize = sizeof params;
    params.dwBearerMode = tapi::LINEBEARERMODE_VOICE;
    params.dwMediaMode = tapi::LINEMEDIAMODE_DATAMODEM;
    params.dwCallParamFlags = tapi::LINECALLPARAMFLAGS_IDLE;
    params.dwAddressMode = tapi::LINEADDRESSMODE_ADDRESSID;
    // State and reply code are reset before the call is made, so that results of an earlier
    // attempt are not taken for this one.
    call_state = csDialling;
    reply_code = 0;
    const std::string destination = number.str();
    const std::int32_t r = tapi::lineMakeCall(line_handle, &call_handle,
                                              destination.empty() ? nullptr : destination.c_str(), 0, &params);
    // lineMakeCall works asynchronously: a positive result is the request number that the matching
    // LINE_REPLY will carry. Zero in dial_request means that no reply is awaited.
    dial_request = r > 0 ? r : 0;
}

void TCommLine::LINE_HANGUP() {
    tapi::lineDrop(call_handle, nullptr, 0);
    call_state = csIdle;
    tapi::lineDeallocateCall(call_handle);
    // Whatever that call still reports is for a call this object no longer has.
    call_handle = 0;
    dial_request = 0;
    // The port is purged while its handle is still open. Clearing the handle afterwards keeps a
    // later COMM_DONE from closing it again.
    COMM_PURGE();
    if (comm_handle) win32::CloseHandle(comm_handle);
    comm_handle = 0;
}

// Returns 0 when the call has no usable handle; otherwise the caller takes over the handle and has
// to close it.
win32::HANDLE TCommLine::LINE_GET_COMM_HANDLE() {
    tapi::VARSTRING* id = VARSTRING_NEW(1024);
    if (!id) return 0;
    win32::HANDLE handle = 0;
    if (tapi::lineGetID(0, 0, call_handle, tapi::LINECALLSELECT_CALL, id, DATAMODEM) == 0 && Sound(id) &&
        id->dwStringSize >= sizeof handle)
        std::memcpy(&handle, VARSTRING_DATA(id), sizeof handle);
    VARSTRING_FREE(id);
    return handle;
}

std::int32_t TCommLine::LINE_GET_DEVCONFIG(tapi::VARSTRING* block) {
    return tapi::lineGetDevConfig(device_id, block, DATAMODEM);
}

void TCommLine::LINE_SET_DEVCONFIG(const tapi::VARSTRING* block) {
    if (!Sound(block)) return;
    tapi::lineSetDevConfig(device_id, VARSTRING_DATA(block), block->dwStringSize, DATAMODEM);
}

// True means the user changed the configuration: the old block is freed and the caller's pointer
// now owns the new one. On false, whether through an error, a cancelled dialog or an unchanged
// result, the caller's block stays as it was.
bool TCommLine::LINE_CONFIG_DIALOG(std::uint32_t owner_window, tapi::VARSTRING*& block) {
    if (!Sound(block)) return false;
    tapi::VARSTRING* fresh = VARSTRING_NEW(1024);
    if (!fresh) return false;
    if (tapi::lineConfigDialogEdit(device_id, owner_window, DATAMODEM, VARSTRING_DATA(block), block->dwStringSize,
                                   fresh) != 0 ||
        VARSTRING_EQUAL(fresh, block)) {
        VARSTRING_FREE(fresh);
        return false;
    }
    VARSTRING_FREE(block);
    block = fresh;
    return true;
}

// Runs under live_lock, called from LINE_CALLBACK. Messages for another call or another request
// are dropped, so late reports of an earlier call do not change the state.
void TCommLine::LINE_EVENT(std::uint32_t device, std::uint32_t message, std::uintptr_t param1,
                           std::uintptr_t param2) {
    switch (message) {
        case tapi::LINE_CALLSTATE:
            if (call_handle == 0 || device != call_handle) return;
            last_call_state = static_cast<std::uint32_t>(param1);
            switch (param1) {
                case tapi::LINECALLSTATE_BUSY: call_state = csBusy; break;
                case tapi::LINECALLSTATE_CONNECTED:
                    call_state = csConnected;
                    // The port handle belongs to the call, so it can be fetched only now that the
                    // call is connected.
                    COMM_ATTACH(LINE_GET_COMM_HANDLE());
                    break;
                case tapi::LINECALLSTATE_DISCONNECTED: call_state = csDisconnected; break;
                default: break;
            }
            break;
        case tapi::LINE_REPLY:
            if (dial_request == 0 || param1 != static_cast<std::uintptr_t>(dial_request)) return;
            dial_request = 0;
            // Zero is success. Going through 32 bits keeps the sign of TAPI's error codes on
            // 64-bit builds: 0x80000001 becomes -2147483647.
            reply_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(param2));
            if (reply_code != 0) call_state = csFailed;
            break;
        default: break;
    }
}

// The instance is a key to look up, not a pointer, so a message for a line already closed finds
// nothing and is ignored.
void TCommLine::LINE_CALLBACK(std::uint32_t device, std::uint32_t message, std::uintptr_t instance,
                              std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t) {
    std::lock_guard<std::mutex> g(live_lock);
    auto it = live_lines.find(instance);
    if (it == live_lines.end()) return;
    it->second->LINE_EVENT(device, message, param1, param2);
}

// ---- Module start and stop

namespace comms32 {

// APP_HANDLE is cleared first, and lineInitialize fills in both it and the device count. Every
// line's callbacks arrive through the one function registered here.
void START() {
    APP_HANDLE = 0;
    tapi::lineInitialize(&APP_HANDLE, 0, TCommLine::LINE_CALLBACK, "QuenloDialler", &DEVICE_COUNT);
}

// Shutting TAPI down invalidates the handles of open lines, so the TCommLine objects should be
// closed before this.
void STOP() {
    tapi::lineShutdown(APP_HANDLE);
    APP_HANDLE = 0;
}

}  // namespace comms32
