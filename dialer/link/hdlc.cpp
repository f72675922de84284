/*
 * Builds the frame check table at compile time and runs a frame's bytes through it.
 */
#include "dialer/link/hdlc.h"

namespace hdlc {
namespace {
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
        t[b] = static_cast<std::uint16_t>(v);
    }
    return t;
}
}  // namespace

const std::array<std::uint16_t, 256> FCS_TABLE = MakeTable();

// Takes the running value, so a frame can be checked in pieces; an empty span returns fcs
// unchanged.
std::uint16_t FCS(std::uint16_t fcs, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) fcs = FCS_BYTE(fcs, b);
    return fcs;
}

}  // namespace hdlc
