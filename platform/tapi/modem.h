// The Hayes-command dialogue of the modem provider: initialise, dial, and
// wait for the modem's result over a port of the Win32 layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/tapi/devices.h"
#include "platform/win32/handle.h"

namespace tapi {

enum class DialResult { kConnected, kBusy, kNoCarrier, kNoDialtone, kNoAnswer, kError, kTimedOut, kCancelled };

// Only what a modem dials: digits, the dial modifiers and blanks. Anything
// else (a line break above all) would end the command early.
bool DialableNumber(const std::string& number);

// Sends the init string, waits for OK, dials the number and waits for the
// result line. Reads one byte at a time so that nothing after CONNECT's
// line is taken from the caller. dialling() is called once the dial command
// is out. Returns early with kCancelled once cancel is set.
DialResult HayesDial(win32::HANDLE port, const ModemConfig& config, const std::string& number,
                     const std::atomic<bool>& cancel, const std::function<void()>& dialling);

}  // namespace tapi
