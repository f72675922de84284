#include "manager/manlines.h"

#include "client/common/hex.h"
#include "dialer/link/comms32.h"
#include "winsock/extensions.h"

namespace manlines {

namespace {

constexpr std::uint32_t kConfigRoom = 1024;

// Configuration blocks are binary; one filled from the store says so too,
// so that an edit that changes nothing compares equal to it.
void Reset(tapi::VARSTRING* block, std::uint32_t size) {
    block->dwNeededSize = 0;
    block->dwUsedSize = 0;
    block->dwStringFormat = tapi::STRINGFORMAT_BINARY;
    block->dwStringOffset = sizeof(tapi::VARSTRING);
    block->dwStringSize = size <= kConfigRoom ? size : kConfigRoom;
}

}  // namespace

void LineStart() { comms32::START(); }
void LineStop() { comms32::STOP(); }
std::uint32_t NumLineDevices() { return comms32::APP_HANDLE ? comms32::DEVICE_COUNT : 0; }

ShortString DialerDeviceName(const ShortString& name) {
    TCommLine line(hex::STR_TO_HEX(name));
    return line.LINE_GET_NAME();
}

ModemStored ModemConfiguration(int slot, const ShortString& name, std::uint32_t owner_window) {
    tapi::VARSTRING* block = VARSTRING_NEW(kConfigRoom);
    if (!block) return ModemStored::kNothing;
    TCommLine line(hex::STR_TO_HEX(name));

    bool read = false;
    int size = static_cast<int>(kConfigRoom);
    if (wsock32::GetModemProperties(slot, VARSTRING_DATA(block), &size)) {
        Reset(block, size < 0 ? 0 : static_cast<std::uint32_t>(size));
    } else if (line.LINE_GET_DEVCONFIG(block) == 0 && block->dwNeededSize <= block->dwTotalSize &&
               block->dwStringOffset == sizeof(tapi::VARSTRING)) {
        // Only a configuration that was read whole is stored.
        wsock32::SetModemProperties(slot, VARSTRING_DATA(block), static_cast<int>(block->dwStringSize));
        read = true;
    } else {
        Reset(block, 0);  // nothing to start from: the dialog shows its defaults
    }

    // The dialog replaces the block when it reports a change: the new block
    // is what is stored.
    const bool changed = line.LINE_CONFIG_DIALOG(owner_window, block);
    if (changed) wsock32::SetModemProperties(slot, VARSTRING_DATA(block), static_cast<int>(block->dwStringSize));
    line.LINE_CLOSE();
    VARSTRING_FREE(block);
    if (read && changed) return ModemStored::kReadAndChanged;
    if (changed) return ModemStored::kChanged;
    return read ? ModemStored::kRead : ModemStored::kNothing;
}

}  // namespace manlines
