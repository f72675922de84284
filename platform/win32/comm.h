// Serial ports of the Win32 layer: a COM port is a tty (a serial device or a
// pty) set up with termios, and its overlapped reads, writes and comm-event
// waits run over a non-blocking descriptor. What cannot finish at once is
// finished by the layer's poll loop, which then fills in the OVERLAPPED
// record and signals its event. Read OVERLAPPED results only through
// GetOverlappedResult or HasOverlappedIoCompleted: the loop writes them on
// its own thread, under the layer's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/handle.h"

namespace win32 {

inline constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;
inline constexpr uint32_t STATUS_PENDING = 0x103;

struct OVERLAPPED {
    uint32_t Internal = 0;      // status: 0, STATUS_PENDING or an error code
    uint32_t InternalHigh = 0;  // bytes moved
    uint32_t Offset = 0;
    uint32_t OffsetHigh = 0;
    HANDLE hEvent = 0;
};

struct COMMTIMEOUTS {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

inline constexpr uint8_t NOPARITY = 0;
inline constexpr uint8_t ODDPARITY = 1;
inline constexpr uint8_t EVENPARITY = 2;
inline constexpr uint8_t ONESTOPBIT = 0;
inline constexpr uint8_t TWOSTOPBITS = 2;

struct DCB {
    uint32_t DCBlength = sizeof(DCB);
    uint32_t BaudRate = 0;
    uint8_t fBinary = 1;
    uint8_t fParity = 0;
    uint8_t fOutxCtsFlow = 0;
    uint8_t fOutxDsrFlow = 0;
    uint8_t fOutX = 0;
    uint8_t fInX = 0;
    uint8_t ByteSize = 8;
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
};

struct COMSTAT {
    uint32_t Flags = 0;
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

inline constexpr uint32_t EV_RXCHAR = 0x0001;
inline constexpr uint32_t PURGE_TXABORT = 0x0001;
inline constexpr uint32_t PURGE_RXABORT = 0x0002;
inline constexpr uint32_t PURGE_TXCLEAR = 0x0004;
inline constexpr uint32_t PURGE_RXCLEAR = 0x0008;
inline constexpr uint32_t SETRTS = 3;
inline constexpr uint32_t CLRRTS = 4;
inline constexpr uint32_t SETDTR = 5;
inline constexpr uint32_t CLRDTR = 6;
inline constexpr uint32_t SETBREAK = 8;
inline constexpr uint32_t CLRBREAK = 9;

// Opens a tty as a COM port: raw, 8 data bits, receiver on, modem lines
// ignored for opening, at the given speed (0 keeps the device's). 0 when
// it cannot be opened (GetLastError says why).
HANDLE OpenCommDevice(const std::string& path, uint32_t baud);
// Hangs the device up: drops DTR where the device has that line, ends every
// pending operation with ERROR_OPERATION_ABORTED and closes the descriptor.
// Handles to it stay valid and fail with ERROR_INVALID_HANDLE until closed.
bool HangUpCommDevice(HANDLE h);
// Called once, on the poll loop's thread, when the far end hangs up (a pty
// whose other side closed, a device gone). It must not call back into this
// layer's port functions on that thread for long; queuing is the intent.
bool SetCommHangUpHook(HANDLE h, std::function<void()> hook);

bool ReadFile(HANDLE h, void* buffer, uint32_t length, uint32_t* read, OVERLAPPED* ov);
bool WriteFile(HANDLE h, const void* buffer, uint32_t length, uint32_t* written, OVERLAPPED* ov);
bool GetOverlappedResult(HANDLE h, OVERLAPPED* ov, uint32_t* moved, bool wait);
bool HasOverlappedIoCompleted(const OVERLAPPED* ov);
bool CancelIo(HANDLE h);

bool SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t);
bool GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t);
bool SetupComm(HANDLE h, uint32_t in_queue, uint32_t out_queue);
bool SetCommMask(HANDLE h, uint32_t mask);
bool GetCommMask(HANDLE h, uint32_t* mask);
bool WaitCommEvent(HANDLE h, uint32_t* mask, OVERLAPPED* ov);
bool PurgeComm(HANDLE h, uint32_t flags);
bool ClearCommError(HANDLE h, uint32_t* errors, COMSTAT* stat);
bool GetCommState(HANDLE h, DCB* dcb);
bool SetCommState(HANDLE h, const DCB* dcb);
// Raises or drops DTR or RTS, or starts or ends a break. A device without
// that control (a pty has no modem lines) fails with ERROR_NOT_SUPPORTED;
// an unknown function with ERROR_INVALID_PARAMETER.
bool EscapeCommFunction(HANDLE h, uint32_t function);

// The clock of the time-outs, in milliseconds (tests put their own). After
// moving an injected clock a test calls WakeCommLayer, or looks at the
// operation with GetOverlappedResult, which checks its time-out at once.
void SetCommClock(std::function<uint64_t()> now_ms);
void WakeCommLayer();

}  // namespace win32
