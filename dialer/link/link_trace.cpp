#include "dialer/link/link_trace.h"

namespace LINK_TRACE {

std::atomic<std::uint16_t> WORD{0};

namespace {
std::atomic<Sink> sink{nullptr};
}  // namespace

void SET_SINK(Sink s) { sink.store(s); }

void LINE(std::string_view line) {
    if (Sink s = sink.load()) s(line);
}

}  // namespace LINK_TRACE
