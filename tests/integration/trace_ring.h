// Reading the stack's trace ring from a test, through the client library's
// device calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winsock/device.h"

namespace quenlo_test {

// Takes everything the ring holds now (request 2002), a bounded number of
// chunks.
inline std::string TakeStackTrace() {
    std::string text;
    char chunk[255];
    for (int i = 0; i < 1000; ++i) {
        auto r = wsock32::SockIo(2002, reinterpret_cast<std::uint64_t>(chunk), sizeof chunk);
        if (r.result <= 0) break;
        text.append(chunk, static_cast<std::size_t>(r.result));
    }
    return text;
}

}  // namespace quenlo_test
