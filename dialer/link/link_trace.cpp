/*
 * Passes trace lines to a replaceable sink and formats frame dumps for it.
 */
#include "dialer/link/link_trace.h"

#include "client/common/machine.h"
#include "driver/services/shortstring.h"

namespace LINK_TRACE {

std::atomic<std::uint16_t> WORD{0};

namespace {
std::atomic<Sink> sink{nullptr};
}  // namespace

void SET_SINK(Sink s) { sink.store(s); }

void LINE(std::string_view line) {
    // Loaded once, so the pointer tested is the one called even if SET_SINK runs meanwhile.
    if (Sink s = sink.load()) s(line);
}

void DUMP(std::string_view head, const std::uint8_t* bytes, std::int32_t length, std::int32_t masked_from) {
    // A frame of 45 bytes gives three lines, at offsets 0000, 0014 and 0028; a length of 0 gives
    // none.
    for (std::int32_t at = 0; at < length; at += 20) {
        ShortString line(head);
        line.append(' ');
        line.append(machine::HEXWORD(static_cast<std::uint16_t>(at)).view());
        line.append(':');
        for (std::int32_t i = at; i < length && i < at + 20; ++i) {
            line.append(i >= masked_from ? std::string_view("**") : machine::HEXBYTE(bytes[i]).view());
            line.append(' ');
        }
        LINE(line.view());
    }
}

}  // namespace LINK_TRACE
