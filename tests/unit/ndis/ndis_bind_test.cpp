// The NDIS protocol binding over the scripted adapter: the receive ring,
// sends, pended opens, closes and requests, and a stress run of frames
// through delayed transfers completed on a third thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/net/ndis_bind.h"
#include "driver/shell/tcpthread.h"
#include "platform/ndis/ndis.h"
#include "tests/unit/ndis/ndis_test_util.h"

namespace {

using namespace ndis_test;
using ndis::OpKind;
using ndis::Outcome;

constexpr std::uint32_t kPending = NDIS_STATUS_PENDING;
constexpr std::uint32_t kEntryMax = 1516;  // a 1514-byte frame and its length word

// The close's wait routine: how long it waits is up to each test.
std::atomic<int> g_wait_ms{5000};
std::uint32_t TestWait(NdisHandle block) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
    std::uint32_t s = VXD_GET_PENDING_RESULT(block);
    while (s == kPending && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
        s = VXD_GET_PENDING_RESULT(block);
    }
    return s;
}

// What a waiter sees: each signal and the status that was stored when it came.
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    NdisHandle block = nullptr;
    int count = 0;
    std::uint32_t seen = kPending;
};
void OnSignal(void* context) {
    auto* s = static_cast<Signal*>(context);
    std::lock_guard<std::mutex> hold(s->m);
    ++s->count;
    if (s->block) s->seen = VXD_GET_PENDING_RESULT(s->block);
    s->cv.notify_all();
}
// Waits for the signal (at most `ms`), then reads the block's status.
std::uint32_t AwaitStatus(NdisHandle block, Signal& s, int ms) {
    std::unique_lock<std::mutex> lk(s.m);
    s.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s.count > 0; });
    return VXD_GET_PENDING_RESULT(block);
}
// The block is the binding's from here on: the signal must not look at it.
void Forget(Signal& s) {
    std::lock_guard<std::mutex> hold(s.m);
    s.block = nullptr;
}

NdisRequestRecord* NewRecord(std::uint32_t oid, std::uint32_t length) {
    const std::size_t size = offsetof(NdisRequestRecord, data) + length;
    auto* r = static_cast<NdisRequestRecord*>(std::calloc(1, size < sizeof(NdisRequestRecord) ? sizeof(NdisRequestRecord) : size));
    r->oid = oid;
    r->length = length;
    return r;
}
std::uint8_t* DataOf(NdisRequestRecord* r) { return reinterpret_cast<std::uint8_t*>(r) + offsetof(NdisRequestRecord, data); }

class BindTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TCPTHREAD::InitTcpDpc(); }
    static void TearDownTestSuite() { TCPTHREAD::DoneTcpDpc(); }

    void SetUp() override {
        baseline_ = NonPagedBlocks();
        g_wait_ms = 5000;
        VXD_SET_WAITCOMPLETE(TestWait);
        ASSERT_EQ(VXD_NET_START(), 0u);
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name_)
            if (c == '/') c = '_';
        adapter_ = ndis::ScriptedAdapter::Create(name_);
        ASSERT_TRUE(adapter_);
    }

    void TearDown() override {
        if (handle_) {
            EXPECT_EQ(VXD_NDIS_CLOSE(handle_), 0);
        }
        VXD_NET_FINISH();
        adapter_.reset();
        EXPECT_EQ(NonPagedBlocks(), baseline_) << "pool blocks left";
    }

    std::string Name() const { return std::string(ndis::kScriptPrefix) + name_; }

    void OpenNow() {
        ASSERT_EQ(VXD_NDIS_OPEN(handle_, Name().c_str()), 0);
        ASSERT_NE(handle_, nullptr);
    }

    // A whole frame in the look-ahead (header 14, the rest as data).
    void Whole(const Bytes& f) {
        adapter_->IndicateRaw({f.data(), 14}, {f.data() + 14, f.size() - 14}, static_cast<std::uint32_t>(f.size() - 14),
                              static_cast<std::uint32_t>(f.size() - 14));
    }
    // A frame with only `lookahead` data bytes in the look-ahead.
    void Partial(const Bytes& f, std::uint32_t lookahead) {
        adapter_->IndicateRaw({f.data(), 14}, {f.data() + 14, f.size() - 14}, lookahead,
                              static_cast<std::uint32_t>(f.size() - 14));
    }
    Bytes Recv(std::int32_t max = 2048) {
        Bytes b(2048);
        const std::int32_t n = VXD_RECV_PKT(handle_, b.data(), max);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }
    NdisRingState Ring() const { return VXD_RING_STATE(handle_); }

    // Whole entries until exactly `queued` bytes wait in the ring.
    void FillTo(std::uint32_t queued) {
        while (Ring().bytes_queued + kEntryMax <= queued) Whole(Frame(1514, 1));
        const std::uint32_t rest = queued - Ring().bytes_queued;
        ASSERT_GE(rest, 16u);
        Whole(Frame(rest - 2, 2));
        ASSERT_EQ(Ring().bytes_queued, queued);
    }

    std::int64_t baseline_ = 0;
    std::string name_;
    std::unique_ptr<ndis::ScriptedAdapter> adapter_;
    NdisHandle handle_ = nullptr;
};

// ---- The receive ring

TEST_F(BindTest, WholeFrameIsCommittedAtOnceAsOneEntry) {
    OpenNow();
    const Bytes f = Frame(60, 9);
    Whole(f);
    NdisRingState s = Ring();
    EXPECT_EQ(s.frames_queued, 1u);
    EXPECT_EQ(s.bytes_queued, 62u);
    EXPECT_EQ(s.write_offset, 62u);
    EXPECT_EQ(adapter_->Counts().transfers, 0u);
    EXPECT_EQ(Recv(), f);
    s = Ring();
    EXPECT_EQ(s.frames_queued, 0u);
    EXPECT_EQ(s.bytes_queued, 0u);
    EXPECT_EQ(s.read_offset, 62u);
    EXPECT_TRUE(Recv().empty());
}

TEST_F(BindTest, AdmissionKeepsUnreadEntriesWithinTheRing) {
    struct Row {
        std::uint32_t queued;
        bool taken;
    };
    for (const Row& row : {Row{32700, true}, Row{32705, true}, Row{32706, false}, Row{32707, false}}) {
        SCOPED_TRACE(row.queued);
        OpenNow();
        FillTo(row.queued);
        const NdisRingState before = Ring();
        Whole(Frame(60, 3));
        const NdisRingState after = Ring();
        EXPECT_EQ(after.frames_queued, before.frames_queued + (row.taken ? 1 : 0));
        EXPECT_EQ(after.bytes_queued, row.queued + (row.taken ? 62 : 0));
        EXPECT_EQ(after.refused, before.refused + (row.taken ? 0 : 1));
        // Everything queued reads back whole and in order.
        std::uint32_t bytes = 0;
        for (Bytes b = Recv(); !b.empty(); b = Recv()) bytes += static_cast<std::uint32_t>(b.size()) + 2;
        EXPECT_EQ(bytes, after.bytes_queued);
        EXPECT_EQ(VXD_NDIS_CLOSE(handle_), 0);
        handle_ = nullptr;
    }
}

TEST_F(BindTest, FramesOverTheLimitAndEmptyOnesAreRefused) {
    OpenNow();
    const Bytes big = Frame(14 + 1501, 4);
    Whole(big);  // 1515 bytes
    const Bytes header = Frame(14, 5);
    adapter_->IndicateRaw({header.data(), 14}, {}, 0, 0xFFFFFFFFu);  // a packet size that would wrap a sum
    adapter_->IndicateRaw({}, {}, 0, 0);                              // nothing at all
    Whole(Frame(1514, 6));                                            // the largest that fits
    const NdisRingState s = Ring();
    EXPECT_EQ(s.refused, 3u);
    EXPECT_EQ(s.frames_queued, 1u);
    EXPECT_EQ(Recv().size(), 1514u);
}

TEST_F(BindTest, LookAheadLargerThanThePacketIsLowered) {
    OpenNow();
    const Bytes f = Frame(40, 7);
    Bytes data(f.begin() + 14, f.end());
    data.resize(data.size() + 20, 0xEE);  // bytes past the packet must not enter the entry
    adapter_->IndicateRaw({f.data(), 14}, data, static_cast<std::uint32_t>(data.size()), 26);
    EXPECT_EQ(Recv(), f);
}

TEST_F(BindTest, RecvCopiesAtMostMaxAndConsumesTheWholeEntry) {
    OpenNow();
    const Bytes f = Frame(1514, 8);
    Whole(f);
    Whole(Frame(60, 9));
    Bytes got = Recv(100);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), f.begin()));
    EXPECT_EQ(Ring().frames_queued, 1u);
    EXPECT_EQ(Recv(), Frame(60, 9));  // the next entry, not the rest of the first
    EXPECT_EQ(VXD_RECV_PKT(nullptr, got.data(), 100), -1);
}

TEST_F(BindTest, AnEntryNearTheEndReachesIntoTheSlackAndTheNextStartsAtTheRingStart) {
    OpenNow();
    // Move both pointers to 10 bytes before the ring end.
    for (int i = 0; i < 21; ++i) {
        Whole(Frame(1514, 1));
        ASSERT_EQ(Recv().size(), 1514u);
    }
    Whole(Frame(920, 2));
    ASSERT_EQ(Recv().size(), 920u);
    ASSERT_EQ(Ring().write_offset, NDIS_RING_SIZE - 10);
    const Bytes a = Frame(60, 3), b = Frame(200, 4);
    Whole(a);
    EXPECT_EQ(Ring().write_offset, 0u);
    Whole(b);
    EXPECT_EQ(Recv(), a);
    EXPECT_EQ(Ring().read_offset, 0u);
    EXPECT_EQ(Recv(), b);
    EXPECT_EQ(Ring().read_offset, 202u);
}

// A frame that is not all in the look-ahead waits for its transfer: meanwhile
// others are refused; success commits what arrived, failure leaves the ring
// as it was.
TEST_F(BindTest, TransferOutcomes) {
    struct Row {
        const char* what;
        Outcome outcome;
        bool complete;                // complete a pended transfer from another thread
        ndis::Status final_status;
        std::uint32_t max_bytes;
        std::size_t committed;        // bytes of the entry; 0 when dropped
    };
    const std::size_t full = 300;
    const Row rows[] = {
        {"now", Outcome::Now(), false, 0, UINT32_MAX, full},
        {"now, failed", Outcome::Now(ndis::NDIS_STATUS_FAILURE), false, 0, UINT32_MAX, 0},
        {"now, short", Outcome::Now().Short(10), false, 0, UINT32_MAX, 14 + 64 + 10},
        {"pended", Outcome::Pend(), true, ndis::NDIS_STATUS_SUCCESS, UINT32_MAX, full},
        {"pended, failed", Outcome::Pend(), true, ndis::NDIS_STATUS_FAILURE, UINT32_MAX, 0},
        {"pended, short", Outcome::Pend(), true, ndis::NDIS_STATUS_SUCCESS, 100, 14 + 64 + 100},
        {"pended, nothing arrived", Outcome::Pend(), true, ndis::NDIS_STATUS_SUCCESS, 0, 14 + 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OpenNow();
        const Bytes queued = Frame(60, 1);
        Whole(queued);  // one entry already waiting
        const NdisRingState before = Ring();
        adapter_->Script(OpKind::Transfer, row.outcome);
        const Bytes f = Frame(full, 2);
        Partial(f, 64);
        if (row.complete) {
            NdisRingState mid = Ring();
            EXPECT_TRUE(mid.transfer_pending);
            EXPECT_EQ(mid.frames_queued, 1u);
            EXPECT_EQ(mid.write_offset, before.write_offset);
            Whole(Frame(60, 3));  // refused while the transfer pends
            EXPECT_EQ(Ring().refused, before.refused + 1);
            std::thread third([&] { EXPECT_TRUE(adapter_->Complete(OpKind::Transfer, row.final_status, row.max_bytes)); });
            third.join();
        }
        const NdisRingState after = Ring();
        EXPECT_FALSE(after.transfer_pending);
        EXPECT_EQ(after.frames_queued, row.committed ? 2u : 1u);
        EXPECT_EQ(after.bytes_queued, before.bytes_queued + (row.committed ? row.committed + 2 : 0));
        EXPECT_EQ(after.dropped, before.dropped + (row.committed ? 0 : 1));
        EXPECT_EQ(Recv(), queued);
        if (row.committed) {
            EXPECT_EQ(Recv(), Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(row.committed)));
        }
        EXPECT_TRUE(Recv().empty());
        // The ring takes frames again at once.
        Whole(Frame(60, 4));
        EXPECT_EQ(Recv(), Frame(60, 4));
        EXPECT_EQ(VXD_NDIS_CLOSE(handle_), 0);
        handle_ = nullptr;
    }
}

TEST_F(BindTest, ClosingAbortsAPendedTransfer) {
    OpenNow();
    adapter_->Script(OpKind::Transfer, Outcome::Pend());
    Partial(Frame(500, 1), 64);
    ASSERT_EQ(adapter_->Pending(OpKind::Transfer), 1u);
    EXPECT_EQ(VXD_NDIS_CLOSE(handle_), 0);  // the pool check in TearDown sees the descriptors back
    handle_ = nullptr;
}

// ---- Sends

TEST_F(BindTest, SendCopiesTheFrameOrRefusesIt) {
    OpenNow();
    struct Row {
        std::int32_t length;
        std::int32_t result;
    };
    Bytes big = Frame(2049, 1);
    for (const Row& row : {Row{2049, 0}, Row{0, 0}, Row{-1, 0}, Row{60, 60}, Row{1514, 1514}, Row{2048, 2048}}) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(VXD_SEND_PKT(handle_, big.data(), row.length), row.result);
        auto sent = adapter_->TakeSent();
        if (row.length == 60 || row.length == 1514) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], Bytes(big.begin(), big.begin() + row.length));
        } else {
            // 2048 bytes pass the binding and are refused by the adapter: still handed over.
            EXPECT_TRUE(sent.empty());
        }
    }
    EXPECT_EQ(VXD_SEND_PKT(nullptr, big.data(), 60), -1);
}

TEST_F(BindTest, SendsShareThe32PacketDescriptors) {
    OpenNow();
    adapter_->SetDefault(OpKind::Send, Outcome::Pend());
    const Bytes f = Frame(60, 1);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(VXD_SEND_PKT(handle_, f.data(), 60), 60) << i;
    EXPECT_EQ(VXD_SEND_PKT(handle_, f.data(), 60), 0);  // no descriptor left
    // Nor for a transfer: the frame is refused.
    Partial(Frame(300, 2), 64);
    EXPECT_EQ(Ring().refused, 1u);
    std::thread other([&] {
        for (int i = 0; i < 32; ++i) EXPECT_TRUE(adapter_->Complete(OpKind::Send));
    });
    other.join();
    adapter_->SetDefault(OpKind::Send, Outcome::Now());
    EXPECT_EQ(VXD_SEND_PKT(handle_, f.data(), 60), 60);
    EXPECT_EQ(adapter_->TakeSent().size(), 33u);
}

// ---- Opening and closing

TEST_F(BindTest, CloseOfNilOrOfAClosedBlock) {
    EXPECT_EQ(VXD_NDIS_CLOSE(nullptr), -1);
    OpenNow();
    NdisHandle h = handle_;
    EXPECT_EQ(VXD_NDIS_CLOSE(h), 0);
    handle_ = nullptr;
    EXPECT_EQ(VXD_NDIS_CLOSE(h), -1);  // no longer a block
    EXPECT_EQ(adapter_->Counts().closes, 1u);
}

TEST_F(BindTest, OpenOfAnUnknownAdapterFreesTheBlock) {
    NdisHandle h = reinterpret_cast<NdisHandle>(1);
    EXPECT_EQ(static_cast<std::uint32_t>(VXD_NDIS_OPEN(h, "script:no-such-adapter")), ndis::NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    adapter_->Script(OpKind::Open, Outcome::Now(ndis::NDIS_STATUS_OPEN_FAILED));
    EXPECT_EQ(static_cast<std::uint32_t>(VXD_NDIS_OPEN(h, Name().c_str())), ndis::NDIS_STATUS_OPEN_FAILED);
    EXPECT_EQ(h, nullptr);
    nt::PoolFailAfter(0);  // no memory for the block
    EXPECT_EQ(VXD_NDIS_OPEN(h, Name().c_str()), -1);
    nt::PoolFailNone();
    EXPECT_EQ(h, nullptr);
}

TEST_F(BindTest, FinishLeavesHeldBlocksClosableWithoutTheAdapter) {
    OpenNow();
    EXPECT_EQ(VXD_NET_FINISH(), 0u);
    EXPECT_FALSE(adapter_->Bound());
    EXPECT_EQ(VXD_NDIS_CLOSE(handle_), 0);  // its binding is gone already
    handle_ = nullptr;
    EXPECT_EQ(VXD_NET_START(), 0u);
}

// A pended open: completed within the wait, failed (the block goes without a
// close), or outliving the wait (the block stays until NDIS completes it, or
// until the protocol is deregistered).
TEST_F(BindTest, PendedOpen) {
    enum class Late { None, Success, Failure, Never };
    struct Row {
        const char* what;
        std::int32_t after_ms;  // -1: the test completes it
        ndis::Status final_status;
        Late late;
        std::uint32_t closes;  // closes that reached the adapter in the end
    };
    const Row rows[] = {
        {"completes", 30, ndis::NDIS_STATUS_SUCCESS, Late::None, 1},
        {"fails", 30, ndis::NDIS_STATUS_OPEN_FAILED, Late::None, 0},
        {"late success", -1, ndis::NDIS_STATUS_SUCCESS, Late::Success, 1},
        {"late failure", -1, ndis::NDIS_STATUS_OPEN_FAILED, Late::Failure, 0},
        {"never", -1, ndis::NDIS_STATUS_SUCCESS, Late::Never, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto adapter = ndis::ScriptedAdapter::Create(name_ + "-open");
        ASSERT_TRUE(adapter);
        adapter->Script(OpKind::Open, Outcome::Pend(row.final_status, row.after_ms));
        const std::int64_t before = NonPagedBlocks();
        NdisHandle h = nullptr;
        ASSERT_EQ(static_cast<std::uint32_t>(VXD_NDIS_OPEN(h, (Name() + "-open").c_str())), kPending);
        ASSERT_NE(h, nullptr);
        Signal signal;
        signal.block = h;
        VXD_SET_COMPLETION_EVENT(h, OnSignal, &signal);
        const std::uint32_t status = AwaitStatus(h, signal, row.late == Late::None ? 20000 : 100);
        if (row.late == Late::None) {
            EXPECT_EQ(status, row.final_status);
            EXPECT_EQ(signal.count, 1);
            EXPECT_EQ(signal.seen, row.final_status);  // stored before the signal
            EXPECT_EQ(adapter->Bound(), row.final_status == ndis::NDIS_STATUS_SUCCESS);
            EXPECT_EQ(VXD_NDIS_CLOSE(h), 0);
        } else {
            EXPECT_EQ(status, kPending);
            // Given up: the binding keeps the block while NDIS may still complete into it.
            EXPECT_EQ(VXD_NDIS_CLOSE(h), static_cast<std::int32_t>(kPending));
            Forget(signal);
            EXPECT_GT(NonPagedBlocks(), before);
            if (row.late == Late::Never) {
                EXPECT_EQ(VXD_NET_FINISH(), 0u);  // the unload ends it
                EXPECT_EQ(VXD_NET_START(), 0u);
            } else {
                std::thread late([&] { EXPECT_TRUE(adapter->Complete(OpKind::Open)); });
                late.join();
            }
        }
        EXPECT_TRUE(Eventually([&] { return NonPagedBlocks() == before; }));
        EXPECT_FALSE(adapter->Bound());
        EXPECT_EQ(adapter->Counts().closes, row.closes);
    }
}

TEST_F(BindTest, PendedClose) {
    struct Row {
        const char* what;
        std::int32_t after_ms;
        int wait_ms;
        std::int32_t result;
    };
    for (const Row& row : {Row{"completes in the wait", 30, 20000, 0}, Row{"outlives the wait", -1, 50, 0x103}}) {
        SCOPED_TRACE(row.what);
        OpenNow();
        const std::int64_t open_blocks = NonPagedBlocks();
        adapter_->Script(OpKind::Close, Outcome::Pend(ndis::NDIS_STATUS_SUCCESS, row.after_ms));
        g_wait_ms = row.wait_ms;
        EXPECT_EQ(VXD_NDIS_CLOSE(handle_), row.result);
        if (row.result == 0x103) {
            EXPECT_EQ(NonPagedBlocks(), open_blocks);  // nothing freed under NDIS
            std::thread late([&] { EXPECT_TRUE(adapter_->Complete(OpKind::Close)); });
            late.join();
        }
        EXPECT_TRUE(Eventually([&] { return NonPagedBlocks() == baseline_; }));
        handle_ = nullptr;
    }
}

TEST_F(BindTest, RequestsAnsweredAtOnceOrPended) {
    OpenNow();
    NdisRequestRecord* mac = NewRecord(OID_802_3_CURRENT_ADDRESS, 6);
    EXPECT_EQ(VXD_NDIS_REQUEST(handle_, false, mac), 0);
    const ndis::AdapterConfig config;
    EXPECT_EQ(0, std::memcmp(DataOf(mac), config.mac, 6));

    NdisRequestRecord* filter = NewRecord(OID_GEN_CURRENT_PACKET_FILTER, 4);
    const std::uint32_t value = 0x0D;
    std::memcpy(DataOf(filter), &value, 4);
    adapter_->Script(OpKind::Request, Outcome::Pend(ndis::NDIS_STATUS_SUCCESS, 30));
    Signal signal;
    signal.block = handle_;
    VXD_SET_COMPLETION_EVENT(handle_, OnSignal, &signal);
    ASSERT_EQ(static_cast<std::uint32_t>(VXD_NDIS_REQUEST(handle_, true, filter)), kPending);
    // One request at a time: a second is refused while the first is NDIS's.
    EXPECT_EQ(static_cast<std::uint32_t>(VXD_NDIS_REQUEST(handle_, false, mac)), ndis::NDIS_STATUS_FAILURE);
    EXPECT_EQ(AwaitStatus(handle_, signal, 20000), 0u);
    EXPECT_EQ(signal.seen, 0u);
    EXPECT_EQ(adapter_->Filter(), 0x0Du);
    EXPECT_EQ(VXD_NDIS_REQUEST(handle_, false, mac), 0);

    NdisRequestRecord* odd = NewRecord(0x00FFFFFF, 4);
    EXPECT_EQ(static_cast<std::uint32_t>(VXD_NDIS_REQUEST(handle_, false, odd)), ndis::NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(VXD_NDIS_REQUEST(nullptr, false, odd), -1);
    std::free(mac);
    std::free(filter);
    std::free(odd);
}

// A request that outlives its wait: the block, its request and the caller's
// record stay in use until NDIS completes it; then the adapter is closed.
TEST_F(BindTest, PendedRequestOutlivingItsWaitKeepsBlockAndRecord) {
    OpenNow();
    NdisRequestRecord* mac = NewRecord(OID_802_3_CURRENT_ADDRESS, 6);
    adapter_->Script(OpKind::Request, Outcome::Pend());
    Signal signal;
    signal.block = handle_;
    VXD_SET_COMPLETION_EVENT(handle_, OnSignal, &signal);
    ASSERT_EQ(static_cast<std::uint32_t>(VXD_NDIS_REQUEST(handle_, false, mac)), kPending);
    EXPECT_EQ(AwaitStatus(handle_, signal, 50), kPending);
    const std::int64_t held = NonPagedBlocks();
    EXPECT_EQ(VXD_NDIS_CLOSE(handle_), static_cast<std::int32_t>(kPending));
    handle_ = nullptr;
    EXPECT_EQ(NonPagedBlocks(), held);
    EXPECT_TRUE(adapter_->Bound());
    Forget(signal);
    // Frames keep coming while the binding lets the adapter go; their
    // transfers fail, so the ring never fills and each one asks NDIS.
    adapter_->SetDefault(OpKind::Transfer, Outcome::Now(ndis::NDIS_STATUS_FAILURE));
    std::atomic<bool> indicating{true};
    std::thread frames([&] {
        const Bytes f = Frame(300, 1);
        while (indicating.load()) Partial(f, 64);
    });
    std::thread late([&] { EXPECT_TRUE(adapter_->Complete(OpKind::Request)); });
    late.join();
    indicating = false;
    frames.join();
    const ndis::AdapterConfig config;
    EXPECT_EQ(0, std::memcmp(DataOf(mac), config.mac, 6));  // answered into the kept record
    EXPECT_TRUE(Eventually([&] { return NonPagedBlocks() == baseline_; }));
    EXPECT_FALSE(adapter_->Bound());
    EXPECT_EQ(adapter_->Counts().closes, 1u);
    EXPECT_EQ(signal.count, 1);
    std::free(mac);
}

// ---- Stress: frames through delayed transfers completed on a third thread

struct StressFrame {
    Bytes bytes;
    std::uint32_t lookahead;
};

StressFrame MakeStressFrame(std::uint32_t seq) {
    std::mt19937 rng(seq * 2654435761u + 1);
    const std::size_t length = 15 + rng() % 1500;  // 15..1514
    StressFrame f{Bytes(length), static_cast<std::uint32_t>(rng() % 65)};
    for (auto& b : f.bytes) b = static_cast<std::uint8_t>(rng());
    std::memcpy(f.bytes.data(), &seq, 4);
    return f;
}

TEST_F(BindTest, StressManyFramesThroughDelayedTransfers) {
    OpenNow();
    adapter_->SetDefault(OpKind::Transfer, Outcome::Pend());
    constexpr std::uint32_t kFrames = 4000;

    struct Transfer {
        ndis::Status status;
        std::uint32_t max_bytes;
    };
    std::mutex m;
    std::vector<Transfer> transfers;                // in completion order; one in flight at a time
    std::vector<int> transfer_of(kFrames, -1);      // producer: which transfer fetched a frame's rest
    std::vector<bool> accepted(kFrames, false);
    std::atomic<bool> producing{true};
    std::atomic<bool> completing{true};

    std::thread completer([&] {
        std::mt19937 rng(7);
        while (completing.load() || adapter_->Pending(OpKind::Transfer) > 0) {
            if (adapter_->Pending(OpKind::Transfer) == 0) {
                std::this_thread::yield();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
            const std::uint32_t r = rng() % 100;
            Transfer t{r < 5 ? ndis::NDIS_STATUS_FAILURE : ndis::NDIS_STATUS_SUCCESS,
                       r >= 5 && r < 15 ? static_cast<std::uint32_t>(rng() % 1500) : UINT32_MAX};
            {
                std::lock_guard<std::mutex> hold(m);
                transfers.push_back(t);
            }
            EXPECT_TRUE(adapter_->Complete(OpKind::Transfer, t.status, t.max_bytes));
        }
    });

    std::vector<std::pair<std::uint32_t, Bytes>> received;
    std::thread consumer([&] {
        Bytes b(2048);
        std::uint32_t n = 0;
        for (;;) {
            const bool last = !producing.load();
            const std::int32_t got = VXD_RECV_PKT(handle_, b.data(), 1514);
            if (got <= 0) {
                if (last && Ring().frames_queued == 0) break;
                std::this_thread::yield();
                continue;
            }
            std::uint32_t seq;
            std::memcpy(&seq, b.data(), 4);
            received.emplace_back(seq, Bytes(b.begin(), b.begin() + got));
            if (++n % 400 == 0) std::this_thread::sleep_for(3ms);  // let the ring fill up now and then
        }
    });

    std::mt19937 rng(11);
    int next_transfer = 0;
    for (std::uint32_t seq = 0; seq < kFrames; ++seq) {
        const StressFrame f = MakeStressFrame(seq);
        if (rng() % 10 != 0) {
            const auto end = std::chrono::steady_clock::now() + kPatience;
            while (Ring().transfer_pending && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        }
        const std::uint32_t before = Ring().accepted;
        Partial(f.bytes, f.lookahead);
        accepted[seq] = Ring().accepted != before;
        if (accepted[seq] && f.bytes.size() - 14 > f.lookahead) transfer_of[seq] = next_transfer++;
    }
    ASSERT_TRUE(Eventually([&] { return !Ring().transfer_pending; }));
    producing = false;
    completing = false;
    completer.join();
    consumer.join();

    // Exactly the accepted frames whose transfer did not fail, in order, each
    // whole or cut where its transfer stopped.
    std::size_t k = 0;
    std::uint32_t failed = 0;
    for (std::uint32_t seq = 0; seq < kFrames; ++seq) {
        if (!accepted[seq]) continue;
        const StressFrame f = MakeStressFrame(seq);
        std::size_t length = f.bytes.size();
        if (transfer_of[seq] >= 0) {
            ASSERT_LT(static_cast<std::size_t>(transfer_of[seq]), transfers.size());
            const Transfer& t = transfers[static_cast<std::size_t>(transfer_of[seq])];
            if (t.status != ndis::NDIS_STATUS_SUCCESS) {
                ++failed;
                continue;
            }
            length = std::min<std::size_t>(length, 14 + f.lookahead + std::size_t{t.max_bytes});
        }
        ASSERT_LT(k, received.size()) << "frame " << seq << " missing";
        ASSERT_EQ(received[k].first, seq);
        ASSERT_EQ(received[k].second, Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(length)))
            << "frame " << seq;
        ++k;
    }
    EXPECT_EQ(k, received.size());
    const NdisRingState s = Ring();
    EXPECT_EQ(s.accepted + s.refused, kFrames);
    EXPECT_EQ(s.dropped, failed);
    EXPECT_EQ(s.bytes_queued, 0u);
    EXPECT_GT(s.refused, 0u);  // some met a pending transfer or a full ring
}

}  // namespace
