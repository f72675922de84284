/*
 * Converts IPv4 and IPv6 addresses between text and bytes, with checksum, comparison and multicast
 * helpers beside them. An IPv4 address is a 32-bit integer whose bytes in memory stand in the
 * order they are written, so it is moved with memcpy and never byte-swapped. The IPv6 functions
 * work on 16-bit groups numbered from 1 and hand a dotted tail to the IPv4 ones. The parsers
 * report no errors; parts they do not reach stay zero.
 */
#include "client/common/ipdef.h"

#include <cstring>
#include <string_view>

#include "client/common/strstuff.h"

namespace ipdef {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::uint16_t Group(V6In a, int k) {  // k from 1
    return static_cast<std::uint16_t>(a[2 * k - 2] << 8 | a[2 * k - 1]);
}

void PutGroup(IPV6_ADDR& a, int k, std::uint16_t g) {
    a[2 * k - 2] = static_cast<std::uint8_t>(g >> 8);
    a[2 * k - 1] = static_cast<std::uint8_t>(g);
}

// Drops leading zeros but always leaves the last digit: 0x00A0 becomes "A0" and 0 becomes "0".
void AppendGroup(ShortString& s, std::uint16_t g) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    int shift = 12;
    while (shift > 0 && (g >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) s.append(kDigits[(g >> shift) & 0xF]);
}

// A run of hex digits at pos (possibly none), its value kept to 16 bits, and
// one ":" behind it.
std::uint16_t ReadGroup(std::string_view s, std::size_t& pos) {
    std::uint16_t g = 0;
    // Each digit pushes the older ones up, so of more than four digits the last four count:
    // "12345" gives 0x2345.
    for (int d; pos < s.size() && (d = HexValue(s[pos])) >= 0; ++pos) g = static_cast<std::uint16_t>(g << 4 | d);
    if (pos < s.size() && s[pos] == ':') ++pos;
    return g;
}

bool HexAt(std::string_view s, std::size_t pos) { return pos < s.size() && HexValue(s[pos]) >= 0; }

}  // namespace

// Words are summed as they lie in memory, so the result can be stored with memcpy without
// swapping; the seed must be a sum in that same order, not yet complemented.
std::uint16_t CALC_CHECKSUM(std::uint16_t seed, const void* buffer, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // 32-bit words in memory order into 64 bits: their halves are the 16-bit
    // words, and folding the carries back keeps the one's-complement sum.
    std::uint64_t sum = seed;
    for (; length >= 4; p += 4, length -= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
    }
    if (length >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        length -= 2;
    }
    if (length == 1) {
        // An odd last byte is paired with a zero behind it, keeping its place as the first byte of
        // a word.
        const std::uint8_t last[2] = {*p, 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint32_t STR_IP(const ShortString& text) {
    std::uint8_t b[4] = {0, 0, 0, 0};
    std::string_view s = text.view();
    std::size_t pos = 0;
    if (!s.empty() && IsDigit(s[0])) {
        for (int part = 0; part < 4; ++part) {
            std::uint16_t v = 0;
            for (; pos < s.size() && IsDigit(s[pos]); ++pos) v = static_cast<std::uint16_t>(v * 10 + (s[pos] - '0'));
            // Only the low 8 bits are kept, so "300" gives 44.
            b[part] = static_cast<std::uint8_t>(v);
            // Text that ends early leaves the remaining bytes zero: "10.1" gives the bytes 10, 1,
            // 0, 0.
            if (part == 3 || pos >= s.size() || s[pos] != '.') break;
            ++pos;
        }
    }
    std::uint32_t address;
    std::memcpy(&address, b, 4);
    return address;
}

ShortString IP_STR(std::uint32_t address) {
    std::uint8_t b[4];
    std::memcpy(b, &address, 4);
    ShortString s;
    for (int i = 0; i < 4; ++i) {
        if (i) s.append('.');
        s.append(strstuff::ISTR(b[i]).view());
    }
    return s;
}

ShortString IP_STR1(std::uint32_t address) { return strstuff::LJUSTIFY(IP_STR(address), 15); }

bool BCMP(std::size_t count, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (count > a.size() || count > b.size()) return false;
    return count == 0 || std::memcmp(a.data(), b.data(), count) == 0;
}

bool EQUAL_V6(V6In a, V6In b) { return BCMP(16, a, b); }

bool IS_MAPPED_V4(V6In a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

ShortString IP_STR_V6(V6In a) {
    int n = 8;
    bool zero_prefix = true;
    for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
    const std::uint32_t last32 = static_cast<std::uint32_t>(Group(a, 7)) << 16 | Group(a, 8);
    // An address with an IPv4 address in its last four bytes is written with a dotted tail,
    // leaving 6 groups for hex. The values 0 and 1 are excluded so that "::" and "::1" keep their
    // usual form.
    if (zero_prefix && (Group(a, 6) == 0 || Group(a, 6) == 0xFFFF) && last32 != 0 && last32 != 1) n = 6;

    // The run chosen for "::"; start 9 and end 8 stand for none yet.
    int start = 9, end = 8;
    for (int i = 1; i <= n; ++i) {
        if (Group(a, i) != 0) continue;
        int j = i;
        while (j < n && Group(a, j + 1) == 0) ++j;
        if (j - i > start - end) start = i, end = j;
        i = j;
    }
    const bool chosen = start <= end;

    ShortString s;
    const int before = chosen ? start - 1 : n;
    for (int k = 1; k <= before; ++k) {
        if (k > 1) s.append(':');
        AppendGroup(s, Group(a, k));
    }
    if (chosen) {
        s.append("::");
        for (int k = end + 1; k <= n; ++k) {
            if (k > end + 1) s.append(':');
            AppendGroup(s, Group(a, k));
        }
    }
    if (n == 6) {
        // When "::" ends the hex part its second colon already separates the tail; after a group
        // such as FFFF one is added.
        if (s.empty() || s.text[s.len - 1] != ':') s.append(':');
        std::uint32_t v4;
        std::memcpy(&v4, a.data() + 12, 4);
        s.append(IP_STR(v4).view());
    }
    return s;
}

ShortString IP_STR_V6_COMPAT(V6In a) {
    if (!IS_MAPPED_V4(a)) return IP_STR_V6(a);
    std::uint32_t v4;
    std::memcpy(&v4, a.data() + 12, 4);
    return IP_STR(v4);
}

IPV6_ADDR STR_IP_V6(const ShortString& text) {
    IPV6_ADDR a{};
    std::string_view s = text.view();
    int n = 8;
    if (s.find('.') != std::string_view::npos) {
        // Walks back over digits and dots to find where the IPv4 tail begins; the colon before it
        // stays with the hex part, which then has 6 groups.
        std::size_t from = s.size();
        while (from > 0 && (IsDigit(s[from - 1]) || s[from - 1] == '.')) --from;
        const std::uint32_t v4 = STR_IP(ShortString(s.substr(from)));
        std::memcpy(a.data() + 12, &v4, 4);
        s = s.substr(0, from);
        n = 6;
    }
    // Groups from the front. The first may be empty: a leading "::" ends
    // an empty first group, and its second colon is the one looked for below.
    std::size_t pos = 0;
    int front = 0;
    do PutGroup(a, ++front, ReadGroup(s, pos));
    while (front < n && HexAt(s, pos));

    // Behind "::" groups fill from the end: each new one becomes group n and
    // those read before it move one place to the front.
    if (front < n && pos < s.size() && s[pos] == ':') {
        ++pos;
        std::uint16_t back[8];
        int count = 0;
        while (front + count < n && HexAt(s, pos)) back[count++] = ReadGroup(s, pos);
        // The groups end at n and the gap keeps the zeros from the initialisation: in "A::1:2"
        // count is 2, so they land in groups 7 and 8.
        for (int i = 0; i < count; ++i) PutGroup(a, n - count + 1 + i, back[i]);
    }
    return a;
}

IPV6_ADDR STR_IP_V6_COMPAT(const ShortString& text) {
    // Empty text is the all-zero address, not a mapped one.
    if (text.empty()) return IPV6_ADDR{};
    if (text.view().find(':') != std::string_view::npos) return STR_IP_V6(text);
    IPV6_ADDR a{};
    a[10] = a[11] = 0xFF;
    const std::uint32_t v4 = STR_IP(text);
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
}

bool ISMULTICAST(std::uint8_t first_byte) { return (first_byte & 0xF0) == 0xE0; }

void CVTMULTICAST(std::uint32_t group, std::uint8_t mac[6]) {
    std::uint8_t g[4];
    std::memcpy(g, &group, 4);
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    // Only the low 23 bits of the group reach the MAC: a second byte of 129 becomes 1, so 32
    // groups share each MAC.
    mac[3] = static_cast<std::uint8_t>(g[1] & 0x7F);
    mac[4] = g[2];
    mac[5] = g[3];
}

}  // namespace ipdef
