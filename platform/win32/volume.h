// Volume information: the serial number the programs read from the root
// volume. Here it is the machine's identity, /etc/machine-id (32 hex digits),
// folded into 32 bits, so that it is stable for the machine and differs
// between machines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace win32 {

// False when there is no readable machine identity; the root name is not
// used (every root is the one volume).
bool GetVolumeInformation(std::string_view root, std::uint32_t* serial);

// The serial of a machine-id text (one trailing line feed allowed): the four
// 32-bit words of its 128 bits, read big-endian, combined by XOR.
std::optional<std::uint32_t> VolumeSerialFromMachineId(std::string_view text);

}  // namespace win32
