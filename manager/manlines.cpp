#include "manager/manlines.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "client/common/hex.h"
#include "platform/tapi/line.h"
#include "winsock/extensions.h"

namespace manlines {

namespace {

constexpr const char* kDataModem = "comm/datamodem";
constexpr std::uint32_t kApiVersion = 0x00010004;
constexpr std::uint32_t kConfigRoom = 1024;

std::atomic<tapi::HLINEAPP> g_app{0};
std::atomic<std::uint32_t> g_devices{0};

// The manager places no calls: line messages have nothing to change.
void IgnoreLineMessage(uint32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}

// A variable-size string record with room for `room` data bytes.
class ConfigBlock {
public:
    explicit ConfigBlock(std::uint32_t room) : bytes_(sizeof(tapi::VARSTRING) + room) {
        Header()->dwTotalSize = static_cast<std::uint32_t>(bytes_.size());
        Header()->dwStringOffset = sizeof(tapi::VARSTRING);
        // The line layer's blocks are binary; a stored one read back is too,
        // so an unchanged edit compares equal.
        Header()->dwStringFormat = tapi::STRINGFORMAT_BINARY;
    }
    tapi::VARSTRING* Header() { return reinterpret_cast<tapi::VARSTRING*>(bytes_.data()); }
    const tapi::VARSTRING* Header() const { return reinterpret_cast<const tapi::VARSTRING*>(bytes_.data()); }
    std::uint32_t Room() const { return static_cast<std::uint32_t>(bytes_.size() - sizeof(tapi::VARSTRING)); }
    // The string part, bounded by the block whatever its header says.
    std::uint8_t* Data() { return bytes_.data() + sizeof(tapi::VARSTRING); }
    const std::uint8_t* Data() const { return bytes_.data() + sizeof(tapi::VARSTRING); }
    std::uint32_t Size() const {
        const tapi::VARSTRING* h = Header();
        if (h->dwStringOffset != sizeof(tapi::VARSTRING) || h->dwStringSize > Room()) return 0;
        return h->dwStringSize;
    }
    void SetSize(std::uint32_t size) { Header()->dwStringSize = size <= Room() ? size : Room(); }
    bool Equal(const ConfigBlock& other) const {
        return Header()->dwStringFormat == other.Header()->dwStringFormat && Size() == other.Size() &&
               std::memcmp(Data(), other.Data(), Size()) == 0;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// The line's configuration dialog over `block`: true, with `block` replaced
// by the edited one, when the dialog reports a change.
bool ConfigDialog(std::uint32_t device, std::uint32_t owner, ConfigBlock& block) {
    ConfigBlock edited(kConfigRoom);
    if (tapi::lineConfigDialogEdit(device, owner, kDataModem, block.Data(), block.Size(), edited.Header()) != 0)
        return false;
    if (edited.Header()->dwNeededSize > edited.Header()->dwTotalSize || edited.Equal(block)) return false;
    block = std::move(edited);
    return true;
}

}  // namespace

void LineStart() {
    tapi::HLINEAPP app = 0;
    std::uint32_t devices = 0;
    tapi::lineInitialize(&app, 0, IgnoreLineMessage, "QuenloDialler", &devices);
    g_app = app;
    g_devices = devices;
}

void LineStop() {
    if (g_app) tapi::lineShutdown(g_app);
    g_app = 0;
    g_devices = 0;
}

std::uint32_t NumLineDevices() { return g_devices; }

ShortString DialerDeviceName(const ShortString& name) {
    const std::uint32_t device = hex::STR_TO_HEX(name);
    std::vector<std::uint8_t> raw(1028);
    auto* caps = reinterpret_cast<tapi::LINEDEVCAPS*>(raw.data());
    caps->dwTotalSize = static_cast<std::uint32_t>(raw.size());
    if (tapi::lineGetDevCaps(g_app, device, kApiVersion, 0, caps) != 0) return ShortString();
    const std::uint32_t offset = caps->dwLineNameOffset, size = caps->dwLineNameSize;
    if (size == 0 || offset >= raw.size() || size > raw.size() - offset) return ShortString();
    const char* text = reinterpret_cast<const char*>(raw.data() + offset);
    return ShortString(std::string_view(text, strnlen(text, size)));
}

ModemStored ModemConfiguration(int slot, const ShortString& name, std::uint32_t owner_window) {
    const std::uint32_t device = hex::STR_TO_HEX(name);
    tapi::HLINE line = 0;
    tapi::lineOpen(g_app, device, &line, kApiVersion, 0, 0, tapi::LINECALLPRIVILEGE_NONE, 0, nullptr);

    bool read = false;
    ConfigBlock block(kConfigRoom);
    int size = static_cast<int>(kConfigRoom);
    if (wsock32::GetModemProperties(slot, block.Data(), &size)) {
        block.SetSize(size < 0 ? 0 : static_cast<std::uint32_t>(size));
    } else if (tapi::lineGetDevConfig(device, block.Header(), kDataModem) == 0 &&
               block.Header()->dwNeededSize <= block.Header()->dwTotalSize) {
        // Only a configuration that was read whole is stored.
        wsock32::SetModemProperties(slot, block.Data(), static_cast<int>(block.Size()));
        read = true;
    } else {
        block.SetSize(0);
    }

    const bool changed = ConfigDialog(device, owner_window, block);
    if (changed) wsock32::SetModemProperties(slot, block.Data(), static_cast<int>(block.Size()));
    if (line) tapi::lineClose(line);
    if (read && changed) return ModemStored::kReadAndChanged;
    if (changed) return ModemStored::kChanged;
    return read ? ModemStored::kRead : ModemStored::kNothing;
}

}  // namespace manlines
