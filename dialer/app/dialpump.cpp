// The packet pump of an online session and the BOOTP thread.
#include <cstdint>
#include <mutex>

#include "dialer/app/dialstuff.h"

namespace {
constexpr int kFrameMax = 1514;  // an Ethernet II header and 1500 bytes
}

void PumpThread(Tdialer* engine) {
    std::uint8_t frame[kFrameMax];
    Tdialer& d = *engine;
    do {
        d.line_.WAIT_READ(10);
        std::lock_guard<std::recursive_mutex> lock(d.section_);
        // A hang-up stops the pump before it closes the line.
        if (d.pump_stop_) break;
        Driver& link = *d.active_link_;
        link.BEGINPOLL();
        const std::uint16_t got = link.GET_PACKET(frame, kFrameMax);
        const std::int32_t minutes = d.session_timeout;
        if (got > 0) {
            d.exports_.PutInterfacePacket(d.interface_number, frame, got);
            if (minutes > 0) d.deadline = d.FutureSecs(60LL * minutes);
        }
        const int length = d.exports_.GetInterfacePacket(d.interface_number, frame, kFrameMax);
        if (length > 0) {
            link.PUT_PACKET(frame, static_cast<std::uint32_t>(length > kFrameMax ? kFrameMax : length));
            if (minutes > 0) d.deadline = d.FutureSecs(60LL * minutes);
        }
    } while (d.state == dsOnline);
    d.pump_thread_id = 0;
}

void BootpThread(DialerExports* exports) { exports->do_bootp(); }
