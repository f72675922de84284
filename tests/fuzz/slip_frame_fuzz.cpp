// Bytes from the serial line into a SLIP link, with and without compressed
// SLIP: framing, escapes and VJ decompression must take anything without a
// fault, and what the stack sends back is framed again. The first byte picks
// the mode.
#include <cstddef>
#include <cstdint>

#include "dialer/link/link_trace.h"
#include "dialer/link/slip_link.h"
#include "tests/unit/link/fake_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    linktest::ListLine line;
    TSlipLink* link = new TSlipLink(&line);
    if (!link) return 0;
    const std::uint8_t mode = data[0];
    link->compressed_slip = mode & 1;
    if (mode & 2) line.free_space = 64;  // a line that stays full
    LINK_TRACE::WORD = (mode & 4) ? LINK_TRACE::TRACE_COMMS : 0;  // frame dumps formatted (to no sink)
    link->ATTACH();
    line.Push(linktest::Bytes(data + 1, data + size));
    for (int i = 0; i < 64 && !line.in.empty(); ++i) {
        link->BEGINPOLL();
        std::uint8_t frame[1600];
        while (std::uint16_t n = link->GET_PACKET(frame, sizeof frame)) link->PUT_PACKET(frame, n);
        line.out.clear();
    }
    link->DETACH();
    link->DONE();
    delete link;
    LINK_TRACE::WORD = 0;
    return 0;
}
