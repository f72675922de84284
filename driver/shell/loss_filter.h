// A test seam: the IP layer's packet filter dropping a share of the TCP
// datagrams both ways, so that tests against real peers see loss inside the
// stack itself. Installed only when the daemon's environment asks for it.
#pragma once

#include <cstdint>

namespace LOSS_FILTER {

// QUENLO_TEST_IP_LOSS=PERCENT[,SEED]: PERCENT (0 to 100) of the TCP datagrams
// that the IPv4 and IPv6 layers send or take in are dropped, chosen by a
// pseudo-random sequence that SEED (default 1) starts. Unset or 0: no filter.
// False when the setting is malformed (nothing is installed then).
bool INSTALL_FROM_ENVIRONMENT();

// The filter itself, with the share in percent and the sequence's start.
void INSTALL(std::uint32_t percent, std::uint64_t seed);
void REMOVE();
// Datagrams it has dropped since it was installed.
std::uint64_t DROPPED();

}  // namespace LOSS_FILTER
