// Records of (type, length, bytes) into one VJ decompressor, as a peer would
// send them over PPP or compressed SLIP; what comes out is compressed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dialer/link/cslip32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cslip32::VJ_STATE rx, tx;
    static constexpr std::uint8_t kTypes[] = {cslip32::TYPE_IP, cslip32::TYPE_UNCOMPRESSED_TCP,
                                              cslip32::TYPE_COMPRESSED_TCP, 0x55};
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t type = kTypes[data[at] & 3];
        const std::int32_t room = (data[at] >> 2) & 0x7F;  // sometimes too little
        std::size_t n = data[at + 1] * 4u;
        at += 2;
        if (n > size - at) n = size - at;
        std::uint8_t buffer[128 + 1100];
        std::memcpy(buffer + 128, data + at, n);
        at += n;
        std::uint8_t* p = buffer + 128;
        std::int32_t length = static_cast<std::int32_t>(n);
        rx.VJ_UNCOMPRESS(p, length, type, room);
        if (length > 0) {
            const std::uint8_t* d = p;
            std::int32_t prefix_length = 0;
            const std::uint8_t* prefix = nullptr;
            tx.VJ_COMPRESS(d, length, prefix_length, prefix);
        }
    }
    return 0;
}
