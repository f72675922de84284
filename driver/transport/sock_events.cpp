// Asynchronous select of the base socket type: the event state of a socket,
// and the decisions when a notification entry goes into the notification
// queue. Every kind of socket shares these operations; TCP, UDP and raw
// sockets reach them through REARM, DO_EVENT and SEL_EVENT.
#include <cstdint>

#include "driver/services/hex.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/socks.h"

using SOCKS::ERROR;

namespace {

constexpr std::uint16_t SELECTABLE_EVENTS = 0x3F;
constexpr std::uint16_t LEVEL_EVENTS = FD_READ_BIT | FD_WRITE_BIT | FD_OOB_BIT | FD_ACCEPT_BIT;

bool TraceMessages() { return TRACING(TRACE_MESSAGES); }

void TraceState(const TSocket& s) {
    TRACESTREAM::LINE("eventmask = ", HEX::HEX4(s.event_mask), " eventenabled = ", HEX::HEX4(s.enabled_events));
}

// The d word of an entry: the pending error in the high half, the event in the low.
std::uint32_t EventWord(const TSocket& s, std::uint16_t event) {
    return (static_cast<std::uint32_t>(s.pending_error) << 16) + event;
}

void DUMPEVENT(const TSocket& s, std::uint16_t event) {
    TRACESTREAM::LINE("NetMessage(", HEX::HEX8(s.window), ",<", HEX::HEX8(s.message), " ",
                      static_cast<std::int64_t>(s.descriptor), " ", static_cast<std::int64_t>(s.pending_error), " ",
                      HEX::HEX2(static_cast<std::uint8_t>(event)), ">)");
}

// One event: posted when it is pending and enabled. False only when the
// queue is full; the event then stays pending and enabled for a later pass.
bool CHECKEVENT(TSocket& s, std::uint16_t event) {
    if ((s.enabled_events & event & s.pending_events) == 0) return true;
    if (TraceMessages()) {
        TRACESTREAM::LINE("event detected ", HEX::HEX2(static_cast<std::uint8_t>(event)));
        TraceState(s);
    }
    if (VXD_POST_MESSAGE(s.window, s.message, static_cast<std::uint32_t>(s.descriptor), EventWord(s, event))) {
        if (TraceMessages()) DUMPEVENT(s, event);
        s.enabled_events = static_cast<std::uint16_t>(s.enabled_events & ~event);
        s.pending_events = static_cast<std::uint16_t>(s.pending_events & ~event);
        return true;
    }
    if (TraceMessages())
        TRACESTREAM::LINE("Error - event not posted. socket=", HEX::HEX4(static_cast<std::uint32_t>(s.descriptor)),
                          " which=", HEX::HEX2(static_cast<std::uint8_t>(event)));
    return false;
}

}  // namespace

std::int32_t TSocket::ASYNCSELECT(std::uint32_t window_, std::uint32_t message_, std::uint32_t events) {
    SOCK_IP::ISWINDOW(window_ & 0xFFFF);
    if (events & ~std::uint32_t{SELECTABLE_EVENTS}) return ERROR(WSAEINVAL);
    window = static_cast<std::uint16_t>(window_);
    message = static_cast<std::uint16_t>(message_);
    event_mask = static_cast<std::uint16_t>(events);
    enabled_events = static_cast<std::uint16_t>(events);
    flags |= SF_NONBLOCKING;
    if (TraceMessages()) TraceState(*this);
    return 0;
}

void TSocket::SEL_EVENT() {
    if (event_mask == 0) return;
    // Nobody is left to tell: the socket's user closed it (or it has no
    // descriptor yet), and an entry naming it would reach a stranger.
    if (descriptor == 0 || (flags & SF_USER_CLOSED)) return;
    pending_events = static_cast<std::uint16_t>(pending_events & ~LEVEL_EVENTS);
    for (std::uint16_t bit : {FD_READ_BIT, FD_WRITE_BIT, FD_OOB_BIT, FD_ACCEPT_BIT})
        if (SELECT(bit)) pending_events = static_cast<std::uint16_t>(pending_events | bit);
    for (std::uint16_t bit : {FD_CONNECT_BIT, FD_READ_BIT, FD_WRITE_BIT, FD_OOB_BIT, FD_ACCEPT_BIT})
        if (!CHECKEVENT(*this, bit)) return;
    // The close comes only after every byte has been read.
    if (receive.count == 0) CHECKEVENT(*this, FD_CLOSE_BIT);
}

void TSocket::REARM(std::uint16_t events) {
    events &= event_mask;
    if (!events) return;
    enabled_events |= events;
    if (TraceMessages()) {
        TRACESTREAM::LINE("rearm ", HEX::HEX4(events));
        TraceState(*this);
    }
    SEL_EVENT();
}

void TSocket::DO_EVENT(std::uint16_t events) {
    events &= event_mask;
    if (!events) return;
    pending_events |= events;
    if (TraceMessages()) {
        TRACESTREAM::LINE("doevent ", HEX::HEX4(events));
        TraceState(*this);
    }
    SEL_EVENT();
}
