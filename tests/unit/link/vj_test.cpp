// Van Jacobson compression: round trips of many interleaved connections come
// back byte for byte, the encodings of RFC 1144, and hostile compressed input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "client/common/ipdef.h"
#include "dialer/link/cslip32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace cslip32;

// The header fields of one TCP connection, which a test advances between packets. src and dst are
// copied into the packet byte for byte, so they already hold network order in memory; the other
// fields are plain numbers that Put16 and Put32 write high byte first.
struct Flow {
    std::uint32_t src = 0, dst = 0;
    std::uint16_t sport = 0, dport = 0;
    std::uint32_t seq = 1000, ack = 5000;
    std::uint16_t id = 1, window = 8192;
};

// Takes 32 bits and keeps the low 16, so callers may pass wider sums without masking them.
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v >> 16);
    Put16(p + 2, v & 0xFFFF);
}

// The result is 20 bytes of IP header, 20 plus tcp_options of TCP header, then the data: 100 data
// bytes without options make 140.
Bytes Segment(const Flow& f, std::uint8_t flags, std::size_t data, std::uint16_t urgent = 0, int tcp_options = 0) {
    const std::size_t tcp_length = 20 + static_cast<std::size_t>(tcp_options);
    Bytes b(20 + tcp_length + data);
    b[0] = 0x45;
    Put16(&b[2], static_cast<std::uint32_t>(b.size()));
    Put16(&b[4], f.id);
    b[8] = 64;
    b[9] = 6;
    std::memcpy(&b[12], &f.src, 4);
    std::memcpy(&b[16], &f.dst, 4);
    // The checksum bytes are still zero here, as the sum requires, so every other IP header field
    // must be set before this line.
    const std::uint16_t sum = ipdef::CALC_CHECKSUM(0, b.data(), 20);
    std::memcpy(&b[10], &sum, 2);
    std::uint8_t* t = &b[20];
    Put16(t, f.sport);
    Put16(t + 2, f.dport);
    Put32(t + 4, f.seq);
    Put32(t + 8, f.ack);
    // The header length counts 32-bit words in the high four bits: 20 bytes give 0x50, 32 give
    // 0x80. tcp_options must therefore be a multiple of 4.
    t[12] = static_cast<std::uint8_t>((tcp_length / 4) << 4);
    t[13] = flags;
    Put16(t + 14, f.window);
    Put16(t + 16, static_cast<std::uint32_t>(f.seq * 7 + data));  // any checksum: it is carried
    Put16(t + 18, urgent);
    for (int i = 0; i < tcp_options; ++i) t[20 + i] = 1;
    for (std::size_t i = 0; i < data; ++i) b[20 + tcp_length + i] = static_cast<std::uint8_t>(i * 31 + f.sport);
    return b;
}

// Compresses, carries the frame as compressed SLIP would (type in the first
// byte) or as PPP (type beside it), decompresses.
struct Pipe {
    // Both ends remember earlier headers, so the result of one packet depends on those sent before
    // it through the same Pipe.
    VJ_STATE tx, rx;
    bool slip = false;
    std::uint8_t last_type = 0;
    Bytes last_prefix;

    Bytes Through(const Bytes& datagram) {
        const std::uint8_t* data = datagram.data();
        std::int32_t length = static_cast<std::int32_t>(datagram.size());
        std::int32_t prefix_length = 0;
        const std::uint8_t* prefix = nullptr;
        // The call moves data and length on to what follows the prefix, so prefix and data
        // together are what goes on the wire.
        last_type = tx.VJ_COMPRESS(data, length, prefix_length, prefix);
        last_prefix.assign(prefix, prefix + prefix_length);
        // The rebuilt header is longer than the compressed one and grows backwards from the start
        // of the frame, hence the 256 free bytes in front, which the receiver is told about.
        Bytes wire(256 + prefix_length + length);
        std::uint8_t* start = wire.data() + 256;
        std::memcpy(start, prefix, static_cast<std::size_t>(prefix_length));
        std::memcpy(start + prefix_length, data, static_cast<std::size_t>(length));
        std::uint8_t type = last_type;
        if (slip) {
            // On SLIP the receiver is handed TYPE_IP whatever was sent, and has to find the real
            // type in the bits merged into the first byte.
            if (last_type != TYPE_IP) start[0] |= last_type;
            type = TYPE_IP;
        }
        std::uint8_t* in = start;
        std::int32_t in_length = prefix_length + length;
        rx.VJ_UNCOMPRESS(in, in_length, type, 256);
        // The receiver has moved in to the start of the rebuilt datagram; a dropped packet comes
        // back empty.
        return Bytes(in, in + in_length);
    }
};

TEST(VanJacobson, ManyInterleavedFlowsRoundTripExactly) {
    for (bool slip : {false, true}) {
        // The highest slot number, so 16 or 4 slots. Both are fewer than the twenty flows, which
        // forces slots to be reused.
        for (std::uint8_t max_slot : {std::uint8_t{15}, std::uint8_t{3}}) {
            SCOPED_TRACE(slip ? "slip" : "ppp");
            Pipe pipe;
            pipe.slip = slip;
            const bool omit_c = max_slot == 15;
            pipe.tx.RESET(max_slot, omit_c);
            std::mt19937 rng(12345);
            std::vector<Flow> flows(20);
            for (std::size_t i = 0; i < flows.size(); ++i) {
                flows[i].src = 0x010200C0u;  // 192.0.2.1
                flows[i].dst = 0x020200C0u;
                flows[i].sport = static_cast<std::uint16_t>(40000 + i);
                flows[i].dport = 80;
            }
            int compressed = 0;
            for (int n = 0; n < 4000; ++n) {
                // Mostly a few busy flows, now and then any of the twenty.
                Flow& f = flows[(rng() % 4 == 0) ? rng() % flows.size() : rng() % 3];
                // A third of the packets carry no data, as bare acknowledgements do; the others
                // carry 0 to 599 bytes.
                const std::size_t data = (rng() % 3 == 0) ? 0 : rng() % 600;
                std::uint8_t flags = 0x10;
                if (rng() % 5 == 0) flags |= 0x08;
                std::uint16_t urgent = 0;
                if (rng() % 50 == 0) {
                    flags |= 0x20;
                    urgent = static_cast<std::uint16_t>(rng() % 300);
                }
                // The window moves by -1, 0 or +1, so the differences to be encoded include
                // negative ones.
                if (rng() % 7 == 0) f.window = static_cast<std::uint16_t>(f.window + (rng() % 3) - 1);
                if (rng() % 4 == 0) f.ack += rng() % 1500;
                // The id already grows by one per packet below; an extra jump makes the difference
                // something other than the 1 that can be left out.
                if (rng() % 40 == 0) f.id = static_cast<std::uint16_t>(f.id + rng() % 5);
                const Bytes seg = Segment(f, flags, data, urgent, (rng() % 30 == 0) ? 12 : 0);
                const Bytes back = pipe.Through(seg);
                ASSERT_EQ(back, seg) << "packet " << n;
                if (pipe.last_type == TYPE_COMPRESSED_TCP) {
                    ++compressed;
                    if (!omit_c) {
                        ASSERT_TRUE(pipe.last_prefix[0] & NEW_C) << "every packet names its slot";
                    }
                }
                f.seq += static_cast<std::uint32_t>(data);
                ++f.id;
            }
            // Sending everything as plain IP would also round trip, so over half of the 4000
            // packets must really have been compressed.
            EXPECT_GT(compressed, 2000);
        }
    }
}

TEST(VanJacobson, EncodingsOfTheCommonCases) {
    Pipe pipe;
    Flow a;
    a.src = 0x010200C0u;
    a.dst = 0x020200C0u;
    a.sport = 1;
    a.dport = 2;
    Bytes syn = Segment(a, 0x02, 0);
    EXPECT_EQ(pipe.Through(syn), syn);
    EXPECT_EQ(pipe.last_type, TYPE_IP);

    Bytes first = Segment(a, 0x10, 100);
    EXPECT_EQ(pipe.Through(first), first);
    EXPECT_EQ(pipe.last_type, TYPE_UNCOMPRESSED_TCP);
    ASSERT_EQ(pipe.last_prefix.size(), 40u);
    // In an uncompressed TCP packet the protocol byte of the IP header carries the slot number.
    EXPECT_EQ(pipe.last_prefix[9], 15) << "a fresh state takes the last slot";

    a.seq += 100;
    ++a.id;
    Bytes second = Segment(a, 0x18, 100);
    EXPECT_EQ(pipe.Through(second), second);
    EXPECT_EQ(pipe.last_type, TYPE_COMPRESSED_TCP);
    // 0x10 is the push bit and 0x0F the special case where the sequence number grew by exactly the
    // data of the previous packet, here 100. The id grew by 1 and the connection is the same, so
    // only the TCP checksum follows.
    EXPECT_EQ(pipe.last_prefix, (Bytes{0x1F, second[36], second[37]}));

    Flow b = a;
    b.sport = 9;
    Bytes other = Segment(b, 0x10, 10);
    pipe.Through(other);
    // Another connection was sent in between, so this packet has to name slot 15 again. The id
    // grows by 2, which adds the last byte.
    a.seq += 100;
    a.id = static_cast<std::uint16_t>(a.id + 2);
    Bytes third = Segment(a, 0x10, 100);
    EXPECT_EQ(pipe.Through(third), third);
    EXPECT_EQ(pipe.last_prefix, (Bytes{0x6F, 15, third[36], third[37], 2})) << "C and I with 2";

    a.seq += 100;
    ++a.id;
    a.window = static_cast<std::uint16_t>(a.window - 1);
    Bytes shrink = Segment(a, 0x10, 100);
    EXPECT_EQ(pipe.Through(shrink), shrink);
    // 0x08 for the sequence and 0x02 for the window. The window change comes first: -1 is 0xFFFF,
    // too big for one byte, so a zero announces two bytes. The 100 fits in one.
    EXPECT_EQ(pipe.last_prefix, (Bytes{0x0A, shrink[36], shrink[37], 0, 0xFF, 0xFF, 100}));
}

TEST(VanJacobson, HostileInputIsDroppedNotTrusted) {
    VJ_STATE rx;
    // Returns the length the receiver leaves, where 0 means dropped. All calls share rx, so their
    // order matters.
    auto Feed = [&](Bytes wire, std::uint8_t type) {
        Bytes buf(200, 0);
        buf.insert(buf.end(), wire.begin(), wire.end());
        std::uint8_t* data = buf.data() + 200;
        std::int32_t length = static_cast<std::int32_t>(wire.size());
        rx.VJ_UNCOMPRESS(data, length, type, 200);
        return length;
    };
    // Compressed before any slot was filled, with and without a connection number.
    EXPECT_EQ(Feed({0x0F, 0, 0}, TYPE_COMPRESSED_TCP), 0);
    EXPECT_EQ(Feed({0x4F, 3, 0, 0}, TYPE_COMPRESSED_TCP), 0) << "slot 3 was never filled";
    EXPECT_TRUE(rx.toss);
    // Uncompressed with slot 16, and too short for its own header lengths.
    Flow f;
    Bytes seg = Segment(f, 0x10, 10);
    seg[9] = 16;
    EXPECT_EQ(Feed(seg, TYPE_UNCOMPRESSED_TCP), 0);
    Bytes short_seg = Segment(f, 0x10, 0);
    short_seg[9] = 2;
    // Byte 32 is 12 bytes into the TCP header; its high four bits, 15, count 32-bit words.
    short_seg[32] = 0xF0;  // a TCP header of 60 bytes in a 40-byte packet
    EXPECT_EQ(Feed(short_seg, TYPE_UNCOMPRESSED_TCP), 0);
    EXPECT_EQ(Feed(Bytes(30, 0x45), TYPE_UNCOMPRESSED_TCP), 0);

    // A good slot, then compressed headers that end early.
    Bytes good = Segment(f, 0x10, 10);
    good[9] = 2;
    EXPECT_EQ(Feed(good, TYPE_UNCOMPRESSED_TCP), 50);
    // In turn these lack the slot number, the second checksum byte, both bytes of a window change
    // announced by a zero, and the second byte of an id change announced the same way.
    for (const Bytes& cut : {Bytes{0x4F}, Bytes{0x42, 2, 0}, Bytes{0x42, 2, 0, 0, 0}, Bytes{0x7F, 2, 0, 0, 0, 1}}) {
        EXPECT_EQ(Feed(cut, TYPE_COMPRESSED_TCP), 0);
        EXPECT_TRUE(rx.toss);
    }
    // After a drop, a packet without C is refused until one names its slot.
    EXPECT_EQ(Feed({0x0F, 0, 0, 1, 2}, TYPE_COMPRESSED_TCP), 0);
    // Four bytes of compressed header and two of data become 40 bytes of headers and the same two
    // of data.
    EXPECT_EQ(Feed({0x4F, 2, 0, 0, 1, 2}, TYPE_COMPRESSED_TCP), 42);
    // No room in front for the header: dropped.
    Bytes tight = {0x4F, 2, 0, 0, 1, 2};
    std::uint8_t* data = tight.data();
    std::int32_t length = 6;
    // The same packet was accepted just above, so only the missing room can be the reason for the
    // drop.
    rx.VJ_UNCOMPRESS(data, length, TYPE_COMPRESSED_TCP, 0);
    EXPECT_EQ(length, 0);
    // A first byte that is none of the types, on compressed SLIP.
    EXPECT_EQ(Feed({0x60, 1, 2}, TYPE_IP), 0);
    // The first byte marks this as IPv4, so it passes through at its full length, although three
    // bytes are no whole header.
    EXPECT_EQ(Feed({0x45, 1, 2}, TYPE_IP), 3);
}

}  // namespace
