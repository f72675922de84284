// Adds the TAP device NAME as the stack's Ethernet adapter (kind 1) with
// ADDRESS/MASK and 1500-byte frames, with every trace switch off, so that the
// benchmarks measure the stack and not its trace.
//   bench_adapter NAME ADDRESS MASK
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "winsock/device.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_adapter NAME ADDRESS MASK\n");
        return 2;
    }
    std::uint8_t name[256] = {};
    std::size_t n = std::strlen(argv[1]);
    if (n > 255) n = 255;
    name[0] = static_cast<std::uint8_t>(n);
    std::memcpy(name + 1, argv[1], n);
    auto slot = wsock32::SockIo(1016, reinterpret_cast<std::uint64_t>(name), 1, 32);
    if (slot.result < 1) {
        std::fprintf(stderr, "adding adapter %s failed: result %d, error %d %s\n", argv[1], slot.result, slot.error,
                     wsock32::LastTransportError().c_str());
        return 1;
    }
    auto set = wsock32::SockIo(1005, static_cast<std::uint64_t>(slot.result), inet_addr(argv[2]), inet_addr(argv[3]),
                               0, 1500);
    if (set.result != 0) {
        std::fprintf(stderr, "setting the address failed: error %d\n", set.error);
        return 1;
    }
    wsock32::SockIo(2000, 0);
    return 0;
}
