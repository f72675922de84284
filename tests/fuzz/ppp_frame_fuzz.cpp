// Bytes from the serial line into a started PPP link: framing, the control
// protocols and VJ decompression must take anything without a fault. The
// first byte picks the link's agreed settings.
#include <cstddef>
#include <cstdint>

#include "client/common/msclock.h"
#include "dialer/link/link_trace.h"
#include "dialer/link/ppp_link.h"
#include "tests/unit/link/fake_line.h"

namespace {
std::uint32_t now = 1000;
std::uint32_t Now() { return now; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    msclock::SET_SOURCE(Now);
    linktest::ListLine line;
    TPppLink* link = new TPppLink(&line);
    if (!link) return 0;
    const std::uint8_t mode = data[0];
    IPV6_ENABLED = mode & 1;
    link->ATTACH();
    link->START();
    link->vj_receive = (mode >> 1) & 1;
    link->vj_send = (mode >> 2) & 1;
    link->pfc = link->acfc = (mode >> 3) & 1;
    link->agreed_auth = static_cast<std::uint8_t>((mode >> 4) % 3);
    if (mode & 0x40) link->peer_mru = 64;
    // Every trace formatted (to no sink), the byte-level one included.
    LINK_TRACE::WORD = (mode & 0x80) ? LINK_TRACE::TRACE_PPP | LINK_TRACE::TRACE_COMMS |
                                           ((mode & 0x20) ? LINK_TRACE::TRACE_COMMS_DETAIL : 0)
                                     : 0;
    line.Push(linktest::Bytes(data + 1, data + size));
    for (int i = 0; i < 64 && !line.in.empty(); ++i) {
        link->BEGINPOLL();
        now += 700;
        std::uint8_t frame[1600];
        while (link->GET_PACKET(frame, sizeof frame) > 0) {
            // What the stack would send back goes through the frame writer too.
            link->PUT_PACKET(frame, 14 + 40);
        }
        line.out.clear();
    }
    link->STOP();
    link->DETACH();
    link->DONE();
    delete link;
    IPV6_ENABLED = 0;
    msclock::SET_SOURCE(nullptr);
    return 0;
}
