// The SLIP link: framing on the line both ways, with and without Van
// Jacobson compression, what is dropped and counted, and a full line.
#include "dialer/link/slip_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/peer/serial_frames.h"
#include "tests/unit/link/fake_line.h"

namespace {

using linktest::Bytes;
using linktest::ListLine;

struct Slip {
    ListLine line;
    std::unique_ptr<TSlipLink, void (*)(TSlipLink*)> link{new TSlipLink(&line), [](TSlipLink* l) {
                                                              l->DONE();
                                                              delete l;
                                                          }};
    explicit Slip(bool cslip) {
        link->compressed_slip = cslip ? 1 : 0;
        link->ATTACH();
    }
    // Polls until the line has nothing left to read (at most one datagram a
    // poll), then hands out what went to the stack, without the Ethernet
    // header (checked here).
    std::vector<Bytes> Receive(const Bytes& wire) {
        line.Push(wire);
        for (std::size_t i = 0; i <= wire.size() && !line.in.empty(); ++i) link->BEGINPOLL();
        link->BEGINPOLL();
        std::vector<Bytes> got;
        std::uint8_t frame[1600];
        while (std::uint16_t n = link->GET_PACKET(frame, sizeof frame)) {
            EXPECT_GE(n, 14);
            EXPECT_EQ(Bytes(frame, frame + 12), Bytes(12, 0));
            EXPECT_EQ(frame[12], 0x08);
            EXPECT_EQ(frame[13], 0x00);
            got.emplace_back(frame + 14, frame + n);
        }
        return got;
    }
    Bytes Send(const Bytes& datagram, std::uint16_t ethertype = ETH_IP) {
        line.out.clear();
        link->ENCODE_FRAME(datagram.data(), static_cast<std::int32_t>(datagram.size()), ethertype);
        return line.out;
    }
};

void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    Put16(b, at, v >> 16);
    Put16(b, at + 2, v & 0xFFFF);
}

void HeaderChecksum(Bytes& d) {
    d[10] = d[11] = 0;
    Put16(d, 10, quenlo_test::InternetChecksum(d.data(), 20));
}

// A UDP/IPv4 datagram of `size` bytes whose total length field says `total`.
Bytes Ipv4(std::size_t size, std::uint16_t total, std::uint8_t fill = 0x11) {
    Bytes d(size, fill);
    const Bytes head = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    for (std::size_t i = 0; i < head.size() && i < size; ++i) d[i] = head[i];
    if (size >= 4) Put16(d, 2, total);
    if (size >= 20) HeaderChecksum(d);
    return d;
}
Bytes Ipv4(std::size_t size) { return Ipv4(size, static_cast<std::uint16_t>(size)); }

// A TCP/IPv4 segment of one connection with 10 data bytes.
Bytes Tcp(std::uint16_t id, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    Bytes d(50, 0);
    const Bytes ip = {0x45, 0, 0, 50, 0, 0, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    std::copy(ip.begin(), ip.end(), d.begin());
    Put16(d, 4, id);
    HeaderChecksum(d);
    Put16(d, 20, 1025);
    Put16(d, 22, 80);
    Put32(d, 24, seq);
    Put32(d, 28, ack);
    d[32] = 0x50;
    d[33] = flags;
    Put16(d, 34, 8192);
    Put16(d, 36, 0x1234);
    for (int i = 0; i < 10; ++i) d[40 + i] = static_cast<std::uint8_t>(0xC0 + i);  // END and ESC among them
    return d;
}
constexpr std::uint8_t ACK = 0x10, PSH = 0x08;

// What a peer puts on the line for one datagram.
Bytes Wire(const Bytes& datagram) { return quenlo_test::SlipEncode(datagram); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Two segments as a compressing peer sends them: the first with its header
// and slot (first byte 0x7_), the second compressed, naming its slot each
// time, with push, sequence and acknowledgement changes: change byte 0xDC,
// which is ESC_END when read after a stray ESC.
struct CompressedPair {
    Bytes first = Tcp(1, 1000, 5000, ACK);
    Bytes second = Tcp(2, 1010, 5020, ACK | PSH);
    Bytes first_wire, second_wire;
    CompressedPair() {
        Slip peer(true);
        peer.link->vj.RESET(cslip32::SLOTS - 1, false);
        first_wire = peer.Send(first);
        second_wire = peer.Send(second);
    }
};

struct ReceiveCase {
    const char* name;
    bool cslip;
    Bytes wire;
    std::vector<Bytes> delivered;
    std::uint32_t errors;
};

std::vector<ReceiveCase> ReceiveCases() {
    const Bytes with_specials = [] {
        Bytes d = Ipv4(40);
        d[25] = SLIP_END;
        d[30] = SLIP_ESC;
        return d;
    }();
    Bytes big = Ipv4(1600);
    CompressedPair pair;
    EXPECT_EQ(pair.second_wire[1], 0xDC);
    Bytes after_esc = Ipv4(30);
    after_esc[26] = 0x41;
    // DB 41 stores 41.
    Bytes head = Wire(Bytes(after_esc.begin(), after_esc.begin() + 26)),
          tail = Wire(Bytes(after_esc.begin() + 27, after_esc.end()));
    head.pop_back();
    tail.erase(tail.begin());
    const Bytes after_esc_wire = Cat({head, {SLIP_ESC, 0x41}, tail});
    const Bytes v6 = {0x60, 0, 0, 0, 0, 0, 59, 64, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 1, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    return {
        {"EndAndEscInsideADatagram", false, Wire(with_specials), {with_specials}, 0},
        {"BackToBackEndsProduceNothing", false, {SLIP_END, SLIP_END, SLIP_END}, {}, 0},
        {"EscFollowedByAnyOtherByteStoresIt", false, after_esc_wire, {after_esc}, 0},
        {"ShorterThanItsTotalLengthIsDropped", false, Wire(Ipv4(20, 40)), {}, 1},
        {"LongerThanItsTotalLengthIsDeliveredWhole", false, Wire(Ipv4(60, 40)), {Ipv4(60, 40)}, 0},
        // The runt follows a dropped frame whose length field says 0: the
        // runt must not be judged by those stale bytes.
        {"RuntAfterAStaleLengthIsDropped", false, Cat({Wire({0x60, 0, 0, 0}), Wire({0x45, 0})}), {}, 2},
        {"RuntIsDroppedWithCompressionToo", true, Wire({0x45, 0, 0}), {}, 1},
        {"OversizeIsCutAndThenFailsItsLength", false, Wire(big), {}, 1},
        {"OversizeIsCutWithCompression", true, Wire(big), {Bytes(big.begin(), big.begin() + 1500)}, 0},
        {"Ipv6IsNotIpv4WithoutCompression", false, Wire(v6), {}, 1},
        {"Ipv6IsRejectedByTheDecompressor", true, Wire(v6), {}, 1},
        {"CompressedSegmentsAreRebuilt", true, Cat({pair.first_wire, pair.second_wire}), {pair.first, pair.second}, 0},
        // ESC right before END: the frame ends, and the escape with it; the
        // next frame's change byte 0xDC stays 0xDC.
        {"EscapeAtAFrameEndIsCleared", true, Cat({pair.first_wire, {SLIP_ESC, SLIP_END}, pair.second_wire}),
         {pair.first, pair.second}, 0},
    };
}

TEST(SlipLink, ReceiveTable) {
    for (const ReceiveCase& c : ReceiveCases()) {
        SCOPED_TRACE(c.name);
        Slip t(c.cslip);
        EXPECT_EQ(t.Receive(c.wire), c.delivered);
        EXPECT_EQ(t.link->counters[0], c.delivered.size());
        EXPECT_EQ(t.link->counters[1], c.errors);
        EXPECT_EQ(t.link->counters[4], c.wire.size()) << "bytes read";
        EXPECT_EQ(t.link->escape, 0);
    }
}

struct SendCase {
    const char* name;
    bool cslip;
    std::vector<Bytes> datagrams;  // sent in order; the last one's frame is checked
    std::uint16_t ethertype;
    Bytes wire;
};

std::vector<SendCase> SendCases() {
    Bytes with_specials = Ipv4(40);
    with_specials[25] = SLIP_END;
    with_specials[30] = SLIP_ESC;
    Bytes specials_wire = Wire(with_specials);
    Bytes big = Ipv4(1600);
    // An IPv6 datagram whose bytes would pass for a TCP/IPv4 header (header
    // length 5, protocol 6 where its source address is, the total length
    // right, ACK alone): only IPv4 may reach the compressor.
    Bytes v6(60, 0);
    v6[0] = 0x65;
    v6[3] = 60;
    v6[5] = 20;
    v6[9] = 6;
    v6[32] = 0x50;
    v6[33] = ACK;
    CompressedPair pair;
    // The first segment: version nibble 7, the slot number in place of the
    // protocol (a new connection takes the oldest slot, 15).
    Bytes with_slot = pair.first;
    with_slot[0] = 0x75;
    with_slot[9] = 15;
    // The second: changes C, P, S, A; slot 15; the TCP checksum; the
    // acknowledgement delta 20, the sequence delta 10; then the data.
    Bytes compressed_wire = Wire(Cat({{0xDC, 15, 0x12, 0x34, 20, 10}, Bytes(pair.second.begin() + 40, pair.second.end())}));
    return {
        {"EndAndEscAreEscaped", false, {with_specials}, ETH_IP, specials_wire},
        {"OversizeIsCutTo1500", false, {big}, ETH_IP, Wire(Bytes(big.begin(), big.begin() + 1500))},
        {"UncompressedTcpHeaderCarriesType7", true, {pair.first}, ETH_IP, Wire(with_slot)},
        {"CompressedTcpHeaderHasTheHighBit", true, {pair.first, pair.second}, ETH_IP, compressed_wire},
        {"Ipv6GoesOutUnchangedWithCompression", true, {v6}, ETH_IPV6, Wire(v6)},
        {"Ipv6GoesOutUnchangedWithoutCompression", false, {v6}, ETH_IPV6, Wire(v6)},
        {"UdpGoesOutUnchangedWithCompression", true, {Ipv4(40)}, ETH_IP, Wire(Ipv4(40))},
    };
}

TEST(SlipLink, SendTable) {
    for (const SendCase& c : SendCases()) {
        SCOPED_TRACE(c.name);
        Slip t(c.cslip);
        t.link->vj.RESET(cslip32::SLOTS - 1, false);
        Bytes wire;
        std::uint32_t bytes = 0;
        for (const Bytes& d : c.datagrams) {
            wire = t.Send(d, c.ethertype);
            bytes += static_cast<std::uint32_t>(wire.size());
        }
        EXPECT_EQ(wire, c.wire);
        EXPECT_EQ(t.link->counters[2], c.datagrams.size());
        EXPECT_EQ(t.link->counters[5], bytes) << "bytes handed to the line";
    }
}

TEST(SlipLink, WireFormOfTheSpecialBytes) {
    Slip t(false);
    Bytes d = Ipv4(24);
    d[20] = 0x01;
    d[21] = SLIP_END;
    d[22] = SLIP_ESC;
    d[23] = 0x02;
    const Bytes wire = t.Send(d);
    ASSERT_GE(wire.size(), 8u);
    EXPECT_EQ(wire.front(), SLIP_END);
    EXPECT_EQ(Bytes(wire.end() - 7, wire.end()), (Bytes{0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
}

// The frames the pump took from the stack wait while the line is full; the
// framed one goes out whole once there is room, and only then the next.
TEST(SlipLink, FullLineKeepsTheFrameAndTakesNothingNew) {
    Slip t(true);
    const Bytes a = Ipv4(100, 100, 0x21), b = Ipv4(100, 100, 0x22);
    Bytes frame_a = Cat({Bytes(14, 0), a}), frame_b = Cat({Bytes(14, 0), b});
    frame_a[12] = frame_b[12] = 0x08;
    ASSERT_EQ(t.link->PUT_PACKET(frame_a.data(), static_cast<std::uint32_t>(frame_a.size())), frame_a.size());
    ASSERT_EQ(t.link->PUT_PACKET(frame_b.data(), static_cast<std::uint32_t>(frame_b.size())), frame_b.size());
    t.line.free_space = 50;
    t.link->BEGINPOLL();
    t.link->BEGINPOLL();
    EXPECT_TRUE(t.line.out.empty());
    EXPECT_EQ(t.link->transmit_pending, static_cast<std::int32_t>(Wire(a).size()));
    EXPECT_EQ(t.link->pool.queue.count, 1) << "the second frame is not taken while the first waits";
    EXPECT_EQ(t.link->counters[5], 0u);
    t.line.free_space = 4096;
    t.link->BEGINPOLL();  // the waiting frame goes out, then the next is framed
    EXPECT_EQ(t.line.out, Cat({Wire(a), Wire(b)}));
    EXPECT_EQ(t.link->pool.queue.count, 0);
    EXPECT_EQ(t.link->counters[2], 2u);
    EXPECT_EQ(t.link->counters[5], static_cast<std::uint32_t>(t.line.out.size()));
}

TEST(SlipLink, NoFreePacketDropsAndCounts) {
    Slip t(false);
    Bytes wire;
    for (int i = 0; i < PKT_BUFFERS + 2; ++i) wire = Cat({wire, Wire(Ipv4(40))});
    t.line.Push(wire);
    for (int i = 0; i < PKT_BUFFERS + 4; ++i) t.link->BEGINPOLL();
    EXPECT_EQ(t.link->output.count, PKT_BUFFERS);
    EXPECT_EQ(t.link->counters[0], static_cast<std::uint32_t>(PKT_BUFFERS));
    EXPECT_EQ(t.link->counters[1], 2u);
}

}  // namespace
