// An impaired link between two devices, for want of netem in this kernel:
// every frame is delayed by DELAY_MS, dropped with LOSS_PCT % chance, or with
// REORDER_PCT % chance sent at once, ahead of the frames still delayed. The
// choices come from SEED alone, so a run is repeatable frame for frame.
//   bench_relay END END DELAY_MS LOSS_PCT REORDER_PCT SEED SECONDS
// END is NETNS:tap:NAME (the relay holds the TAP device NAME of namespace
// NETNS, i.e. it is the wire of the Linux side there) or NETNS:packet:NAME
// (frames of the device NAME through a packet socket, for a device someone
// else holds, such as the daemon's TAP adapter); NETNS "-" is the current one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct End {
    int fd = -1;
    bool packet = false;
};

bool EnterNetns(const std::string& ns) {
    if (ns == "-") return true;
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::perror(("bench_relay: netns " + ns).c_str());
        return false;
    }
    close(fd);
    return true;
}

bool Open(const std::string& spec, End& end) {
    const auto a = spec.find(':');
    const auto b = spec.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    const std::string ns = spec.substr(0, a), kind = spec.substr(a + 1, b - a - 1), name = spec.substr(b + 1);
    if (!EnterNetns(ns)) return false;
    if (kind == "tap") {
        end.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        if (end.fd < 0 || ioctl(end.fd, TUNSETIFF, &ifr) != 0) return false;
        return true;
    }
    if (kind != "packet") return false;
    end.packet = true;
    end.fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (end.fd < 0) return false;
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index;
    const int one = 1;
    const int big = 4 << 20;
    packet_mreq mr{};
    mr.mr_ifindex = index;
    mr.mr_type = PACKET_MR_PROMISC;
    return index > 0 && bind(end.fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0 &&
           setsockopt(end.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) == 0 &&
           setsockopt(end.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) == 0 &&
           setsockopt(end.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) == 0;
}

struct Held {
    Clock::time_point due;
    std::uint64_t seq;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};
using Queue = std::priority_queue<Held, std::vector<Held>, std::greater<Held>>;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: bench_relay END END DELAY_MS LOSS_PCT REORDER_PCT SEED SECONDS\n");
        return 2;
    }
    alarm(static_cast<unsigned>(std::atoi(argv[7])));  // bounded: the alarm ends it
    End ends[2];
    for (int i = 0; i < 2; ++i)
        if (!Open(argv[1 + i], ends[i])) {
            std::fprintf(stderr, "bench_relay: cannot open %s: %s\n", argv[1 + i], std::strerror(errno));
            return 1;
        }
    const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
    const double loss = std::atof(argv[4]) / 100, reorder = std::atof(argv[5]) / 100;
    std::mt19937_64 rng(std::strtoull(argv[6], nullptr, 10));
    std::uniform_real_distribution<double> uniform(0, 1);
    Queue queues[2];  // frames on their way to ends[i]
    std::uint64_t seq = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto now = Clock::now();
        int timeout = -1;
        for (Queue& q : queues) {
            while (!q.empty() && q.top().due <= now) {
                const Held& h = q.top();
                const int to = static_cast<int>(&q - queues);
                // Lost on an error, as on a wire.
                (void)!write(ends[to].fd, h.bytes.data(), h.bytes.size());
                q.pop();
            }
            if (!q.empty()) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(q.top().due - now).count();
                timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
            }
        }
        pollfd p[2] = {{ends[0].fd, POLLIN, 0}, {ends[1].fd, POLLIN, 0}};
        if (poll(p, 2, timeout) < 0 && errno != EINTR) return 1;
        now = Clock::now();
        for (int from = 0; from < 2; ++from) {
            if (!(p[from].revents & POLLIN)) continue;
            for (int i = 0; i < 256; ++i) {
                const ssize_t n = read(ends[from].fd, buf.data(), buf.size());
                if (n <= 0) break;
                const double d = uniform(rng), r = uniform(rng);
                if (d < loss) continue;
                Held h{r < reorder ? now : now + delay, seq++,
                       std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
                queues[1 - from].push(std::move(h));
            }
        }
    }
}
