/*
 * Shrinks the 40 or more header bytes of a TCP/IPv4 datagram by sending only what changed since
 * the connection's previous one, and rebuilds them at the far end. VJ_COMPRESS compares a datagram
 * with the header in a transmit slot, writes the differences to output and saves the new header;
 * VJ_UNCOMPRESS applies such differences to a receive slot. Both ends must see the same datagrams
 * in the same order, and a full header loads a slot before deltas can refer to it. After a drop,
 * toss discards compressed packets until one names its connection.
 */
#include "dialer/link/cslip32.h"

#include <cstring>

#include "client/common/ipdef.h"

namespace cslip32 {
namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v >> 16));
    Put16(p + 2, static_cast<std::uint16_t>(v));
}

// 1..255 in one byte; anything else (0 included) as 0 and 16 bits.
std::uint8_t* Encode(std::uint8_t* cp, std::uint32_t value) {
    // Only the low 16 bits survive, so the caller must rule out larger deltas itself. 200 becomes
    // C8, 300 becomes 00 01 2C and 0 becomes 00 00 00.
    const std::uint16_t v = static_cast<std::uint16_t>(value);
    if (v >= 1 && v <= 255) {
        *cp++ = static_cast<std::uint8_t>(v);
    } else {
        *cp++ = 0;
        Put16(cp, v);
        cp += 2;
    }
    return cp;
}

// A bounded reader of a compressed header.
struct Reader {
    const std::uint8_t* at;
    const std::uint8_t* end;
    // Stays set once a read runs past the end, so several fields can be decoded before one test.
    bool bad = false;
    std::uint8_t Byte() {
        if (at >= end) {
            bad = true;
            return 0;
        }
        return *at++;
    }
    std::uint16_t Decode() {
        const std::uint8_t first = Byte();
        if (first != 0) return first;
        // Read in a statement of its own, because C++ does not fix which side of | is evaluated
        // first.
        const std::uint16_t hi = Byte();
        return static_cast<std::uint16_t>(hi << 8 | Byte());
    }
};

constexpr std::uint8_t TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10, TH_URG = 0x20;

// The IPv4 and TCP header lengths of a datagram whose bytes are all at
// hand, 0 when it is not a whole TCP/IPv4 header within them.
int HeaderLength(const std::uint8_t* ip, std::int32_t length, int& ip_length) {
    if (length < 40) return 0;
    ip_length = (ip[0] & 0x0F) * 4;
    // IP options push the TCP header back, so the 40 bytes tested above may not reach its length
    // field. A first byte of 46 gives ip_length 24, and 44 bytes are then needed. The version
    // nibble is not tested: VJ_UNCOMPRESS passes headers in which it is 7.
    if (ip_length < 20 || ip_length + 20 > length) return 0;
    const int tcp_length = (ip[ip_length + 12] >> 4) * 4;
    if (tcp_length < 20 || ip_length + tcp_length > length) return 0;
    return ip_length + tcp_length;
}

}  // namespace

VJ_STATE::VJ_STATE() { RESET(); }

void VJ_STATE::RESET(std::uint8_t max, bool compress_slots) {
    for (int i = 0; i < SLOTS; ++i) {
        receive[i] = VJ_SLOT{};
        receive[i].connection = static_cast<std::uint8_t>(i);
    }
    last_received = 255;
    toss = 1;
    RESET_SEND(max, compress_slots);
}

void VJ_STATE::RESET_SEND(std::uint8_t max, bool compress_slots) {
    max_slot = max < SLOTS ? max : SLOTS - 1;
    slot_compress = compress_slots ? 1 : 0;
    for (int i = 0; i < SLOTS; ++i) {
        transmit[i] = VJ_SLOT{};
        transmit[i].connection = static_cast<std::uint8_t>(i);
    }
    // Only slots 0..max_slot are linked, and the last keeps a null next. With max 3 the compressor
    // cycles through slots 0 to 3 and never reaches 4 to 15.
    for (int i = 0; i < max_slot; ++i) transmit[i].next = &transmit[i + 1];
    head = &transmit[0];
    last_sent = 255;
}

std::uint8_t VJ_STATE::VJ_COMPRESS(const std::uint8_t*& data, std::int32_t& length, std::int32_t& prefix_length,
                                   const std::uint8_t*& prefix) {
    prefix_length = 0;
    prefix = output;
    const std::uint8_t* ip = data;
    int ip_length = 0;
    const int hlen = HeaderLength(ip, length, ip_length);
    // The mask 3FFF covers the more-fragments bit and the offset but lets don't-fragment through.
    // The total length must match because the receiver recomputes it from the frame size.
    if (hlen == 0 || hlen > MAX_HEADER || ip[9] != 6 || (Get16(ip + 6) & 0x3FFF) != 0 || Get16(ip + 2) != length)
        return TYPE_IP;
    const std::uint8_t* th = ip + ip_length;
    // A compressed header has no bits for SYN, FIN or RST and implies ACK. Such segments go out as
    // plain IP and leave the slots untouched.
    if ((th[13] & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_ACK) return TYPE_IP;

    // The connection's slot, moved to the front; a miss takes the oldest.
    VJ_SLOT* prev = nullptr;
    VJ_SLOT* cs = head;
    bool hit = false;
    while (cs) {
        if (cs->filled && std::memcmp(cs->saved + 12, ip + 12, 8) == 0 &&
            std::memcmp(cs->saved + cs->tcp, th, 4) == 0) {
            hit = true;
            break;
        }
        // Stops on the last slot, not past it: on a miss cs is the least recently used slot, and
        // prev is set whenever cs is not the head.
        if (!cs->next) break;
        prev = cs;
        cs = cs->next;
    }
    if (cs != head) {
        prev->next = cs->next;
        cs->next = head;
        head = cs;
    }

    std::uint8_t changes = 0;
    std::uint8_t* cp = output + 4;  // deltas go behind changes, connection and checksum
    std::uint8_t* deltas = cp;
    const std::uint8_t* oip = cs->saved;
    const std::uint8_t* oth = cs->saved + cs->tcp;
    bool uncompressed = !hit;
    if (hit) {
        const int old_tcp_length = cs->header_length - cs->tcp;
        // These fields have no delta: version, header lengths, type of service, fragment word,
        // time to live and the options of both headers. A change in one of them needs the full
        // header.
        if (Get16(oip) != Get16(ip) || Get16(oip + 6) != Get16(ip + 6) || oip[8] != ip[8] ||
            cs->tcp != ip_length || old_tcp_length != hlen - ip_length ||
            (ip_length > 20 && std::memcmp(oip + 20, ip + 20, static_cast<std::size_t>(ip_length - 20)) != 0) ||
            (hlen - ip_length > 20 &&
             std::memcmp(oth + 20, th + 20, static_cast<std::size_t>(hlen - ip_length - 20)) != 0))
            uncompressed = true;
    }
    if (!uncompressed) {
        // The urgent pointer travels as a value, not a difference. A pointer that changed without
        // the URG flag cannot be expressed.
        if (th[13] & TH_URG) {
            cp = Encode(cp, Get16(th + 18));
            changes |= NEW_U;
        } else if (Get16(th + 18) != Get16(oth + 18)) {
            uncompressed = true;
        }
    }
    std::uint32_t delta_s = 0, delta_a = 0;
    if (!uncompressed) {
        // The deltas are written in the order U, W, A, S, I, which is the order VJ_UNCOMPRESS
        // reads them in. The window difference is modulo 65536, so a fall from 1000 to 900 goes
        // out as FF9C and still adds up to 900.
        if (const std::uint16_t w = static_cast<std::uint16_t>(Get16(th + 14) - Get16(oth + 14))) {
            cp = Encode(cp, w);
            changes |= NEW_W;
        }
        delta_a = Get32(th + 8) - Get32(oth + 8);
        if (delta_a) {
            // A step backwards, as in a retransmission, wraps to a huge unsigned value and is
            // caught here too. What Encode then writes is overwritten by the full header.
            if (delta_a > 0xFFFF) uncompressed = true;
            cp = Encode(cp, delta_a);
            changes |= NEW_A;
        }
        delta_s = Get32(th + 4) - Get32(oth + 4);
        if (delta_s && !uncompressed) {
            if (delta_s > 0xFFFF) uncompressed = true;
            cp = Encode(cp, delta_s);
            changes |= NEW_S;
        }
    }
    if (!uncompressed) {
        // The data bytes of the connection's previous datagram: a total length of 1500 with 40
        // header bytes gives 1460.
        const std::uint32_t saved_data = static_cast<std::uint32_t>(Get16(oip + 2) - cs->header_length);
        switch (changes) {
            case 0:
                // With no change at all, only data following a bare acknowledgement is compressed.
                // Anything else may be a retransmission, and the full header brings the receiver
                // back in step.
                if (!(Get16(ip + 2) != Get16(oip + 2) && Get16(oip + 2) == cs->header_length)) uncompressed = true;
                break;
            case SPECIAL_I:
            // Real changes that happen to have the bits of a special code would be misread, so
            // they go out in full.
            case SPECIAL_D: uncompressed = true; break;
            case NEW_S | NEW_A:
                // After a 41-byte datagram with one data byte, both deltas are 1 and this matches.
                // The code alone tells the receiver to add the data length to both numbers, so the
                // encoded deltas are dropped.
                if (delta_s == delta_a && delta_s == saved_data) {
                    changes = SPECIAL_I;
                    cp = deltas;
                }
                break;
            case NEW_S:
                if (delta_s == saved_data) {
                    changes = SPECIAL_D;
                    cp = deltas;
                }
                break;
            default: break;
        }
    }
    if (!uncompressed) {
        // A step of 1 is implied, also from 65535 to 0; a step from 100 to 103 costs one byte.
        // This has to follow the switch, since NEW_I and NEW_P would alter the value it tests.
        const std::uint16_t delta_i = static_cast<std::uint16_t>(Get16(ip + 4) - Get16(oip + 4));
        if (delta_i != 1) {
            cp = Encode(cp, delta_i);
            changes |= NEW_I;
        }
        if (th[13] & TH_PUSH) changes |= NEW_P;
    }

    // Saved for both outcomes, and not earlier, because oip and oth point into this slot.
    std::memcpy(cs->saved, ip, static_cast<std::size_t>(hlen));
    cs->tcp = static_cast<std::uint8_t>(ip_length);
    cs->header_length = static_cast<std::uint8_t>(hlen);
    cs->filled = 1;
    data += hlen;
    length -= hlen;

    if (uncompressed) {
        std::memcpy(output, ip, static_cast<std::size_t>(hlen));
        // The slot number takes the place of the protocol byte; the receiver puts the 6 back.
        output[9] = cs->connection;
        prefix_length = hlen;
        last_sent = cs->connection;
        return TYPE_UNCOMPRESSED_TCP;
    }
    const std::int32_t delta_bytes = static_cast<std::int32_t>(cp - deltas);
    std::uint8_t* out = output;
    if (cs->connection != last_sent || !slot_compress) {
        last_sent = cs->connection;
        *out++ = changes | NEW_C;
        *out++ = cs->connection;
    } else {
        *out++ = changes;
    }
    *out++ = th[16];
    *out++ = th[17];
    // With a connection number sent, the deltas already lie in place at output + 4. Without one
    // they move down a byte, over their own range.
    std::memmove(out, deltas, static_cast<std::size_t>(delta_bytes));
    prefix_length = static_cast<std::int32_t>(out - output) + delta_bytes;
    return TYPE_COMPRESSED_TCP;
}

void VJ_STATE::VJ_UNCOMPRESS(std::uint8_t*& data, std::int32_t& length, std::uint8_t type, std::int32_t room) {
    if (length <= 0) {
        length = 0;
        return;
    }
    auto drop = [&] {
        toss = 1;
        length = 0;
    };
    if (type == TYPE_IP) {
        if ((data[0] & 0xF0) == 0x40) return;
        if (data[0] & 0x80)
            type = TYPE_COMPRESSED_TCP;
        else if ((data[0] & 0xF0) == 0x70)
            type = TYPE_UNCOMPRESSED_TCP;
        else
            return drop();
    }
    if (type == TYPE_UNCOMPRESSED_TCP) {
        int ip_length = 0;
        const int hlen = HeaderLength(data, length, ip_length);
        if (hlen == 0 || hlen > MAX_HEADER) return drop();
        const std::uint8_t connection = data[9];
        if (connection >= SLOTS) return drop();
        toss = 0;
        last_received = connection;
        data[9] = 6;
        // On compressed SLIP this turns 75 into 45; on PPP the byte is already 45 and stays so.
        data[0] = static_cast<std::uint8_t>(data[0] & 0x4F);
        VJ_SLOT& cs = receive[connection];
        std::memcpy(cs.saved, data, static_cast<std::size_t>(hlen));
        // Only the slot's checksum is cleared. The datagram keeps the one it came with, which was
        // computed over the original header.
        cs.saved[10] = cs.saved[11] = 0;
        cs.tcp = static_cast<std::uint8_t>(ip_length);
        cs.header_length = static_cast<std::uint8_t>(hlen);
        cs.filled = 1;
        return;
    }
    if (type != TYPE_COMPRESSED_TCP) return drop();

    Reader in{data, data + length};
    const std::uint8_t changes = in.Byte();
    if (changes & NEW_C) {
        const std::uint8_t connection = in.Byte();
        if (in.bad || connection >= SLOTS) return drop();
        last_received = connection;
        toss = 0;
    } else if (toss) {
        // The packet that would have named the connection may be the lost one, so this one cannot
        // be assigned to a slot. toss stays set.
        length = 0;
        return;
    }
    if (last_received >= SLOTS || !receive[last_received].filled) return drop();
    VJ_SLOT& cs = receive[last_received];
    std::uint8_t* ip = cs.saved;
    std::uint8_t* th = cs.saved + cs.tcp;
    const int hlen = cs.header_length;

    // Work on a copy: a packet that proves short leaves the slot as it was.
    std::uint8_t work[128];
    std::memcpy(work, cs.saved, sizeof work);
    std::uint8_t* wip = work;
    std::uint8_t* wth = work + cs.tcp;
    wth[16] = in.Byte();
    wth[17] = in.Byte();
    if (changes & NEW_P)
        wth[13] |= TH_PUSH;
    else
        wth[13] = static_cast<std::uint8_t>(wth[13] & ~TH_PUSH);
    const std::uint32_t saved_data = static_cast<std::uint32_t>(Get16(ip + 2) - hlen) & 0xFFFFu;
    // The low four bits are compared as a whole. A special code stands for U, W, A and S together
    // and has no deltas of its own, so only the default branch reads them.
    switch (changes & SPECIAL_D) {
        case SPECIAL_I:
            Put32(wth + 8, Get32(th + 8) + saved_data);
            Put32(wth + 4, Get32(th + 4) + saved_data);
            break;
        case SPECIAL_D: Put32(wth + 4, Get32(th + 4) + saved_data); break;
        default:
            if (changes & NEW_U) {
                wth[13] |= TH_URG;
                Put16(wth + 18, in.Decode());
            } else {
                wth[13] = static_cast<std::uint8_t>(wth[13] & ~TH_URG);
            }
            if (changes & NEW_W) Put16(wth + 14, static_cast<std::uint16_t>(Get16(th + 14) + in.Decode()));
            if (changes & NEW_A) Put32(wth + 8, Get32(th + 8) + in.Decode());
            if (changes & NEW_S) Put32(wth + 4, Get32(th + 4) + in.Decode());
            break;
    }
    if (changes & NEW_I)
        Put16(wip + 4, static_cast<std::uint16_t>(Get16(ip + 4) + in.Decode()));
    else
        Put16(wip + 4, static_cast<std::uint16_t>(Get16(ip + 4) + 1));
    if (in.bad) return drop();
    const std::int32_t consumed = static_cast<std::int32_t>(in.at - data);
    const std::int32_t rest = length - consumed;
    const std::int32_t total = rest + hlen;
    // The rebuilt header must end where the data begins. With 5 bytes consumed and a 40-byte
    // header it starts 35 bytes before data, so room must be at least 35.
    if (total > 0xFFFF || room + consumed < hlen) return drop();
    Put16(wip + 2, static_cast<std::uint16_t>(total));
    wip[10] = wip[11] = 0;
    const std::uint16_t sum = ipdef::CALC_CHECKSUM(0, wip, static_cast<std::size_t>(cs.tcp));
    std::memcpy(cs.saved, work, sizeof work);
    std::uint8_t* start = data + consumed - hlen;
    std::memcpy(start, cs.saved, static_cast<std::size_t>(hlen));
    std::memcpy(start + 10, &sum, 2);
    data = start;
    length = total;
}

}  // namespace cslip32
