/*
 * Derives a 32-bit serial from the text of /etc/machine-id: GetVolumeInformation reads the file
 * and VolumeSerialFromMachineId checks and folds it.
 */
#include "platform/win32/volume.h"

#include "platform/win32/storefile.h"

namespace win32 {

std::optional<std::uint32_t> VolumeSerialFromMachineId(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() != 32) return std::nullopt;
    std::uint32_t serial = 0, word = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        word = word << 4 | digit;
        // Eight digits fill word exactly, so it is folded in after digits 8, 16, 24 and 32. Words
        // 00000001, 00000002, 00000004 and 00000008 give 0000000f.
        if (i % 8 == 7) {
            serial ^= word;
            word = 0;
        }
    }
    return serial;
}

bool GetVolumeInformation(std::string_view, std::uint32_t* serial) {
    std::optional<std::string> text = ReadStoreFile("/etc/machine-id");
    // On either failure *serial keeps its old value.
    if (!text) return false;
    std::optional<std::uint32_t> s = VolumeSerialFromMachineId(*text);
    if (!s) return false;
    *serial = *s;
    return true;
}

}  // namespace win32
