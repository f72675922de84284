/*
 * Moves a modem configuration as a byte vector between the interface's stored properties and the
 * TAPI line object. RunModemConfig drives the sequence of open, fetch, dialog, store and close,
 * while the line class wraps each exchange in a temporary VARSTRING block that it frees before
 * returning.
 */
#include "dialer/app/modemconfig.h"

#include <cstring>

#include "client/common/hex.h"
#include "dialer/link/comms32.h"

namespace {

// The string part of a configuration block, within the block's room.
std::vector<std::uint8_t> BlockData(tapi::VARSTRING* block) {
    std::uint32_t size = block->dwStringSize;
    // An offset beyond the total would wrap the unsigned subtraction, so it counts as no room.
    // With a total of 1024 and an offset of 24 the room is 1000, and a stated size of 1200 is cut
    // to that.
    const std::uint32_t room = block->dwTotalSize > block->dwStringOffset ? block->dwTotalSize - block->dwStringOffset : 0;
    if (size > room) size = room;
    const std::uint8_t* data = VARSTRING_DATA(block);
    return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace

TCommModemConfigLine::~TCommModemConfigLine() { Close(); }

bool TCommModemConfigLine::Open(std::int32_t device_id) {
    // A second Open replaces the line, so the former one must be deleted first.
    Close();
    line_ = new TCommLine(static_cast<std::uint32_t>(device_id));
    return true;
}

bool TCommModemConfigLine::GetDevConfig(std::vector<std::uint8_t>& blob) {
    if (!line_) return false;
    tapi::VARSTRING* block = VARSTRING_NEW(kModemBlobSize);
    if (!block) return false;
    const bool ok = line_->LINE_GET_DEVCONFIG(block) == 0;
    if (ok) blob = BlockData(block);
    VARSTRING_FREE(block);
    return ok;
}

bool TCommModemConfigLine::ConfigDialog(std::uint32_t owner_window, std::vector<std::uint8_t>& blob) {
    // The bytes are copied into a block requested with kModemBlobSize, so a longer blob is refused
    // before the copy.
    if (!line_ || blob.size() > static_cast<std::size_t>(kModemBlobSize)) return false;
    tapi::VARSTRING* block = VARSTRING_NEW(kModemBlobSize);
    if (!block) return false;
    if (!blob.empty()) std::memcpy(VARSTRING_DATA(block), blob.data(), blob.size());
    block->dwStringSize = static_cast<std::uint32_t>(blob.size());
    block->dwUsedSize = block->dwStringOffset + block->dwStringSize;
    const bool changed = line_->LINE_CONFIG_DIALOG(owner_window, block);
    if (changed) blob = BlockData(block);
    VARSTRING_FREE(block);
    return changed;
}

void TCommModemConfigLine::Close() {
    delete line_;
    line_ = nullptr;
}

void RunModemConfig(DialerExports& x, TModemConfigLine& line, std::int32_t n, std::uint32_t owner_window) {
    int kind = 0;
    ShortString info;
    if (x.GetInterfaceInfo(n, &kind, &info, 255) < 0 || kind != 2) return;
    // The info text of a kind 2 interface carries the device id; one with the top bit set turns
    // negative and is refused.
    const auto device_id = static_cast<std::int32_t>(hex::STR_TO_HEX(info));
    if (device_id < 0 || !line.Open(device_id)) return;
    std::vector<std::uint8_t> blob(kModemBlobSize);
    int size = kModemBlobSize;
    if (x.GetModemProperties(n, blob.data(), &size) && size >= 0 && size <= kModemBlobSize) {
        blob.resize(static_cast<std::size_t>(size));
    } else {
        // If the modem gives no configuration either, the blob stays empty and the dialog still
        // opens on it.
        blob.clear();
        if (line.GetDevConfig(blob)) x.SetModemProperties(n, blob.data(), static_cast<int>(blob.size()));
    }
    if (line.ConfigDialog(owner_window, blob)) x.SetModemProperties(n, blob.data(), static_cast<int>(blob.size()));
    line.Close();
}
