// The stack's side of a TCP exchange with a peer, through the client
// library's calls: each returns "" or what went wrong. Include it before the
// C library's network headers, whose macros would take the library's names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "winsock/winsock.h"

namespace quenlo_test {

inline std::string Err(const char* what) {
    return std::string(what) + " failed, error " + std::to_string(wsock32::WSAGetLastError());
}

// A blocking send may queue less than asked: sends in pieces of at most
// 1 MiB until all is taken.
inline std::string SendAll(wsock32::SOCKET s, const std::string& data) {
    std::size_t done = 0;
    for (int rounds = 0; done < data.size() && rounds < 100000; ++rounds) {
        int n = wsock32::send(s, data.data() + done,
                              static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)), 0);
        if (n <= 0) return Err("send") + " after " + std::to_string(done) + " bytes";
        done += static_cast<std::size_t>(n);
    }
    return done == data.size() ? "" : "send made no progress";
}

// Receives in pieces of `chunk` until the peer's end; more than `limit`
// bytes is a fault.
inline std::string RecvToEnd(wsock32::SOCKET s, std::string& out, std::size_t limit = 4u << 20, int chunk = 65536) {
    std::vector<char> buf(static_cast<std::size_t>(chunk));
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        int n = wsock32::recv(s, buf.data(), chunk, 0);
        if (n == 0) return "";
        if (n < 0) return Err("recv") + " after " + std::to_string(out.size()) + " bytes";
        out.append(buf.data(), static_cast<std::size_t>(n));
        if (out.size() > limit) return "more data than was ever sent";
    }
    return "recv never came to the end";
}

}  // namespace quenlo_test
