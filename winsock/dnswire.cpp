/*
 * Writes DNS questions and reads the replies to them. ParseReply checks the header, steps over the
 * question and then walks the answer records, using ReadName for each owner name and PTR target.
 * One offset runs through the whole message, and each step tests it against the message size
 * before reading. ReverseName produces the text that BuildQuery can encode for a PTR question.
 */
#include "winsock/dnswire.h"

namespace wsock32::dns {
namespace {

// Reads the high byte first and checks no bounds: callers make sure that at + 1 lies inside the
// message.
std::uint16_t Get16(std::span<const std::uint8_t> m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::uint8_t> BuildQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::vector<std::uint8_t> out;
    Put16(out, id);
    Put16(out, 0x0100);  // a standard query, recursion desired
    // One question, followed by zero counts for answers, authority and additional records.
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    std::string n = name;
    if (!n.empty() && n.back() == '.') n.pop_back();
    // 253 characters encode to 255 bytes: each dot turns into a length byte, and the first length
    // byte and the closing zero are added.
    if (n.empty() || n.size() > 253) return {};
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = n.find('.', start);
        const std::size_t len = (dot == std::string::npos ? n.size() : dot) - start;
        // A length above 63 would set the top bits that mark a compression pointer; a zero length,
        // as in "a..b", would end the name early.
        if (len == 0 || len > 63) return {};
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), n.begin() + static_cast<std::ptrdiff_t>(start),
                   n.begin() + static_cast<std::ptrdiff_t>(start + len));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    Put16(out, type);
    Put16(out, kClassIn);
    return out;
}

bool ReadName(std::span<const std::uint8_t> m, std::size_t* offset, std::string* name) {
    std::size_t at = *offset;
    bool jumped = false;
    name->clear();
    for (int hops = 0; hops < 64; ++hops) {
        if (at >= m.size()) return false;
        const std::uint8_t len = m[at];
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= m.size()) return false;
            // Only the first pointer settles where the caller continues. A pointer at 30 leaves
            // the offset at 32, while reading goes on at its target.
            if (!jumped) *offset = at + 2;
            jumped = true;
            at = static_cast<std::size_t>((len & 0x3F) << 8 | m[at + 1]);
            continue;
        }
        if (len & 0xC0) return false;
        if (len == 0) {
            if (!jumped) *offset = at + 1;
            return true;
        }
        // The label must lie inside the message, and the text with its dot must stay within 255
        // characters.
        if (at + 1 + len > m.size() || name->size() + len + 1 > 255) return false;
        if (!name->empty()) *name += '.';
        name->append(reinterpret_cast<const char*>(m.data() + at + 1), len);
        at += 1 + len;
    }
    // Labels and jumps both use up the 64 rounds, so a pointer loop ends here.
    return false;
}

ParseResult ParseReply(std::span<const std::uint8_t> m, std::uint16_t id, std::uint16_t type, Reply* reply) {
    if (m.size() < 12) return ParseResult::kMalformed;
    if (Get16(m, 0) != id || !(m[2] & 0x80) || Get16(m, 4) != 1) return ParseResult::kNotOurs;
    *reply = {};
    reply->rcode = m[3] & 0x0F;
    const std::uint16_t answers = Get16(m, 6);
    std::size_t at = 12;
    std::string name;
    if (!ReadName(m, &at, &name) || at + 4 > m.size()) return ParseResult::kMalformed;
    if (Get16(m, at) != type) return ParseResult::kNotOurs;
    at += 4;
    for (std::uint16_t i = 0; i < answers; ++i) {
        // The ten bytes after the owner name are type, class, a four-byte TTL and the data length.
        if (!ReadName(m, &at, &name) || at + 10 > m.size()) return ParseResult::kMalformed;
        const std::uint16_t rtype = Get16(m, at), rclass = Get16(m, at + 2), length = Get16(m, at + 8);
        at += 10;
        if (at + length > m.size()) return ParseResult::kMalformed;
        if (reply->canonical.empty()) reply->canonical = name;
        if (rclass == kClassIn && rtype == type) {
            if ((type == kTypeA && length == 4) || (type == kTypeAaaa && length == 16)) {
                reply->addresses.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(at),
                                              m.begin() + static_cast<std::ptrdiff_t>(at + length));
            } else if (type == kTypePtr) {
                std::size_t p = at;
                std::string target;
                // Cutting the view at the record's end stops labels from running past it, while
                // pointers can still reach earlier parts of the message. The copy p leaves at
                // unchanged for the step below.
                if (!ReadName(m.first(at + length), &p, &target)) return ParseResult::kMalformed;
                reply->names.push_back(target);
            }
        }
        at += length;
    }
    return ParseResult::kOk;
}

std::string ReverseName(std::span<const std::uint8_t> a) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    if (a.size() == 4) {
        for (int i = 3; i >= 0; --i) out += std::to_string(a[static_cast<std::size_t>(i)]) + ".";
        return out + "in-addr.arpa";
    }
    for (std::size_t i = a.size(); i-- > 0;) {
        // The low half of each byte precedes the high half, so 0x2a becomes "a.2.".
        out += digits[a[i] & 15];
        out += '.';
        out += digits[a[i] >> 4];
        out += '.';
    }
    return out + "ip6.arpa";
}

}  // namespace wsock32::dns
