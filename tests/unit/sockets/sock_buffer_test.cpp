// The socket ring: byte streams across the wrap, the peek position, and
// datagram records taken whole, also when they wrap.
#include "driver/net/net_ip.h"
#include "tests/unit/sockets/socket_fixture.h"

namespace quenlo_test {
namespace {

class SockBuffer : public SocketFixture {
protected:
    void SetUp() override {
        SocketFixture::SetUp();
        ring.INIT(16384);
        ASSERT_NE(ring.data, nullptr);
    }
    void TearDown() override {
        ring.DONE();
        SocketFixture::TearDown();
    }
    // Positions are consistent after every operation.
    void ExpectInvariant() const {
        EXPECT_EQ(ring.input, (ring.output + ring.count) % ring.size);
        EXPECT_GE(ring.count, 0);
        EXPECT_LE(ring.count, ring.size);
    }
    TSockBuffer ring;
};

TEST_F(SockBuffer, StreamAcrossTheWrapAndFull) {
    Bytes big = Pattern(20000);
    EXPECT_EQ(ring.PUT(big.data(), 20000), 16384);
    EXPECT_EQ(ring.FREE(), 0);
    EXPECT_EQ(ring.PUT(big.data(), 10), 0);
    ExpectInvariant();
    ring.FLUSH();

    // 10000 in, 8000 out, 10000 more: the input position wraps, the bytes come back in order.
    Bytes a = Pattern(10000, 3), b = Pattern(10000, 90), out(12000);
    EXPECT_EQ(ring.PUT(a.data(), 10000), 10000);
    Bytes first(8000);
    EXPECT_EQ(ring.GET(first.data(), 8000), 8000);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), a.begin()));
    EXPECT_EQ(ring.PUT(b.data(), 10000), 10000);
    EXPECT_LT(ring.input, ring.output);
    ExpectInvariant();
    EXPECT_EQ(ring.GET(out.data(), 12000), 12000);
    Bytes want(a.begin() + 8000, a.end());
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(out, want);
    EXPECT_EQ(ring.peek, ring.output) << "GET leaves the peek position at the output position";
    ExpectInvariant();
}

TEST_F(SockBuffer, PeekPositionTable) {
    Bytes data = Pattern(1000);
    ring.PUT(data.data(), 1000);
    struct Case {
        std::int32_t set, ask, expect;
    } cases[] = {{300, 300, 300}, {5000, 1000, 1000}, {0, 10, 0}, {-4, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ring.SETPEEKPTR(c.set);
        Bytes out(static_cast<std::size_t>(c.ask));
        std::int32_t want = c.expect;
        // A peek from a moved position reads up to the input position only.
        std::int32_t n = ring.PEEK(out.data(), want > 0 ? want : 0);
        EXPECT_EQ(n, want);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.end() - want));
        EXPECT_EQ(ring.count, 1000) << "peeking consumes nothing";
    }
    // GET after PEEK: the peek position follows the output position again.
    Bytes two(2);
    ring.GET(two.data(), 2);
    EXPECT_EQ(ring.peek, ring.output);
}

TEST_F(SockBuffer, RecordsWholeOrNotAtAll) {
    PACKET* p = NET_IP::ALLOC_PACKET(0, 100);
    ASSERT_NE(p, nullptr);
    Bytes frame = Pattern(100, 5);
    std::memcpy(p->frame, frame.data(), 100);
    p->length = 100;

    // 101 bytes free refuse a 100-byte frame (its record needs 102); 102 take it.
    Bytes fill(16384 - 101);
    ring.PUT(fill.data(), static_cast<std::int32_t>(fill.size()));
    EXPECT_FALSE(ring.PUT_PACKET(p));
    EXPECT_EQ(ring.FREE(), 101);
    ring.FLUSH();
    ring.PUT(fill.data(), static_cast<std::int32_t>(fill.size()) - 1);
    EXPECT_TRUE(ring.PUT_PACKET(p));
    EXPECT_EQ(ring.FREE(), 0);
    RELEASE(p);
}

TEST_F(SockBuffer, RecordAcrossTheEndReadBackIntact) {
    EXPECT_EQ(ring.GET_PACKET(), nullptr);
    EXPECT_EQ(ring.PEEK_LENGTH(), -1);

    // Move the positions near the end so that the second record wraps.
    Bytes pad(16384 - 60);
    ring.PUT(pad.data(), static_cast<std::int32_t>(pad.size()));
    ring.SKIP(static_cast<std::int32_t>(pad.size()));
    Bytes f1 = Pattern(40, 1), f2 = Pattern(300, 2);
    for (const Bytes* f : {&f1, &f2}) {
        PACKET* p = NET_IP::ALLOC_PACKET(0, static_cast<std::int32_t>(f->size()));
        ASSERT_NE(p, nullptr);
        std::memcpy(p->frame, f->data(), f->size());
        p->length = static_cast<std::uint16_t>(f->size());
        ASSERT_TRUE(ring.PUT_PACKET(p));
        RELEASE(p);
    }
    ExpectInvariant();

    // PEEK_PACKET twice gives the same datagram; GET_PACKET then it, then the next.
    for (int i = 0; i < 2; ++i) {
        PACKET* p = ring.PEEK_PACKET();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p->frame, p->frame + p->length), f1);
        RELEASE(p);
    }
    EXPECT_EQ(ring.PEEK_LENGTH(), 40);
    for (const Bytes* f : {&f1, &f2}) {
        PACKET* p = ring.GET_PACKET();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p->frame, p->frame + p->length), *f);
        RELEASE(p);
    }
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.GET_PACKET(), nullptr);
}

// Records read in place: bounded by the record, whatever is asked.
TEST_F(SockBuffer, ReadRecordInPlace) {
    Bytes pad(16384 - 20);
    ring.PUT(pad.data(), static_cast<std::int32_t>(pad.size()));
    ring.SKIP(static_cast<std::int32_t>(pad.size()));
    Bytes frame = Pattern(50, 9);
    std::uint16_t len = 50;
    ring.PUT(&len, 2);
    ring.PUT(frame.data(), 50);
    struct Case {
        std::int32_t offset, n, copied;
    } cases[] = {{0, 50, 50}, {10, 100, 40}, {49, 5, 1}, {50, 5, 0}, {-1, 5, 0}, {0, -3, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.n));
        Bytes out(64, 0xEE);
        EXPECT_EQ(ring.READ_RECORD(c.offset, out.data(), c.n), c.copied);
        for (std::int32_t i = 0; i < c.copied; ++i)
            EXPECT_EQ(out[static_cast<std::size_t>(i)], frame[static_cast<std::size_t>(c.offset + i)]);
        EXPECT_EQ(out[static_cast<std::size_t>(c.copied)], 0xEE) << "nothing past the copy";
    }
    EXPECT_EQ(ring.count, 52);
    EXPECT_TRUE(ring.DROP_RECORD());
    EXPECT_EQ(ring.count, 0);
    EXPECT_FALSE(ring.DROP_RECORD());
}

// A record longer than the largest pool buffer: peeking hands out nothing
// (not the buffer it had to give back) and leaves the record and the pool as they were.
TEST_F(SockBuffer, OversizeRecordIsNotPeeked) {
    PACKET* largest = NET_IP::ALLOC_PACKET(0, 8232);
    ASSERT_NE(largest, nullptr);
    const std::size_t capacity = largest->capacity();
    RELEASE(largest);
    ASSERT_LT(capacity, 65535u);
    const auto len = static_cast<std::uint16_t>(capacity + 1);
    TSockBuffer big;
    big.INIT(len + 2);
    ASSERT_NE(big.data, nullptr);
    Bytes frame = Pattern(len, 4);
    big.PUT(&len, 2);
    big.PUT(frame.data(), len);
    NET_PKT::LOCK();
    const std::int32_t large_free = NET_IP::LARGE_Q.nfree;
    NET_PKT::UNLOCK();
    EXPECT_EQ(big.PEEK_PACKET(), nullptr);
    EXPECT_EQ(big.count, len + 2);
    EXPECT_EQ(big.peek, big.output);
    EXPECT_EQ(big.PEEK_LENGTH(), len);
    NET_PKT::LOCK();
    EXPECT_EQ(NET_IP::LARGE_Q.nfree, large_free);
    NET_PKT::UNLOCK();
    big.DONE();
}

TEST_F(SockBuffer, DumpLine) {
    Bytes b = Pattern(7);
    ring.PUT(b.data(), 7);
    ring.SKIP(2);
    ring.DUMP();
    EXPECT_EQ(DrainRing(), "Buf: inp=    7 outp=    2 count=    5 peekptr=    2\r\n");
}

}  // namespace
}  // namespace quenlo_test
