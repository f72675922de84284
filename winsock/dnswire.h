// The DNS messages of the resolver: a query of one question, and the
// answers of a reply, read within the reply's bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wsock32::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint8_t kRcodeNameError = 3;

// A query for name (dotted, a trailing dot allowed) with recursion desired;
// empty when the name cannot be encoded (a label empty or above 63 bytes,
// the whole above 255).
std::vector<std::uint8_t> BuildQuery(std::uint16_t id, const std::string& name, std::uint16_t type);

struct Reply {
    std::uint8_t rcode = 0;
    std::vector<std::vector<std::uint8_t>> addresses;  // A or AAAA data of the asked type
    std::vector<std::string> names;                    // PTR targets
    std::string canonical;                             // the owner of the first answer
};

enum class ParseResult { kOk, kNotOurs, kMalformed };
// A reply to the query with id and type: kNotOurs for another id, a query or
// another question count; kMalformed for anything cut short or looping.
ParseResult ParseReply(std::span<const std::uint8_t> message, std::uint16_t id, std::uint16_t type, Reply* reply);

// A name at offset, following compression pointers (bounded); the offset
// moves past the name as it stands in place.
bool ReadName(std::span<const std::uint8_t> message, std::size_t* offset, std::string* name);

// The name of the PTR question for an IPv4 (4 bytes) or IPv6 (16) address.
std::string ReverseName(std::span<const std::uint8_t> address);

}  // namespace wsock32::dns
