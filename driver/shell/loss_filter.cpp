// The loss filter of the test seam: a splitmix sequence over an atomic
// counter decides each TCP datagram, so callers' threads and the protocol
// thread may pass through the filter at once.
#include "driver/shell/loss_filter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "driver/net/net_ip.h"

namespace LOSS_FILTER {

namespace {

std::atomic<std::uint32_t> share{0};
std::atomic<std::uint64_t> draws{0};
std::atomic<std::uint64_t> dropped{0};
std::uint64_t start = 1;

std::uint64_t Mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// True for an IPv4 or IPv6 datagram (no extension header) that carries TCP.
// On the send path the length word is not yet set; the header is, and every
// packet buffer holds the Ethernet header and an IPv6 header.
bool IsTcp(std::uint16_t length, const std::uint8_t* frame, std::int32_t direction) {
    constexpr std::uint16_t ETH = 14;
    if (direction == 2 && length < ETH + 20) return false;
    const std::uint8_t* ip = frame + ETH;
    switch (ip[0] >> 4) {
    case 4: return ip[9] == 6;
    case 6: return ip[6] == 6;
    default: return false;
    }
}

bool Filter(std::uint16_t& length, std::uint8_t* frame, std::int32_t, std::int32_t direction) {
    if (!IsTcp(length, frame, direction)) return true;
    std::uint64_t n = draws.fetch_add(1, std::memory_order_relaxed);
    if (Mix(start + n) % 100 >= share.load(std::memory_order_relaxed)) return true;
    dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

}  // namespace

void INSTALL(std::uint32_t percent, std::uint64_t seed) {
    share.store(percent > 100 ? 100 : percent);
    start = seed;
    draws.store(0);
    dropped.store(0);
    NET_IP::FILTER_PROC = percent > 0 ? Filter : nullptr;
}

void REMOVE() { NET_IP::FILTER_PROC = nullptr; }

std::uint64_t DROPPED() { return dropped.load(); }

bool INSTALL_FROM_ENVIRONMENT() {
    const char* text = std::getenv("QUENLO_TEST_IP_LOSS");
    if (!text || !*text) return true;
    char* end = nullptr;
    unsigned long percent = std::strtoul(text, &end, 10);
    unsigned long long seed = 1;
    bool ok = end != text && percent <= 100;
    if (ok && *end == ',') {
        const char* s = end + 1;
        seed = std::strtoull(s, &end, 10);
        ok = end != s;
    }
    ok = ok && *end == 0;
    if (!ok) {
        std::fprintf(stderr, "zelk_nt: QUENLO_TEST_IP_LOSS must be PERCENT[,SEED], not \"%s\"\n", text);
        return false;
    }
    INSTALL(static_cast<std::uint32_t>(percent), seed);
    if (percent > 0)
        std::fprintf(stderr, "zelk_nt: test seam: dropping %lu%% of TCP datagrams (seed %llu)\n", percent, seed);
    return true;
}

}  // namespace LOSS_FILTER
