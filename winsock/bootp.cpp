// do_bootp: the configuration of the dialer's link from a BOOTP server.
#include <random>

#include "winsock/blocking.h"
#include "winsock/bootpwire.h"
#include "winsock/extensions.h"
#include "winsock/udpexchange.h"

namespace wsock32 {
namespace {

constexpr int kDialerKind = 2;
constexpr int kOnline = 1;
constexpr int kTries = 3;
constexpr int kWaitMs = 2000;

// The online dialer interface; else the first online interface.
int LinkInterface() {
    int first = 0;
    const int n = NumInterfaces();
    for (int i = 1; i <= n && i <= 16; ++i) {
        int kind = 0;
        if (GetInterfaceInfo(i, &kind, nullptr, 0) < 0 || GetInterfaceState(i) != kOnline) continue;
        if (kind == kDialerKind) return i;
        // Remembers the first online interface of another kind but keeps looking, because a dialer
        // at a higher index still wins.
        if (!first) first = i;
    }
    // Still 0 when nothing is online, which do_bootp treats as failure.
    return first;
}

}  // namespace

int do_bootp() {
    const int link = LinkInterface();
    if (link <= 0) return -1;
    std::uint32_t address = 0, netmask = 0, gateway = 0;
    int mtu = 0;
    if (GetInterfaceSettings(link, &address, &netmask, &gateway, &mtu) != 0) return -1;
    blocking::Call call;
    if (!call.ok()) return -1;
    // One xid serves all tries, so a late reply to the first request still passes ParseReply
    // during the second.
    const std::uint32_t xid = std::random_device{}();
    bootp::Config config;
    udp::Exchange x;
    x.to = udp::Address4(0xFFFFFFFFu, 67);
    x.message = bootp::BuildRequest(xid, address);
    x.local_port = 68;
    x.broadcast = true;
    x.wait_ms = kWaitMs;
    x.accept = [&](std::span<const std::uint8_t> m, std::span<const std::uint8_t>) {
        return bootp::ParseReply(m, xid, &config);
    };
    udp::Outcome outcome = udp::Outcome::kTimedOut;
    // Only a timeout leads to another try, at most three runs with a wait of 2000 ms each; any
    // other outcome ends the loop at once.
    for (int i = 0; i < kTries && outcome == udp::Outcome::kTimedOut; ++i) outcome = udp::Run(x, call);
    if (outcome != udp::Outcome::kAnswered) return -1;
    // What the server gave replaces what the link had; the rest stays.
    if (config.your_address) address = config.your_address;
    // Zero means the reply did not carry the option, so the link's own value is kept.
    if (config.netmask) netmask = config.netmask;
    if (config.router) gateway = config.router;
    SetInterfaceSettings(link, address, netmask, gateway, mtu);
    // Slots count from 1, so dns[0] goes to slot 1 and a fifth server is dropped. Slots beyond the
    // servers given are not touched.
    for (std::size_t k = 0; k < config.dns.size() && k < 4; ++k) SetDNS(static_cast<int>(k) + 1, config.dns[k]);
    if (!config.domain.empty()) SetDomain(ShortString(config.domain));
    return 0;
}

}  // namespace wsock32
