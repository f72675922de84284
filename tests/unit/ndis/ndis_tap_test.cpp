// The binding over a real TAP device, against the Linux stack of a network
// namespace the test makes for itself: an ARP request that Linux answers, a
// ping whose reply needs transfer-data, and the packet filter on frames that
// Linux sends out of the device. Needs root; skipped without it, except under
// CI=true, where it fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <utility>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/net/ndis_bind.h"
#include "driver/shell/tcpthread.h"
#include "platform/ndis/ndis.h"
#include "tests/unit/ndis/ndis_test_util.h"

namespace {

using namespace ndis_test;

const std::uint8_t kLinuxIp[4] = {192, 0, 2, 1};
const std::uint8_t kStackIp[4] = {192, 0, 2, 2};

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Bytes Ethernet(const std::uint8_t dst[6], const std::uint8_t src[6], std::uint16_t type, std::size_t payload) {
    Bytes f(14 + payload);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    Put16(f, 12, type);
    return f;
}

Bytes ArpRequest(const std::uint8_t mac[6]) {
    static const std::uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes f = Ethernet(kAll, mac, 0x0806, 28);
    Put16(f, 14, 1);       // Ethernet
    Put16(f, 16, 0x0800);  // IPv4
    f[18] = 6;
    f[19] = 4;
    Put16(f, 20, 1);  // request
    std::memcpy(&f[22], mac, 6);
    std::memcpy(&f[28], kStackIp, 4);
    std::memcpy(&f[38], kLinuxIp, 4);
    return f;
}

Bytes EchoRequest(const std::uint8_t dst[6], const std::uint8_t src[6], std::size_t data) {
    Bytes f = Ethernet(dst, src, 0x0800, 20 + 8 + data);
    f[14] = 0x45;
    Put16(f, 16, static_cast<std::uint16_t>(20 + 8 + data));
    Put16(f, 18, 0x1234);
    f[22] = 64;
    f[23] = 1;  // ICMP
    std::memcpy(&f[26], kStackIp, 4);
    std::memcpy(&f[30], kLinuxIp, 4);
    Put16(f, 24, Checksum(&f[14], 20));
    f[34] = 8;            // echo request
    Put16(f, 38, 0x5151);  // identifier
    Put16(f, 40, 7);       // sequence
    for (std::size_t i = 0; i < data; ++i) f[42 + i] = static_cast<std::uint8_t>(i * 13 + 1);
    Put16(f, 36, Checksum(&f[34], 8 + data));
    return f;
}

// The first frame received within the patience that `match` accepts. With
// `resend`, that frame goes out again every 200 ms meanwhile: Linux drops
// what it sends in the moments after the device gets its carrier.
bool Receive(NdisHandle h, const std::function<bool(const Bytes&)>& match, Bytes* out = nullptr,
             const Bytes* resend = nullptr) {
    Bytes b(2048);
    auto last = std::chrono::steady_clock::now();
    return Eventually([&] {
        if (resend && std::chrono::steady_clock::now() - last > 200ms) {
            VXD_SEND_PKT(h, resend->data(), static_cast<std::int32_t>(resend->size()));
            last = std::chrono::steady_clock::now();
        }
        for (int i = 0; i < 64; ++i) {
            const std::int32_t n = VXD_RECV_PKT(h, b.data(), 1514);
            if (n <= 0) return false;
            Bytes f(b.begin(), b.begin() + n);
            if (match(f)) {
                if (out) *out = f;
                return true;
            }
        }
        return false;
    });
}

std::uint32_t Request(NdisHandle h, bool set, std::uint32_t oid, void* data, std::uint32_t length) {
    std::vector<std::uint8_t> memory(8 + length);
    auto* r = reinterpret_cast<NdisRequestRecord*>(memory.data());
    r->oid = oid;
    r->length = length;
    if (set) std::memcpy(memory.data() + 8, data, length);
    const auto status = static_cast<std::uint32_t>(VXD_NDIS_REQUEST(h, set, r));
    if (!set && status == 0) std::memcpy(data, memory.data() + 8, length);
    return status;
}

class TapSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || !Shell("ip -V")) {
            if (InCi()) FAIL() << "needs root, /dev/net/tun and ip(8)";
            GTEST_SKIP() << "needs root, /dev/net/tun and ip(8)";
        }
        ns_ = "quenlo-ndis-" + std::to_string(getpid());
        Shell("ip netns del " + ns_);
        ASSERT_TRUE(Shell("ip netns add " + ns_));
        made_ = true;
        const std::string in = "ip -n " + ns_ + " ";
        ASSERT_TRUE(Shell(in + "link set lo up"));
        ASSERT_TRUE(Shell(in + "tuntap add dev qtap0 mode tap"));
        ASSERT_TRUE(Shell(in + "tuntap add dev qtun0 mode tun"));
        ASSERT_TRUE(Shell(in + "addr add 192.0.2.1/24 dev qtap0"));
        ASSERT_TRUE(Shell(in + "link set qtap0 up"));
        TCPTHREAD::InitTcpDpc();
    }
    void TearDown() override {
        if (!made_) return;
        TCPTHREAD::DoneTcpDpc();
        EXPECT_TRUE(Shell("ip netns del " + ns_));
    }

    // Runs the body on a thread of its own that has joined the namespace.
    void InNamespace(const std::function<void()>& body) {
        std::thread t([&] {
            const int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        });
        t.join();
    }

    std::string ns_;
    bool made_ = false;
};

TEST_F(TapSmoke, LinuxAnswersThroughTheTapAdapter) {
    InNamespace([&] {
        EXPECT_EQ(ndis::ListTapAdapters(), std::vector<std::string>{"qtap0"});
        const std::int64_t baseline = NonPagedBlocks();
        ASSERT_EQ(VXD_NET_START(), 0u);
        NdisHandle h = nullptr;
        // Neither a TUN device nor a missing name opens, and nothing is made.
        EXPECT_EQ(static_cast<std::uint32_t>(VXD_NDIS_OPEN(h, "qtun0")), ndis::NDIS_STATUS_ADAPTER_NOT_FOUND);
        EXPECT_EQ(static_cast<std::uint32_t>(VXD_NDIS_OPEN(h, "qtap9")), ndis::NDIS_STATUS_ADAPTER_NOT_FOUND);
        EXPECT_EQ(if_nametoindex("qtap9"), 0u);
        ASSERT_EQ(VXD_NDIS_OPEN(h, "qtap0"), 0);
        ASSERT_NE(h, nullptr);

        std::uint8_t mac[6] = {};
        ASSERT_EQ(Request(h, false, OID_802_3_CURRENT_ADDRESS, mac, 6), 0u);
        EXPECT_EQ(mac[0] & 0x03, 0x02);  // locally administered, unicast
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "qtap0");
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::ioctl(s, SIOCGIFHWADDR, &ifr), 0);
        ::close(s);
        EXPECT_NE(0, std::memcmp(mac, ifr.ifr_hwaddr.sa_data, 6));  // not the netdev's own
        std::uint32_t max_frame = 0;
        ASSERT_EQ(Request(h, false, OID_GEN_MAXIMUM_FRAME_SIZE, &max_frame, 4), 0u);
        EXPECT_EQ(max_frame, 1500u);
        std::uint32_t lookahead = 0;
        ASSERT_EQ(Request(h, false, ndis::OID_GEN_CURRENT_LOOKAHEAD, &lookahead, 4), 0u);
        EXPECT_EQ(lookahead, 64u);  // so that the ping's reply below needs a transfer
        std::uint32_t filter = 0x09;
        ASSERT_EQ(Request(h, true, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4), 0u);

        // ARP: Linux answers the stack's request.
        const Bytes arp = ArpRequest(mac);
        ASSERT_EQ(VXD_SEND_PKT(h, arp.data(), static_cast<std::int32_t>(arp.size())), 42);
        Bytes reply;
        ASSERT_TRUE(Receive(h, [&](const Bytes& f) {
            return f.size() >= 42 && Get16(f, 12) == 0x0806 && Get16(f, 20) == 2 &&
                   std::memcmp(&f[28], kLinuxIp, 4) == 0 && std::memcmp(&f[38], kStackIp, 4) == 0;
        }, &reply, &arp));
        EXPECT_EQ(0, std::memcmp(reply.data(), mac, 6));
        std::uint8_t linux_mac[6];
        std::memcpy(linux_mac, &reply[22], 6);
        EXPECT_EQ(0, std::memcmp(linux_mac, ifr.ifr_hwaddr.sa_data, 6));

        // A ping whose reply is far longer than the look-ahead.
        const Bytes echo = EchoRequest(linux_mac, mac, 1000);
        ASSERT_EQ(VXD_SEND_PKT(h, echo.data(), static_cast<std::int32_t>(echo.size())), 1042);
        ASSERT_TRUE(Receive(h, [&](const Bytes& f) {
            return f.size() == 1042 && Get16(f, 12) == 0x0800 && f[23] == 1 && f[34] == 0 &&
                   Get16(f, 38) == 0x5151 && Get16(f, 40) == 7;
        }, &reply, &echo));
        EXPECT_TRUE(std::equal(echo.begin() + 42, echo.end(), reply.begin() + 42));
        EXPECT_EQ(Checksum(&reply[34], 1008), 0);

        // Frames that Linux sends out of the device: the filter decides.
        const int ps = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        ASSERT_GE(ps, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("qtap0"));
        to.sll_halen = 6;
        auto out = [&](const std::uint8_t dst[6], std::uint8_t mark) {
            Bytes f = Ethernet(dst, linux_mac, 0x88B5, 46);  // a local experimental ethertype
            f[14] = mark;
            ASSERT_EQ(::sendto(ps, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(f.size()));
        };
        const std::uint8_t foreign[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
        const std::uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x7B};
        const std::uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        struct Row {
            std::uint32_t filter;
            bool foreign, multicast;
        };
        std::uint8_t mark = 1;
        for (const Row& row : {Row{0x09, false, false}, Row{0x0D, false, true}, Row{0x20, true, true}}) {
            SCOPED_TRACE(row.filter);
            ASSERT_EQ(Request(h, true, OID_GEN_CURRENT_PACKET_FILTER, const_cast<std::uint32_t*>(&row.filter), 4), 0u);
            const std::uint8_t m_foreign = mark++, m_multi = mark++, m_end = mark++;
            out(foreign, m_foreign);
            out(multicast, m_multi);
            out(all, m_end);  // in order behind the other two
            bool saw_foreign = false, saw_multi = false;
            ASSERT_TRUE(Receive(h, [&](const Bytes& f) {
                if (f.size() < 60 || Get16(f, 12) != 0x88B5) return false;
                saw_foreign |= f[14] == m_foreign;
                saw_multi |= f[14] == m_multi;
                return f[14] == m_end;
            }));
            EXPECT_EQ(saw_foreign, row.foreign);
            EXPECT_EQ(saw_multi, row.multicast);
        }
        ::close(ps);

        EXPECT_EQ(VXD_NDIS_CLOSE(h), 0);
        EXPECT_EQ(VXD_NET_FINISH(), 0u);
        EXPECT_EQ(NonPagedBlocks(), baseline);
        EXPECT_EQ(ndis::ListTapAdapters(), std::vector<std::string>{"qtap0"});  // still there, nothing added
    });
}

// The device goes away under an open adapter: nothing hangs, the close works.
TEST_F(TapSmoke, DeviceRemovedWhileOpen) {
    InNamespace([&] {
        const std::int64_t baseline = NonPagedBlocks();
        ASSERT_EQ(VXD_NET_START(), 0u);
        NdisHandle h = nullptr;
        ASSERT_EQ(VXD_NDIS_OPEN(h, "qtap0"), 0);
        std::uint32_t filter = 0x20;
        ASSERT_EQ(Request(h, true, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4), 0u);
        ASSERT_TRUE(Shell("ip -n " + ns_ + " link del qtap0"));
        ASSERT_TRUE(Eventually([] { return if_nametoindex("qtap0") == 0; }));
        std::uint8_t mac[6] = {};
        const Bytes arp = ArpRequest(mac);
        EXPECT_EQ(VXD_SEND_PKT(h, arp.data(), 42), 42);  // handed over, and lost
        Bytes b(2048);
        for (int i = 0; i < 1000 && VXD_RECV_PKT(h, b.data(), 1514) > 0; ++i) {
        }
        EXPECT_EQ(VXD_NDIS_CLOSE(h), 0);
        EXPECT_EQ(VXD_NET_FINISH(), 0u);
        EXPECT_EQ(NonPagedBlocks(), baseline);
        EXPECT_TRUE(ndis::ListTapAdapters().empty());
    });
}


// ---- Bursts larger than the receive ring, and bursts sent

constexpr std::uint16_t kBurstType = 0x88B5;  // a local experimental ethertype

// The stack's end of a TAP adapter: opened, its address and Linux's known,
// frames sent to the adapter's own address only.
struct TapEnds {
    NdisHandle h = nullptr;
    std::uint8_t mac[6] = {};
    std::uint8_t linux_mac[6] = {};
    int ps = -1;  // a packet socket on the Linux side of the device
    sockaddr_ll to{};

    void Open() {
        ASSERT_EQ(VXD_NET_START(), 0u);
        ASSERT_EQ(VXD_NDIS_OPEN(h, "qtap0"), 0);
        ASSERT_EQ(Request(h, false, OID_802_3_CURRENT_ADDRESS, mac, 6), 0u);
        std::uint32_t filter = 0x01;  // directed
        ASSERT_EQ(Request(h, true, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4), 0u);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "qtap0");
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::ioctl(s, SIOCGIFHWADDR, &ifr), 0);
        ::close(s);
        std::memcpy(linux_mac, ifr.ifr_hwaddr.sa_data, 6);
        ps = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kBurstType));
        ASSERT_GE(ps, 0);
        const int big = 16 << 20;
        ASSERT_EQ(::setsockopt(ps, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(kBurstType);
        to.sll_ifindex = static_cast<int>(if_nametoindex("qtap0"));
        to.sll_halen = 6;
        ASSERT_EQ(::bind(ps, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    void Close() {
        if (ps >= 0) ::close(ps);
        EXPECT_EQ(VXD_NDIS_CLOSE(h), 0);
        EXPECT_EQ(VXD_NET_FINISH(), 0u);
    }

    // A frame numbered `seq`, of `length` bytes (18 at least), its payload a pattern of the number.
    static Bytes Numbered(const std::uint8_t dst[6], const std::uint8_t src[6], std::uint32_t seq,
                          std::size_t length) {
        Bytes f(std::max<std::size_t>(length, 18));
        std::copy(dst, dst + 6, f.begin());
        std::copy(src, src + 6, f.begin() + 6);
        f[12] = kBurstType >> 8;
        f[13] = kBurstType & 0xFF;
        for (int i = 0; i < 4; ++i) f[14 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
        for (std::size_t i = 18; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seq * 7 + i);
        return f;
    }
    // The number of a sound numbered frame of `length` bytes (padding
    // allowed behind it), or -1.
    static std::int64_t Number(const std::uint8_t* f, std::size_t n, std::size_t length) {
        if (n < 18 || n < length || (f[12] << 8 | f[13]) != kBurstType) return -1;
        std::uint32_t seq = 0;
        for (int i = 0; i < 4; ++i) seq = seq << 8 | f[14 + i];
        for (std::size_t i = 18; i < length; ++i)
            if (f[i] != static_cast<std::uint8_t>(seq * 7 + i)) return -1;
        return seq;
    }

    // Linux sends frames first..first+count-1 of 1000 bytes to the adapter.
    void LinuxSends(std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const Bytes f = Numbered(mac, linux_mac, first + i, 1000);
            ASSERT_EQ(::sendto(ps, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(f.size()));
        }
    }

    // The numbers of the frames the stack reads from its ring, as fast as it
    // can, until `want` frames came or the ring stayed empty for `quiet`.
    std::vector<std::int64_t> StackReads(std::size_t want, std::chrono::milliseconds quiet) {
        std::vector<std::int64_t> got;
        Bytes b(2048);
        auto last = std::chrono::steady_clock::now();
        while (got.size() < want && std::chrono::steady_clock::now() - last < quiet) {
            const std::int32_t n = VXD_RECV_PKT(h, b.data(), 1514);
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            last = std::chrono::steady_clock::now();
            got.push_back(Number(b.data(), static_cast<std::size_t>(n), 1000));
        }
        return got;
    }

    std::uint32_t Refused() const { return VXD_RING_STATE(h).refused; }
};

// Spins (yielding) until pred holds, within the patience.
bool SoonSpinning(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Linux sends a burst five times what the receive ring holds while the stack
// has not read yet. The frame that finds the ring full is held and offered
// again (the device keeps the frames behind it) while the stack reads: every
// frame arrives, whole and in order. A try counts only when the stack began
// to read while the held frame was still being offered, which normally is at
// once; without the hold, each try loses the frame the ring refused.
TEST_F(TapSmoke, FramesBeyondTheRingAreHeldAndArriveInOrder) {
    InNamespace([&] {
        const std::int64_t baseline = NonPagedBlocks();
        TapEnds e;
        ASSERT_NO_FATAL_FAILURE(e.Open());
        constexpr std::uint32_t kFrames = 160;  // 1000 bytes each; the ring holds 32
        bool whole = false;
        std::vector<std::int64_t> got;
        for (std::uint32_t attempt = 0; attempt < 3 && !whole; ++attempt) {
            SCOPED_TRACE(attempt);
            const std::uint32_t first = 1000 * attempt;
            const std::uint32_t before = e.Refused();
            ASSERT_NO_FATAL_FAILURE(e.LinuxSends(first, kFrames));
            ASSERT_TRUE(SoonSpinning([&] { return e.Refused() != before; })) << "the ring never filled";
            got = e.StackReads(kFrames, 2000ms);
            // Whatever arrived came whole and in order.
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_GE(got[i], first) << "a damaged or stray frame at " << i;
                if (i) {
                    ASSERT_GT(got[i], got[i - 1]) << "out of order at " << i;
                }
            }
            whole = got.size() == kFrames && got.back() == first + kFrames - 1;
            e.StackReads(1000, 200ms);  // what is left of a failed try
        }
        EXPECT_TRUE(whole) << "frames lost: " << got.size() << " of " << kFrames << " arrived";
        e.Close();
        EXPECT_EQ(NonPagedBlocks(), baseline);
    });
}

// A held frame is offered again for a bounded time only: while the stack
// does not read at all, the frames behind the ring's fill are given up one by
// one (lost, as on a wire), the adapter then goes quiet, the ring keeps the
// burst's first frames in order, and later frames arrive again.
TEST_F(TapSmoke, HeldFramesAreGivenUpWhenTheStackDoesNotRead) {
    InNamespace([&] {
        const std::int64_t baseline = NonPagedBlocks();
        TapEnds e;
        ASSERT_NO_FATAL_FAILURE(e.Open());
        constexpr std::uint32_t kFrames = 60;
        ASSERT_NO_FATAL_FAILURE(e.LinuxSends(0, kFrames));
        ASSERT_TRUE(SoonSpinning([&] { return e.Refused() != 0; })) << "the ring never filled";
        // The offers end: the count of refusals stands still for 300 ms.
        std::uint32_t seen = e.Refused();
        auto still_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(Eventually([&] {
            const std::uint32_t now = e.Refused();
            if (now != seen) {
                seen = now;
                still_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still_since > 300ms;
        })) << "the held frames were offered on and on";
        const std::vector<std::int64_t> got = e.StackReads(kFrames, 300ms);
        ASSERT_FALSE(got.empty());
        EXPECT_LT(got.size(), kFrames);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<std::int64_t>(i));
        // The adapter still receives.
        ASSERT_NO_FATAL_FAILURE(e.LinuxSends(500, 3));
        EXPECT_EQ(e.StackReads(3, 5000ms), (std::vector<std::int64_t>{500, 501, 502}));
        e.Close();
        EXPECT_EQ(NonPagedBlocks(), baseline);
    });
}

// The stack sends bursts of frames of every size, back to back, so that they
// queue for the adapter's transmit thread, between quiet moments, when a
// frame goes out on the sender's own thread: Linux receives every frame the
// adapter took, whole and in the order sent, short ones padded.
TEST_F(TapSmoke, SentBurstsKeepTheirOrder) {
    InNamespace([&] {
        const std::int64_t baseline = NonPagedBlocks();
        TapEnds e;
        ASSERT_NO_FATAL_FAILURE(e.Open());
        const std::size_t sizes[] = {1514, 60, 42, 1000, 61, 14 + 18, 1513, 700};
        std::vector<std::pair<std::uint32_t, std::size_t>> taken;  // number and length
        std::uint32_t seq = 0;
        for (int burst = 0; burst < 6; ++burst) {
            for (int i = 0; i < 100; ++i, ++seq) {
                const std::size_t length = sizes[seq % std::size(sizes)];
                const Bytes f = TapEnds::Numbered(e.linux_mac, e.mac, seq, length);
                if (VXD_SEND_PKT(e.h, f.data(), static_cast<std::int32_t>(f.size())) ==
                    static_cast<std::int32_t>(length))
                    taken.emplace_back(seq, length);
            }
            std::this_thread::sleep_for(5ms);  // quiet: the next burst's first frame goes out at once
        }
        ASSERT_GE(taken.size(), 300u) << "the adapter refused most frames";
        Bytes b(2048);
        std::size_t next = 0;
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (next < taken.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{e.ps, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(e.ps, b.data(), b.size(), 0);
            if (n <= 0) continue;
            const std::int64_t got = TapEnds::Number(b.data(), static_cast<std::size_t>(n), taken[next].second);
            ASSERT_EQ(got, taken[next].first) << "frame " << next << " of " << taken.size();
            EXPECT_EQ(static_cast<std::size_t>(n), std::max<std::size_t>(taken[next].second, 60));
            ++next;
        }
        EXPECT_EQ(next, taken.size()) << "frames lost on the way";
        e.Close();
        EXPECT_EQ(NonPagedBlocks(), baseline);
    });
}

}  // namespace
