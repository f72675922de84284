// The manager's use of the modem lines: the line names that the interface
// list shows, the count of line devices that the add dialog offers, and the
// modem configuration of a dialer interface.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"

namespace manlines {

// Registers with the line layer under the dialer's application name (the
// start of the serial-line module) and ends it again.
void LineStart();
void LineStop();
// Line devices reported at the start (0 before it).
std::uint32_t NumLineDevices();

// The line name of the device whose id is the hex number at the head of the
// interface name; empty when the device has no capabilities to read.
ShortString DialerDeviceName(const ShortString& name);

// Edits the modem configuration of dialer slot `slot` (named `name`) in the
// line's configuration dialog. A configuration read from the line is stored
// at once when none was stored; what the dialog reports as changed is
// stored as the new block. The result says what was stored.
enum class ModemStored { kNothing, kRead, kChanged, kReadAndChanged };
ModemStored ModemConfiguration(int slot, const ShortString& name, std::uint32_t owner_window);

}  // namespace manlines
