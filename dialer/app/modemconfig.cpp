#include "dialer/app/modemconfig.h"

#include "client/common/hex.h"

void RunModemConfig(DialerExports& x, TModemConfigLine& line, std::int32_t n, std::uint32_t owner_window) {
    int kind = 0;
    ShortString info;
    if (x.GetInterfaceInfo(n, &kind, &info, 255) < 0 || kind != 2) return;
    const auto device_id = static_cast<std::int32_t>(hex::STR_TO_HEX(info));
    if (device_id < 0 || !line.Open(device_id)) return;
    std::vector<std::uint8_t> blob(kModemBlobSize);
    int size = kModemBlobSize;
    if (x.GetModemProperties(n, blob.data(), &size) && size >= 0 && size <= kModemBlobSize) {
        blob.resize(static_cast<std::size_t>(size));
    } else {
        blob.clear();
        if (line.GetDevConfig(blob)) x.SetModemProperties(n, blob.data(), static_cast<int>(blob.size()));
    }
    if (line.ConfigDialog(owner_window, blob)) x.SetModemProperties(n, blob.data(), static_cast<int>(blob.size()));
    line.Close();
}
