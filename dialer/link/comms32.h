// The modem line: a TAPI line that places a data call and, once the call is
// connected, a serial port with two 4096-byte transfer rings pumped by
// overlapped reads and writes. The object has no thread: bytes move only
// when a caller pumps it, and call progress arrives through the line
// callback on the thread that started the module.
#pragma once

#include <atomic>
#include <cstdint>

#include "dialer/link/serial_line.h"
#include "driver/services/shortstring.h"
#include "platform/tapi/line.h"
#include "platform/win32/comm.h"
#include "platform/win32/handle.h"

constexpr std::int32_t COMM_RING = 4096;

class TCommPort : public SerialLine {
public:
    TCommPort();  // COMM_INIT
    ~TCommPort() override;  // COMM_DONE
    TCommPort(const TCommPort&) = delete;
    TCommPort& operator=(const TCommPort&) = delete;

    void COMM_ATTACH(win32::HANDLE handle);
    void COMM_DONE();
    void COMM_PURGE();
    void COMM_SET_CTS_FLOW(bool on);
    std::int32_t COMM_WRITE(const std::uint8_t* data, std::int32_t length) override;
    std::int32_t COMM_FREE() override;
    bool COMM_PUT_CHAR(std::uint8_t byte);
    bool COMM_GET_CHAR(std::uint8_t& byte) override;
    void COMM_FLUSH();
    void COMM_PUMP();
    CallState CALL_STATE() override { return static_cast<CallState>(call_state.load()); }

    win32::HANDLE comm_handle = 0;
    win32::HANDLE read_event = 0;
    win32::HANDLE write_event = 0;
    // Written by the line callback, read by the packet pump's thread.
    std::atomic<std::uint8_t> call_state{csIdle};
    std::uint32_t last_call_state = 0;
    std::int32_t reply_code = 0;
    std::uint8_t receive_ring[COMM_RING] = {};
    std::uint8_t transmit_ring[COMM_RING] = {};
    std::int32_t receive_write_index = 0;
    std::int32_t receive_read_index = 0;
    std::int32_t transmit_write_index = 0;
    std::int32_t transmit_read_index = 0;
    std::int32_t receive_count = 0;
    std::int32_t transmit_count = 0;
    win32::OVERLAPPED read_record;
    win32::OVERLAPPED write_record;
    win32::OVERLAPPED event_wait_record;
    std::uint32_t comm_event_mask = 0;
    std::uint8_t write_pending = 0;
    std::uint8_t read_pending = 0;

private:
    void CLOSE_EVENTS();
};

class TCommLine : public TCommPort {
public:
    explicit TCommLine(std::uint32_t device_id);  // LINE_OPEN
    ~TCommLine() override;                         // LINE_CLOSE

    // Closes the port and the line; the destructor's work, safe to repeat.
    void LINE_CLOSE();
    ShortString LINE_GET_NAME();
    // An empty number places the call without a destination: the login
    // script dials the modem itself.
    void LINE_DIAL(const ShortString& number);
    void LINE_HANGUP();
    win32::HANDLE LINE_GET_COMM_HANDLE();
    std::int32_t LINE_GET_DEVCONFIG(tapi::VARSTRING* block);
    void LINE_SET_DEVCONFIG(const tapi::VARSTRING* block);
    // True when the user changed the configuration: block is then the new
    // one (the old one is freed); otherwise block stays as it was.
    bool LINE_CONFIG_DIALOG(std::uint32_t owner_window, tapi::VARSTRING*& block);
    // One message of the line callback. Call states count only for this
    // object's current call, replies only for its dial request.
    void LINE_EVENT(std::uint32_t device, std::uint32_t message, std::uintptr_t param1, std::uintptr_t param2);

    static void LINE_CALLBACK(std::uint32_t device, std::uint32_t message, std::uintptr_t instance,
                              std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t param3);

    std::uint32_t device_id;
    tapi::HLINE line_handle = 0;
    tapi::HCALL call_handle = 0;
    // The request of LINE_DIAL whose reply decides; 0 when none is awaited.
    std::int32_t dial_request = 0;
    // What the callback is given as instance: a key of the live lines, so a
    // callback for a line object that is gone finds nothing.
    std::uintptr_t instance = 0;
};

// The configuration blocks ("comm/datamodem" device configuration).
tapi::VARSTRING* VARSTRING_NEW(std::uint32_t size);
void VARSTRING_FREE(tapi::VARSTRING* block);
std::uint8_t* VARSTRING_DATA(tapi::VARSTRING* block);
const std::uint8_t* VARSTRING_DATA(const tapi::VARSTRING* block);
bool VARSTRING_EQUAL(const tapi::VARSTRING* a, const tapi::VARSTRING* b);

namespace comms32 {
// The module start (registers with TAPI as "QuenloDialler") and stop.
void START();
void STOP();
extern tapi::HLINEAPP APP_HANDLE;
extern std::uint32_t DEVICE_COUNT;
}  // namespace comms32
