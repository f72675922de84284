// The Ethernet line of the IPv4 and IPv6 datagram dumps.
#pragma once

#include <cstdint>

#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"

namespace FRAME_DUMP {

// The frame's addresses and its type field as memory holds it (the low byte
// first), when Ethernet tracing is on; the frame holds at least its header.
inline void ETHER_LINE(const std::uint8_t* f) {
    if (!TRACING(TRACE_ETHERNET)) return;
    std::uint16_t type_in_memory = static_cast<std::uint16_t>(f[12] | f[13] << 8);
    TRACESTREAM::LINE("Ether ", IPDEF::ETHER_STR(IPDEF::MacIn(f + 6, 6)), "->", IPDEF::ETHER_STR(IPDEF::MacIn(f, 6)),
                      ' ', HEX::HEX4(type_in_memory));
}

}  // namespace FRAME_DUMP
