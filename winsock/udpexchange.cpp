/*
 * Sends one datagram from a socket of its own and waits, up to a fixed deadline, until the
 * caller's accept function takes an answer. Run opens the socket, sets broadcast and a local port
 * when asked, sends, and then waits and receives in turns, yielding to the blocking hook in
 * between. Once the socket is open, each outcome leads to the one close at the end.
 */
#include "winsock/udpexchange.h"

#include <chrono>
#include <cstring>

#include "winsock/device.h"

namespace wsock32::udp {
namespace {

constexpr int kInet = 2, kInet6 = 23, kDgram = 2, kUdp = 17;
constexpr int kSolSocket = 0xFFFF, kSoBroadcast = 0x0020;

std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

}  // namespace

std::vector<std::uint8_t> Address4(std::uint32_t address, std::uint16_t port) {
    std::vector<std::uint8_t> sa(16, 0);
    sa[0] = kInet;
    sa[2] = static_cast<std::uint8_t>(port >> 8);
    sa[3] = static_cast<std::uint8_t>(port);
    // The address is in network order already and is copied unchanged, while the port is split
    // high byte first: 53 becomes 0, 53.
    std::memcpy(sa.data() + 4, &address, 4);
    return sa;
}

std::vector<std::uint8_t> Address6(const std::uint8_t address[16], std::uint16_t port) {
    std::vector<std::uint8_t> sa(24, 0);
    sa[0] = kInet6;
    sa[2] = static_cast<std::uint8_t>(port >> 8);
    sa[3] = static_cast<std::uint8_t>(port);
    // The address starts at byte 8; the four bytes after the port stay zero.
    std::memcpy(sa.data() + 8, address, 16);
    return sa;
}

bool SameHost(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() < 16 || b.size() < 16 || a[0] != b[0]) return false;
    if (a[0] == kInet) return std::memcmp(a.data() + 4, b.data() + 4, 4) == 0;
    return a.size() >= 24 && b.size() >= 24 && std::memcmp(a.data() + 8, b.data() + 8, 16) == 0;
}

Outcome Run(const Exchange& x, blocking::Call& call) {
    if (x.to.empty()) return Outcome::kFailed;
    const int s = SockIo(17, x.to[0], kDgram, kUdp).result;
    if (s < 0) return Outcome::kFailed;
    const auto sock = static_cast<std::uint32_t>(s);
    // kTimedOut also means "still waiting": the loop runs while it stands, so a failure above
    // skips the loop.
    Outcome outcome = Outcome::kTimedOut;
    if (x.broadcast) {
        const std::int32_t on = 1;
        SockIo(15, sock, kSolSocket, kSoBroadcast, Ptr(&on), sizeof on);
    }
    if (x.local_port) {
        std::vector<std::uint8_t> here(x.to.size(), 0);
        here[0] = x.to[0];
        here[2] = static_cast<std::uint8_t>(x.local_port >> 8);
        here[3] = static_cast<std::uint8_t>(x.local_port);
        if (SockIo(2, sock, Ptr(here.data()), here.size()).result != 0) outcome = Outcome::kFailed;
    }
    if (outcome != Outcome::kFailed &&
        SockIo(14, sock, Ptr(x.message.data()), x.message.size(), 0, Ptr(x.to.data()), x.to.size()).result < 0)
        outcome = Outcome::kFailed;
    // The end is fixed once, so datagrams that accept refuses do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(x.wait_ms);
    while (outcome == Outcome::kTimedOut) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const auto slice = static_cast<std::int32_t>(blocking::Hooked() && left > blocking::kSliceMs ? blocking::kSliceMs : left);
        // Built anew each round, because select overwrites it: a count of 1, then the socket.
        std::uint32_t set[65] = {1, sock};
        // Seconds and microseconds: 2000 ms becomes {2, 0}.
        std::int32_t tv[2] = {slice / 1000, (slice % 1000) * 1000};
        const int ready = SockIo(12, 0, Ptr(set), 0, 0, Ptr(tv)).result;
        if (ready < 0) {
            outcome = Outcome::kFailed;
        } else if (ready > 0) {
            std::uint8_t buf[4096];
            std::uint8_t from[24] = {};
            std::int32_t fromlen = sizeof from;
            const int n = SockIo(11, sock, Ptr(buf), sizeof buf, 0, Ptr(from), Ptr(&fromlen)).result;
            // accept must be set, since calling an empty std::function throws. A refused datagram
            // leaves the outcome as it is and the wait goes on.
            if (n > 0 && x.accept({buf, static_cast<std::size_t>(n)}, {from, sizeof from}))
                outcome = Outcome::kAnswered;
        }
        if (outcome == Outcome::kTimedOut && !call.Yield()) outcome = Outcome::kCancelled;
    }
    SockIo(3, sock);
    return outcome;
}

}  // namespace wsock32::udp
