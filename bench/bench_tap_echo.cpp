// The floor for any user-space stack over TAP: one thread reads each frame
// from an existing TAP device and answers ARP requests and ICMP echo requests
// for ADDRESS in place, with nothing else in between.
//   bench_tap_echo TAPNAME ADDRESS SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint8_t kMac[6] = {0x02, 0x42, 0x45, 0x43, 0x48, 0x4F};

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Answers an ARP request for `ip` in place; false when it is not one.
bool Arp(std::uint8_t* f, std::size_t n, const std::uint8_t ip[4]) {
    if (n < 42 || Get16(f + 12) != 0x0806 || Get16(f + 20) != 1 || std::memcmp(f + 38, ip, 4) != 0) return false;
    std::memcpy(f, f + 6, 6);
    std::memcpy(f + 6, kMac, 6);
    Put16(f + 20, 2);
    std::uint8_t sender[10];
    std::memcpy(sender, f + 22, 10);  // their MAC and IP
    std::memcpy(f + 22, kMac, 6);
    std::memcpy(f + 28, ip, 4);
    std::memcpy(f + 32, sender, 10);
    return true;
}

// Turns an ICMP echo request to `ip` into its reply in place.
bool Echo(std::uint8_t* f, std::size_t n, const std::uint8_t ip[4]) {
    if (n < 42 || Get16(f + 12) != 0x0800 || (f[14] >> 4) != 4 || f[23] != 1) return false;
    const std::size_t ihl = static_cast<std::size_t>(f[14] & 0x0F) * 4;
    if (ihl < 20 || n < 14 + ihl + 8 || std::memcmp(f + 30, ip, 4) != 0) return false;
    std::uint8_t* icmp = f + 14 + ihl;
    if (icmp[0] != 8) return false;
    std::uint8_t mac[6];
    std::memcpy(mac, f, 6);
    std::memcpy(f, f + 6, 6);
    std::memcpy(f + 6, mac, 6);
    std::uint8_t a[4];
    std::memcpy(a, f + 26, 4);
    std::memcpy(f + 26, f + 30, 4);
    std::memcpy(f + 30, a, 4);  // the IP header sum is unchanged by the swap
    icmp[0] = 0;
    // Type 8 -> 0 adds 0x0800 to the one's complement sum (RFC 1624).
    std::uint32_t sum = Get16(icmp + 2) + 0x0800u;
    sum = (sum & 0xFFFF) + (sum >> 16);
    Put16(icmp + 2, static_cast<std::uint16_t>(sum));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_tap_echo TAPNAME ADDRESS SECONDS\n");
        return 2;
    }
    alarm(static_cast<unsigned>(std::atoi(argv[3])));  // bounded: the alarm ends it
    std::uint8_t ip[4];
    if (inet_pton(AF_INET, argv[2], ip) != 1) return 2;
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
        std::perror("bench_tap_echo: TUNSETIFF");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::uint8_t frame[2048];
    for (;;) {
        const ssize_t n = read(fd, frame, sizeof frame);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        const auto len = static_cast<std::size_t>(n);
        if (Arp(frame, len, ip) || Echo(frame, len, ip)) {
            const std::size_t out = len < 60 ? 60 : len;
            if (len < 60) std::memset(frame + len, 0, 60 - len);
            if (write(fd, frame, out) < 0 && errno != EAGAIN) return 1;
        }
    }
}
