// TAP adapters: an existing TAP device of the process's network namespace,
// attached with TUNSETIFF (IFF_TAP | IFF_NO_PI). The layer never creates a
// device: the name must be a tun/tap netdev of type TAP in this namespace
// (asked over a socket of this namespace, so a /sys mounted for another
// namespace cannot mislead it), and the attached device must be persistent;
// one that is not was made by our own TUNSETIFF and goes again with its
// descriptor.
//
// One reader thread per open adapter reads frames, lets the packet filter
// decide, indicates each frame with the open's look-ahead and reports the end
// of each burst with receive-complete.
// A frame the protocol leaves for want of room in its receive ring is held
// and offered again shortly, while the device queues what comes behind it,
// so a burst larger than the ring slows the wire down instead of being lost.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/nt/thread.h"

namespace ndis::detail {

namespace {

constexpr int kBurst = 64;           // frames per receive-complete at most
constexpr std::size_t kReadBuffer = 65536;
// A frame the protocol had no room for is offered again after each pause,
// for this long at most; then it is lost, as on a wire.
constexpr long kHoldPauseNs = 20000;
constexpr std::chrono::milliseconds kHoldLimit{20};
// A frame sent within this time of the one before belongs to a burst.
constexpr std::chrono::microseconds kBurstGap{30};
constexpr std::uint32_t kTxSlots = 64;
constexpr std::uint32_t kMaxWire = kHeaderSize + 1500;
// A sender finding the transmit queue full waits this long for room.
constexpr std::chrono::milliseconds kRoomWait{20};

// Like the kernel's own rule for netdev names, a little stricter.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct NetdevInfo {
    int index = 0;
    std::uint8_t mac[6] = {};
    std::uint32_t mtu = 1500;
};

void SetName(ifreq& ifr, const std::string& name) {
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
}

// True when `name` is a TAP netdev of this namespace.
bool IsTap(const std::string& name, NetdevInfo* info) {
    if (!ValidName(name)) return false;
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    ifreq ifr;
    SetName(ifr, name);
    if (::ioctl(s.get(), SIOCGIFINDEX, &ifr) != 0) return false;
    const int index = ifr.ifr_ifindex;
    ethtool_drvinfo drv;
    std::memset(&drv, 0, sizeof drv);
    drv.cmd = ETHTOOL_GDRVINFO;
    SetName(ifr, name);
    ifr.ifr_data = reinterpret_cast<char*>(&drv);
    if (::ioctl(s.get(), SIOCETHTOOL, &ifr) != 0) return false;
    drv.driver[sizeof drv.driver - 1] = '\0';
    drv.bus_info[sizeof drv.bus_info - 1] = '\0';
    if (std::strcmp(drv.driver, "tun") != 0 || std::strcmp(drv.bus_info, "tap") != 0) return false;
    SetName(ifr, name);
    if (::ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return false;
    if (info) {
        info->index = index;
        std::memcpy(info->mac, ifr.ifr_hwaddr.sa_data, 6);
        SetName(ifr, name);
        if (::ioctl(s.get(), SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0) info->mtu = static_cast<std::uint32_t>(ifr.ifr_mtu);
    }
    return true;
}

int IndexOf(const std::string& name) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return 0;
    ifreq ifr;
    SetName(ifr, name);
    return ::ioctl(s.get(), SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
}

// Locally administered, unicast, stable for a name, never the netdev's own.
void MakeMac(const std::string& name, const std::uint8_t netdev[6], std::uint8_t mac[6]) {
    std::uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    mac[0] = 0x02;
    mac[1] = 0x51;
    mac[2] = static_cast<std::uint8_t>(h >> 24);
    mac[3] = static_cast<std::uint8_t>(h >> 16);
    mac[4] = static_cast<std::uint8_t>(h >> 8);
    mac[5] = static_cast<std::uint8_t>(h);
    if (std::memcmp(mac, netdev, 6) == 0) mac[5] ^= 0x01;
}

class TapAdapter final : public Miniport {
public:
    TapAdapter(std::string name, int fd, int wake, const NetdevInfo& info)
        : name_(std::move(name)), fd_(fd), wake_(wake), mtu_(std::min<std::uint32_t>(info.mtu, 1500)),
          link_mtu_(info.mtu) {
        MakeMac(name_, info.mac, mac_);
    }
    ~TapAdapter() override {
        Stop();
        Unbind();
        wake_.Reset();
    }

    void Mac(std::uint8_t mac[6]) const override { std::memcpy(mac, mac_, 6); }
    std::uint32_t MaxFrameSize() const override { return mtu_; }
    std::uint32_t LinkMtu() const override { return link_mtu_; }
    std::uint32_t Lookahead() const override { return DefaultLookahead(); }
    void Bind(const std::shared_ptr<OpenBlock>& open) override { open_ = open.get(); }

    void Start() override {
        std::lock_guard<std::mutex> hold(m_);
        if (reader_.joinable() || fd_.get() < 0) return;
        reader_ = std::thread([this] { Run(); });
    }

    void Stop() override {
        std::lock_guard<std::mutex> hold(m_);
        if (!reader_.joinable()) return;
        const std::uint64_t one = 1;
        ssize_t w;
        do w = ::write(wake_.get(), &one, sizeof one);
        while (w < 0 && errno == EINTR);
        reader_.join();
        reader_id_.store(std::thread::id{});
    }

    bool OnProducerThread() const override { return reader_id_.load() == std::this_thread::get_id(); }

    void Unbind() override {
        StopTransmitter();
        fd_.Reset();
    }

    // A frame of a quiet link goes out at once on the caller's thread; one
    // that follows closely behind another (a burst) is queued for the
    // transmit thread, so that the sender goes on building the next frame
    // while the device takes this one (whose write also carries the Linux
    // side's receive processing). Frames leave in the order they came.
    Status Transmit(const std::uint8_t* frame, std::uint32_t length) override {
        if (fd_.get() < 0) return NDIS_STATUS_CLOSING;
        if (length > kMaxWire) return NDIS_STATUS_FAILURE;
        std::unique_lock<std::mutex> lk(tx_m_);
        if (tx_stop_) return NDIS_STATUS_CLOSING;
        const auto now = std::chrono::steady_clock::now();
        const bool burst = now - last_tx_ < kBurstGap;
        last_tx_ = now;
        const bool quiet = !burst && !tx_writing_ && tx_count_.load() == 0;
        if (quiet || !StartTransmitter()) {
            // Behind what is being written or queued, without a thread to queue for.
            if (!tx_room_.wait_for(lk, kRoomWait,
                                   [this] { return tx_stop_ || (!tx_writing_ && tx_count_.load() == 0); }) ||
                tx_stop_)
                return tx_stop_ ? NDIS_STATUS_CLOSING : NDIS_STATUS_RESOURCES;
            tx_writing_ = true;
            lk.unlock();
            const Status status = WriteFrame(frame, length);
            lk.lock();
            tx_writing_ = false;
            if (tx_count_.load() != 0 && tx_sleeping_) tx_work_.notify_one();
            tx_room_.notify_all();
            return status;
        }
        if (!tx_room_.wait_for(lk, kRoomWait, [this] { return tx_stop_ || tx_count_.load() < kTxSlots; }) ||
            tx_stop_)
            return tx_stop_ ? NDIS_STATUS_CLOSING : NDIS_STATUS_RESOURCES;
        TxSlot& slot = tx_ring_[(tx_head_ + tx_count_.load()) % kTxSlots];
        std::memcpy(slot.bytes, frame, length);
        slot.length = length;
        tx_count_.fetch_add(1);
        if (tx_sleeping_) tx_work_.notify_one();
        return NDIS_STATUS_SUCCESS;
    }

private:
    struct TxSlot {
        std::uint32_t length;
        std::uint8_t bytes[kMaxWire];
    };

    Status WriteFrame(const std::uint8_t* frame, std::uint32_t length) {
        std::uint8_t padded[kMinFrame] = {};
        const std::uint8_t* out = frame;
        std::uint32_t n = length;
        if (length < kMinFrame) {  // as an Ethernet adapter pads on the wire
            std::memcpy(padded, frame, length);
            out = padded;
            n = kMinFrame;
        }
        ssize_t w;
        do w = ::write(fd_.get(), out, n);
        while (w < 0 && errno == EINTR);
        if (w == static_cast<ssize_t>(n)) return NDIS_STATUS_SUCCESS;
        return (w < 0 && (errno == EAGAIN || errno == ENOBUFS)) ? NDIS_STATUS_RESOURCES : NDIS_STATUS_FAILURE;
    }

    // tx_m_ held. False when the thread cannot be had.
    bool StartTransmitter() {
        if (tx_.joinable()) return true;
        if (tx_failed_) return false;
        try {
            tx_ring_.resize(kTxSlots);
            tx_ = std::thread([this] { RunTransmitter(); });
        } catch (const std::exception&) {
            tx_failed_ = true;  // frames go out on the callers' threads
        }
        return tx_.joinable();
    }

    void StopTransmitter() {
        std::thread t;
        {
            std::lock_guard<std::mutex> hold(tx_m_);
            tx_stop_ = true;
            tx_work_.notify_all();
            tx_room_.notify_all();
            t = std::move(tx_);
        }
        if (t.joinable()) t.join();
    }

    void RunTransmitter() {
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        nt::Linger linger;
        std::unique_lock<std::mutex> lk(tx_m_);
        while (!tx_stop_) {
            if (tx_count_.load() == 0 || tx_writing_) {
                // A dense burst goes on within microseconds: look before sleeping.
                lk.unlock();
                linger.Waiting();
                linger.Spin([this] { return tx_count_.load() != 0; });
                lk.lock();
                if (tx_count_.load() == 0 || tx_writing_) {
                    tx_sleeping_ = true;
                    tx_work_.wait(lk, [this] { return tx_stop_ || (tx_count_.load() != 0 && !tx_writing_); });
                    tx_sleeping_ = false;
                }
                linger.Woke(true);
                continue;
            }
            tx_writing_ = true;
            TxSlot& slot = tx_ring_[tx_head_];
            lk.unlock();
            WriteFrame(slot.bytes, slot.length);  // lost on an error, as on a wire
            lk.lock();
            tx_writing_ = false;
            tx_head_ = (tx_head_ + 1) % kTxSlots;
            tx_count_.fetch_sub(1);
            tx_room_.notify_all();
        }
        tx_count_.store(0);  // what is still queued goes with the adapter
    }

    // Blocks until Stop.
    void AwaitStop() {
        pollfd p{wake_.get(), POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

    // Waits a little for the protocol to make room; false when Stop came.
    bool Pause() {
        pollfd p{wake_.get(), POLLIN, 0};
        const timespec pause{0, kHoldPauseNs};
        const int r = ::ppoll(&p, 1, &pause, nullptr);
        return !(r > 0 && p.revents);
    }

    // Offers a frame; one the protocol left for want of room is held (the
    // device keeps the frames behind it) and offered again while the
    // protocol drains, for kHoldLimit at most. False when Stop came.
    bool Offer(const std::uint8_t* frame, std::uint32_t length, bool* any, bool* pending) {
        bool taken = false;
        if (!IndicateFrame(open_, frame, length, nullptr, &taken)) return true;  // filtered out
        *any = *pending = true;
        if (taken) return true;
        const auto end = std::chrono::steady_clock::now() + kHoldLimit;
        do {
            IndicateReceiveComplete(open_);  // the protocol thread drains now
            *pending = false;
            if (!Pause()) return false;
            if (!IndicateFrame(open_, frame, length, nullptr, &taken)) return true;
        } while (!taken && std::chrono::steady_clock::now() < end);
        *pending = true;
        return true;
    }

    void Run() {
        reader_id_.store(std::this_thread::get_id());
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // pauses of microseconds, not the default 50
        std::vector<std::uint8_t> buffer(kReadBuffer);
        // While frames come densely the thread stays awake a little after
        // each burst: a sleeping reader costs the sender of every frame a
        // cross-CPU wake-up.
        nt::Linger linger;
        for (;;) {
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            int r = 0;
            linger.Waiting();
            if (linger.Dense()) linger.Spin([&] { return (r = ::poll(p, 2, 0)) != 0; });
            if (r == 0) r = ::poll(p, 2, -1);
            linger.Woke(true);
            if (r < 0) {
                if (errno == EINTR) continue;
                AwaitStop();
                return;
            }
            if (p[1].revents) return;
            bool any = false;
            bool pending = false;  // indicated since the last receive-complete
            bool read_any = false;
            bool gone = false;
            for (int i = 0; i < kBurst; ++i) {
                const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN) gone = true;  // the device went away
                    break;
                }
                if (n == 0) break;
                read_any = true;
                if (!Offer(buffer.data(), static_cast<std::uint32_t>(n), &any, &pending)) return;
            }
            // An error condition with nothing to read would wake the poll forever.
            if (!read_any && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) gone = true;
            if (any && pending) IndicateReceiveComplete(open_);
            if (gone) {
                IndicateStatus(open_, NDIS_STATUS_MEDIA_DISCONNECT);
                AwaitStop();
                return;
            }
        }
    }

    std::string name_;
    Fd fd_;
    Fd wake_;
    std::uint8_t mac_[6] = {};
    std::uint32_t mtu_;
    std::uint32_t link_mtu_;  // the netdev's, which may exceed what a frame here carries
    OpenBlock* open_ = nullptr;  // valid while the reader runs: the open stops it before it ends
    std::mutex m_;
    std::thread reader_;
    // The transmit queue, its thread and the device's one writer at a time.
    std::mutex tx_m_;
    std::condition_variable tx_work_;
    std::condition_variable tx_room_;
    std::vector<TxSlot> tx_ring_;
    std::uint32_t tx_head_ = 0;
    std::atomic<std::uint32_t> tx_count_{0};  // changed under tx_m_
    bool tx_writing_ = false;
    bool tx_sleeping_ = false;
    bool tx_stop_ = false;
    bool tx_failed_ = false;
    std::chrono::steady_clock::time_point last_tx_{};
    std::thread tx_;
    std::atomic<std::thread::id> reader_id_{};
};

}  // namespace

std::shared_ptr<Miniport> OpenTap(const std::string& name, Status* status) {
    NetdevInfo info;
    if (!IsTap(name, &info)) {
        *status = NDIS_STATUS_ADAPTER_NOT_FOUND;
        return nullptr;
    }
    Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        *status = NDIS_STATUS_OPEN_FAILED;
        return nullptr;
    }
    ifreq ifr;
    SetName(ifr, name);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
        *status = errno == EINVAL ? NDIS_STATUS_ADAPTER_NOT_FOUND : NDIS_STATUS_OPEN_FAILED;
        return nullptr;
    }
    // The device may have gone between the check and the attach, in which
    // case TUNSETIFF made a new one: that one is not persistent.
    ifreq got;
    std::memset(&got, 0, sizeof got);
    if (::ioctl(fd.get(), TUNGETIFF, &got) != 0 || !(got.ifr_flags & IFF_PERSIST) || !(got.ifr_flags & IFF_TAP) ||
        IndexOf(name) != info.index) {
        *status = NDIS_STATUS_ADAPTER_NOT_FOUND;
        return nullptr;  // closing the descriptor removes a device we made
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) {
        *status = NDIS_STATUS_RESOURCES;
        return nullptr;
    }
    *status = NDIS_STATUS_SUCCESS;
    const int fd_value = fd.release();
    const int wake_value = wake.release();
    return std::make_shared<TapAdapter>(name, fd_value, wake_value, info);
}

}  // namespace ndis::detail

namespace ndis {

std::vector<std::string> ListTapAdapters() {
    std::vector<std::string> names;
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return names;
    for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name; ++p)
        if (detail::IsTap(p->if_name, nullptr)) names.emplace_back(p->if_name);
    ::if_freenameindex(list);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ndis
