// Builds DNS messages byte by byte for the codec tests and loads them into a
// message buffer as a receive would.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "manager/dnsmsg.h"

namespace dns_wire {

struct Wire {
    std::vector<std::uint8_t> b;

    Wire& u8(std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Wire& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
    Wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
    Wire& raw(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Wire& bytes(std::initializer_list<std::uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    // Uncompressed labels and the zero byte; "" is the root.
    Wire& name(std::string_view dotted) {
        while (!dotted.empty()) {
            std::size_t dot = dotted.find('.');
            std::string_view label = dotted.substr(0, dot);
            u8(label.size()).raw(label);
            dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
        }
        return u8(0);
    }
    Wire& pointer(std::uint16_t offset) { return u16(0xC000u | offset); }
    Wire& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                 std::uint16_t ar) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // A record head up to its data length; rdata() fills that length in.
    Wire& rr(std::string_view owner, std::uint16_t type, std::uint32_t ttl, std::uint16_t cls = 1) {
        name(owner).u16(type).u16(cls).u32(ttl);
        rd_at = b.size();
        return u16(0);
    }
    Wire& rdata() {
        const std::size_t n = b.size() - rd_at - 2;
        b[rd_at] = static_cast<std::uint8_t>(n >> 8);
        b[rd_at + 1] = static_cast<std::uint8_t>(n);
        return *this;
    }
    std::size_t size() const { return b.size(); }

    std::size_t rd_at = 0;
};

// A message holding the bytes (at most the whole area) as received.
inline std::unique_ptr<dns_ops::TDnsMessage> Load(const std::vector<std::uint8_t>& bytes,
                                                  std::uint16_t capacity = 1024) {
    auto m = std::make_unique<dns_ops::TDnsMessage>(capacity);
    std::copy(bytes.begin(), bytes.end(), m->Data);
    m->Length = static_cast<std::uint16_t>(bytes.size());
    return m;
}

}  // namespace dns_wire
