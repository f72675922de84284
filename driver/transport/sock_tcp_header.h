// A received TCP segment read where it lies: big-endian header fields over the
// segment's bytes, the header length from the data offset, and the data
// behind the header. Nothing is rewritten; SOUND says whether the bytes hold
// the header their data offset names. WRITE lays out a header to send.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "driver/services/byteorder.h"

class TcpHeader {
public:
    static constexpr std::int32_t MIN_LENGTH = 20;

    // At least 20 bytes, and a data offset of 5 or more that stays within them.
    static bool SOUND(std::span<const std::uint8_t> segment) {
        if (segment.size() < MIN_LENGTH) return false;
        const std::int32_t hl = (segment[12] >> 4) * 4;
        return hl >= MIN_LENGTH && static_cast<std::size_t>(hl) <= segment.size();
    }

    // Writes a 20-byte header (with `offset` 0x60, an option follows), its
    // checksum and urgent pointer 0; ports as stored, the rest in host order.
    static void WRITE(std::uint8_t* h, std::uint16_t sport_stored, std::uint16_t dport_stored, std::uint32_t seq,
                      std::uint32_t ack, std::uint8_t offset, std::uint8_t flags, std::uint16_t window) {
        std::memcpy(h, &sport_stored, 2);
        std::memcpy(h + 2, &dport_stored, 2);
        BYTEORDER::Put32(h + 4, seq);
        BYTEORDER::Put32(h + 8, ack);
        h[12] = offset;
        h[13] = flags;
        BYTEORDER::Put16(h + 14, window);
        h[16] = h[17] = 0;
        h[18] = h[19] = 0;
    }

    // The caller has checked the bytes with SOUND.
    explicit TcpHeader(std::span<const std::uint8_t> segment) : s_(segment) {}

    // Ports as two bytes in network order, as sockets store them.
    std::uint16_t source_port_stored() const { return Stored16(0); }
    std::uint16_t destination_port_stored() const { return Stored16(2); }
    const std::uint8_t* source_port_bytes() const { return s_.data(); }
    const std::uint8_t* destination_port_bytes() const { return s_.data() + 2; }

    std::uint32_t seq() const { return BYTEORDER::Get32(s_.data() + 4); }
    std::uint32_t ack() const { return BYTEORDER::Get32(s_.data() + 8); }
    std::int32_t header_length() const { return (s_[12] >> 4) * 4; }
    std::uint8_t flags() const { return s_[13]; }
    bool has(std::uint8_t flag) const { return (s_[13] & flag) != 0; }
    std::uint16_t window() const { return BYTEORDER::Get16(s_.data() + 14); }

    // The whole segment and its data behind the header (options included in the header).
    std::int32_t length() const { return static_cast<std::int32_t>(s_.size()); }
    std::uint16_t data_length() const { return static_cast<std::uint16_t>(length() - header_length()); }
    const std::uint8_t* data() const { return s_.data() + header_length(); }

    // The MSS option among the header's options; -1 when there is none.
    std::int32_t mss_option() const {
        const std::int32_t hl = header_length();
        for (std::int32_t i = MIN_LENGTH; i < hl;) {
            const std::uint8_t kind = s_[static_cast<std::size_t>(i)];
            if (kind == 0) break;
            if (kind == 1) {
                ++i;
                continue;
            }
            if (i + 1 >= hl) break;
            const std::int32_t l = s_[static_cast<std::size_t>(i) + 1];
            if (l < 2 || i + l > hl) break;
            if (kind == 2 && l == 4) return BYTEORDER::Get16(s_.data() + i + 2);
            i += l;
        }
        return -1;
    }

private:
    std::uint16_t Stored16(std::size_t at) const {
        std::uint16_t v;
        std::memcpy(&v, s_.data() + at, 2);
        return v;
    }
    std::span<const std::uint8_t> s_;
};
