/*
 * Replaces the IPv6 and TCP or UDP headers of a known flow with a short prefix. IPHC_COMPRESS
 * finds the flow's context in a list kept in order of use, picks the shortest form the changes
 * allow, and saves the new headers as the base for the next packet. A new flow, or a TCP change
 * the short form cannot carry, sends the full header. The prefix lies in output and is overwritten
 * by the next compressed packet.
 */
#include "dialer/link/ipv6hc.h"

#include <cstring>

namespace ipv6hc {
namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(Get16(p)) << 16 | Get16(p + 2);
}
std::uint8_t* Encode(std::uint8_t* cp, std::uint32_t value) {
    const std::uint16_t v = static_cast<std::uint16_t>(value);
    if (v >= 1 && v <= 255) {
        *cp++ = static_cast<std::uint8_t>(v);
    } else {
        *cp++ = 0;
        *cp++ = static_cast<std::uint8_t>(v >> 8);
        *cp++ = static_cast<std::uint8_t>(v);
    }
    return cp;
}

}  // namespace

std::uint16_t IPHC_PROTOCOL(int result) {
    switch (result) {
        case IPHC_FULL_HEADER: return 0x0061;
        case IPHC_COMPRESSED_TCP: return 0x0063;
        case IPHC_COMPRESSED_TCP_NODELTA: return 0x2063;
        case IPHC_COMPRESSED_UDP: return 0x0065;
        // IPHC_NONE ends up here, as plain IPv6.
        default: return 0x0057;
    }
}

IPHC_STATE::IPHC_STATE() { RESET(); }

void IPHC_STATE::RESET() {
    for (int i = 0; i < CONTEXTS; ++i) {
        transmit[i] = IPHC_CONTEXT{};
        receive[i] = IPHC_CONTEXT{};
        transmit[i].id = receive[i].id = static_cast<std::uint8_t>(i);
        // Only the transmit contexts form a list, with the last one's next left null; receive
        // contexts are picked by id.
        if (i + 1 < CONTEXTS) transmit[i].next = &transmit[i + 1];
    }
    head = &transmit[0];
    toss = 1;
}

int IPHC_STATE::IPHC_COMPRESS(const std::uint8_t*& data, std::int32_t& length, std::int32_t& prefix_length,
                              const std::uint8_t*& prefix) {
    prefix_length = 0;
    prefix = output;
    if (length < 40 || (data[0] >> 4) != 6) return IPHC_NONE;
    const std::uint8_t next_header = data[6];
    int hlen = 0;
    if (next_header == 6) {
        if (length < 60) return IPHC_NONE;
        const int tcp_length = (data[40 + 12] >> 4) * 4;
        if (tcp_length < 20 || 40 + tcp_length > length) return IPHC_NONE;
        // Of FIN, SYN, RST and ACK, only ACK may be set; other segments go out uncompressed and
        // touch no context.
        if ((data[40 + 13] & 0x17) != 0x10) return IPHC_NONE;
        hlen = 40 + tcp_length;
    } else if (next_header == 17) {
        if (length < 48) return IPHC_NONE;
        hlen = 48;
    } else {
        return IPHC_NONE;
    }
    const std::uint8_t* th = data + 40;

    IPHC_CONTEXT* prev = nullptr;
    IPHC_CONTEXT* cx = head;
    bool hit = false;
    while (cx) {
        // A flow is the same transport, both addresses (bytes 8 to 39) and both ports. Generation
        // 0 keeps never-used contexts from matching.
        if (cx->generation != 0 && cx->saved[6] == next_header && std::memcmp(cx->saved + 8, data + 8, 32) == 0 &&
            std::memcmp(cx->saved + 40, th, 4) == 0) {
            hit = true;
            break;
        }
        // On a miss cx stays on the last context, the least recently used, and that one is taken
        // over.
        if (!cx->next) break;
        prev = cx;
        cx = cx->next;
    }
    if (cx != head) {
        prev->next = cx->next;
        cx->next = head;
        head = cx;
    }
    const std::uint8_t* old = cx->saved;
    // Generation: 1 for a new flow, one more with every packet, never 0.
    std::uint16_t generation = static_cast<std::uint16_t>(hit ? cx->generation + 1 : 1);
    if (generation == 0) generation = 1;
    int result = IPHC_FULL_HEADER;
    std::uint8_t* cp = output;
    // A known UDP flow needs no deltas: the prefix is the id, the low byte of the generation and
    // the UDP checksum, 4 bytes in place of 48.
    if (hit && next_header == 17) {
        *cp++ = cx->id;
        *cp++ = static_cast<std::uint8_t>(generation);
        *cp++ = th[6];
        *cp++ = th[7];
        result = IPHC_COMPRESSED_UDP;
    } else if (hit && cx->header_length == hlen && Get32(old) == Get32(data) && old[7] == data[7] &&
               std::memcmp(old + 60, data + 60, static_cast<std::size_t>(hlen - 60)) == 0 &&
               (th[13] & 0x20) == 0 && Get16(th + 18) == Get16(old + 40 + 18)) {
        const std::uint8_t* oth = old + 40;
        std::uint8_t changes = 0;
        std::uint8_t deltas[16];
        std::uint8_t* dp = deltas;
        const std::uint16_t w = static_cast<std::uint16_t>(Get16(th + 14) - Get16(oth + 14));
        const std::uint32_t a = Get32(th + 8) - Get32(oth + 8);
        const std::uint32_t s = Get32(th + 4) - Get32(oth + 4);
        // A sequence number that steps back by 1460 gives FFFFFA4C and fails this test, so a
        // retransmission carries its full header.
        if (a <= 0xFFFF && s <= 0xFFFF) {
            if (w) dp = Encode(dp, w), changes |= 0x02;
            if (a) dp = Encode(dp, a), changes |= 0x04;
            if (s) dp = Encode(dp, s), changes |= 0x08;
            if (th[13] & 0x08) changes |= 0x10;
            *cp++ = cx->id;
            *cp++ = changes;
            *cp++ = th[16];
            *cp++ = th[17];
            std::memcpy(cp, deltas, static_cast<std::size_t>(dp - deltas));
            cp += dp - deltas;
            result = IPHC_COMPRESSED_TCP;
        }
    }
    // The context is updated only after the comparison, because old points into it. This happens
    // for short forms too, so the next deltas count from this packet.
    cx->generation = generation;
    std::memcpy(cx->saved, data, static_cast<std::size_t>(hlen));
    cx->header_length = static_cast<std::uint8_t>(hlen);
    if (result == IPHC_FULL_HEADER) {
        std::memcpy(output, data, static_cast<std::size_t>(hlen));
        // The two bytes of the payload length carry the context id and generation.
        output[4] = cx->id;
        output[5] = static_cast<std::uint8_t>(cx->generation);
        cp = output + hlen;
    }
    prefix_length = static_cast<std::int32_t>(cp - output);
    data += hlen;
    length -= hlen;
    return result;
}

}  // namespace ipv6hc
