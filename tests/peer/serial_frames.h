// Small, independent framings for tests on the serial line: SLIP encoding
// and decoding, HDLC-like PPP framing with its 16-bit FCS, and the IPv4
// header checksum. Written from the RFCs (1055, 1662, 791) so that they
// check the link layer's own code rather than share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlo_test {

using Bytes = std::vector<uint8_t>;

inline Bytes SlipEncode(const Bytes& datagram) {
    Bytes out{0xC0};
    for (uint8_t b : datagram) {
        if (b == 0xC0) out.insert(out.end(), {0xDB, 0xDC});
        else if (b == 0xDB) out.insert(out.end(), {0xDB, 0xDD});
        else out.push_back(b);
    }
    out.push_back(0xC0);
    return out;
}

// Feeds line bytes; returns each completed non-empty datagram.
class SlipDecoder {
public:
    std::vector<Bytes> Feed(const uint8_t* p, size_t n) {
        std::vector<Bytes> done;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = p[i];
            if (b == 0xC0) {
                if (!cur_.empty()) done.push_back(cur_);
                cur_.clear();
                esc_ = false;
            } else if (esc_) {
                cur_.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
                esc_ = false;
            } else if (b == 0xDB) {
                esc_ = true;
            } else if (cur_.size() < 65536) {
                cur_.push_back(b);
            }
        }
        return done;
    }

private:
    Bytes cur_;
    bool esc_ = false;
};

inline uint16_t Fcs16(const uint8_t* p, size_t n, uint16_t fcs = 0xFFFF) {
    for (size_t i = 0; i < n; ++i) {
        fcs ^= p[i];
        for (int k = 0; k < 8; ++k) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
    }
    return fcs;
}

struct PppFrame {
    bool fcs_ok = false;
    Bytes bytes;  // between the flags, unescaped, FCS included
};

class HdlcDecoder {
public:
    std::vector<PppFrame> Feed(const uint8_t* p, size_t n) {
        std::vector<PppFrame> done;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = p[i];
            if (b == 0x7E) {
                if (cur_.size() >= 4) done.push_back({Fcs16(cur_.data(), cur_.size()) == 0xF0B8, cur_});
                cur_.clear();
                esc_ = false;
            } else if (b == 0x7D) {
                esc_ = true;
            } else if (cur_.size() < 65536) {
                cur_.push_back(esc_ ? uint8_t(b ^ 0x20) : b);
                esc_ = false;
            }
        }
        return done;
    }

private:
    Bytes cur_;
    bool esc_ = false;
};

// The PPP protocol number and the information field of a good frame
// (address and control fields and a compressed protocol field allowed).
struct PppPacket {
    uint16_t protocol;
    Bytes info;
};

inline std::optional<PppPacket> ParsePpp(const PppFrame& f) {
    if (!f.fcs_ok || f.bytes.size() < 3) return std::nullopt;
    size_t at = 0, end = f.bytes.size() - 2;
    if (end >= 2 && f.bytes[0] == 0xFF && f.bytes[1] == 0x03) at = 2;
    if (at >= end) return std::nullopt;
    uint16_t proto = f.bytes[at];
    if (proto & 1) {
        at += 1;
    } else {
        if (at + 2 > end) return std::nullopt;
        proto = uint16_t(proto << 8 | f.bytes[at + 1]);
        at += 2;
    }
    return PppPacket{proto, Bytes(f.bytes.begin() + long(at), f.bytes.begin() + long(end))};
}

// Configuration options of an LCP/IPCP packet (code, id, length, options).
inline std::optional<std::vector<std::pair<uint8_t, Bytes>>> ConfigOptions(const Bytes& packet) {
    if (packet.size() < 4) return std::nullopt;
    size_t len = size_t(packet[2]) << 8 | packet[3];
    if (len < 4 || len > packet.size()) return std::nullopt;
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (size_t at = 4; at < len;) {
        if (at + 2 > len || packet[at + 1] < 2 || at + packet[at + 1] > len) return std::nullopt;
        out.push_back({packet[at], Bytes(packet.begin() + long(at) + 2, packet.begin() + long(at) + packet[at + 1])});
        at += packet[at + 1];
    }
    return out;
}

inline uint16_t InternetChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

}  // namespace quenlo_test
