// The client library's DNS and BOOTP readers on arbitrary replies.
#include <cstddef>
#include <cstdint>

#include "winsock/bootpwire.h"
#include "winsock/dnswire.h"

// Parses the same input as a DNS reply, once per record type with a fresh result, then as a BOOTP
// reply, ignoring what the parsers return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> m(data, size);
    // Taken from the input's own DNS ID field, so an ID comparison can't reject it: bytes 12 34
    // give 0x1234.
    const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    for (std::uint16_t type : {wsock32::dns::kTypeA, wsock32::dns::kTypeAaaa, wsock32::dns::kTypePtr}) {
        wsock32::dns::Reply reply;
        wsock32::dns::ParseReply(m, id, type, &reply);
    }
    wsock32::bootp::Config config;
    // Likewise BOOTP's transaction id, big-endian at offset 4; shorter input uses 0.
    const std::uint32_t xid = size >= 8 ? static_cast<std::uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7] : 0;
    wsock32::bootp::ParseReply(m, xid, &config);
    return 0;
}
