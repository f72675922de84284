#include "client/common/machine.h"

#include "client/common/hex.h"

namespace machine {

ShortString HEXBYTE(std::uint8_t value) { return hex::HEX2(value); }
ShortString HEXWORD(std::uint16_t value) { return hex::HEX4(value); }
ShortString HEXLONG(std::uint32_t value) { return hex::HEX8(value); }

}  // namespace machine
