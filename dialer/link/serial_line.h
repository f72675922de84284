// What a link needs of the modem line: bytes in, bytes out, room in the
// transmit ring, and whether the call is connected. The serial-line module
// implements it over the port; tests implement it over a socket or a list.
#pragma once

#include <cstdint>

enum CallState : std::uint8_t {
    csIdle = 0,
    csDialling = 1,
    csBusy = 2,
    csConnected = 3,
    csDisconnected = 4,
    csFailed = 5,
};

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // One received byte; false when none is waiting (it pumps the line).
    virtual bool COMM_GET_CHAR(std::uint8_t& byte) = 0;
    // Bytes taken into the transmit ring (at most COMM_FREE).
    virtual std::int32_t COMM_WRITE(const std::uint8_t* data, std::int32_t length) = 0;
    virtual std::int32_t COMM_FREE() = 0;
    virtual CallState CALL_STATE() = 0;
};

// Hands a framed frame to the line once its transmit ring has room for all
// of it, so a frame never goes out in pieces; counts the bytes handed over
// and clears pending. Until then the frame waits.
inline void FLUSH_FRAME(SerialLine& line, const std::uint8_t* frame, std::int32_t& pending, std::uint32_t& handed) {
    if (pending > 0 && line.COMM_FREE() >= pending) {
        handed += static_cast<std::uint32_t>(pending);
        line.COMM_WRITE(frame, pending);
        pending = 0;
    }
}
