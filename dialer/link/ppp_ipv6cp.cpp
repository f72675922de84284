/*
 * Negotiates the 64-bit interface identifiers of the two ends of a PPP link, so that they differ
 * and are not zero. Candidates come from hashing a text: first the volume serial with the link's
 * name, later an identifier already seen, so each derivation is repeatable. OPTIONS keeps our
 * identifier in link.interface_id and the peer's in remembered. RESTART must run before a new
 * call, or a suggestion taken in the last one would still replace the machine's own identifier.
 */
#include "dialer/link/ppp_ipv6cp.h"

#include <cstring>

#include "client/common/machine.h"
#include "dialer/link/link_trace.h"
#include "driver/services/md5.h"
#include "platform/win32/volume.h"

// UP_NETWORK reads this when the network protocols start, so it has to be set before then to bring
// IPv6 up on a call.
std::uint8_t IPV6_ENABLED = 0;

namespace {
constexpr std::uint32_t Bit(std::uint8_t option) { return 1u << option; }
bool IsZero(const InterfaceId& id) {
    for (std::uint8_t b : id)
        if (b) return false;
    return true;
}
}  // namespace

// The last four bytes hold the characters of the hex digits, not their values: a hash starting
// 1234 gives 00 00 00 00 31 32 33 34. Since no digit character is zero, the result is never the
// all-zero identifier.
InterfaceId IPV6CP_DERIVE(const ShortString& text) {
    const ShortString hex = machine::HEXLONG(MD5::MD5PASSWORD(text));
    InterfaceId id = {};
    for (int i = 0; i < 4; ++i) id[4 + i] = static_cast<std::uint8_t>(hex.text[i]);
    return id;
}

InterfaceId IPV6CP_FROM_MACHINE(const ShortString& link_name) {
    std::uint32_t serial = 0;
    // If the volume can't be read, the serial counts as 0 and the identifier depends on the link's
    // name alone.
    if (!win32::GetVolumeInformation("c:\\", &serial)) serial = 0;
    return IPV6CP_DERIVE(machine::HEXLONG(serial) + link_name);
}

InterfaceId IPV6CP_FROM_ID(const InterfaceId& id) {
    // The length of 8 is given explicitly because identifiers usually contain zero bytes, which
    // would end a C string early.
    return IPV6CP_DERIVE(ShortString(std::string_view(reinterpret_cast<const char*>(id.data()), 8)));
}

TIpv6cpFsm::TIpv6cpFsm(PppOwner* owner_link) : TPppFsm(owner_link, PPP_IPV6CP) { RESTART(); }

// Used by the constructor and by TPppLink::START. It also restores option bits that a Reject
// removed during the last call.
void TIpv6cpFsm::RESTART() {
    option_set = Bit(IPV6CP_INTERFACE_ID) | Bit(IPV6CP_COMPRESSION);
    remembered = {};
    suggestion_taken = 0;
}

int TIpv6cpFsm::OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) {
    Driver& link = owner->IFACE();
    InterfaceId ours;
    // A snapshot of what we last asked for. Mode 1 checks the peer's identifier against it, mode 3
    // the peer's suggestion.
    std::memcpy(ours.data(), link.interface_id, 8);
    std::uint8_t type = 0;
    switch (mode) {
        case 0:
            BUILD_START();
            if (option_set & Bit(IPV6CP_INTERFACE_ID)) {
                remembered = {};
                // Until the peer suggests something, the machine's identifier is derived again and
                // written back to the link, so that later modes compare with what was really sent.
                if (!suggestion_taken) {
                    ours = IPV6CP_FROM_MACHINE(link.name);
                    std::memcpy(link.interface_id, ours.data(), 8);
                }
                PUT_BYTE(IPV6CP_INTERFACE_ID);
                PUT_BYTE(10);
                PUT_BYTES(ours.data(), 8);
            }
            length = BUILT();
            return VERDICT_ACK;
        case 1: {
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                if (type != IPV6CP_INTERFACE_ID || option_length != 10) {
                    COPY_OPTION();
                } else {
                    InterfaceId peer;
                    GET_BYTES(peer.data(), 8);
                    // An all-zero identifier asks us to suggest one. The suggestion is derived
                    // from the remembered identifier, so with none remembered the option is
                    // rejected.
                    if (IsZero(peer) && IsZero(remembered)) COPY_OPTION();
                }
                read_cursor = option_start + option_length;
            }
            if (reject_flag || error_flag) return REJECT_LIST(data, length);
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                InterfaceId peer;
                GET_BYTES(peer.data(), 8);
                // A repeat of the one we judged, an all-zero one, or ours:
                // the peer gets a new identifier to use.
                const bool clash = peer == remembered || IsZero(peer) || peer == ours;
                if (!clash) {
                    LINK_TRACE::LINE("their ID acceptable (non-zero)");
                    remembered = peer;
                } else if (nak_as_reject) {
                    COPY_OPTION();
                } else {
                    LINK_TRACE::LINE(IsZero(peer) ? "their ID acceptable (zero)" : "their ID not acceptable (non-zero)");
                    // For a zero request the remembered identifier is the seed; the first pass has
                    // made sure that it isn't zero.
                    InterfaceId suggestion = IPV6CP_FROM_ID(IsZero(peer) ? remembered : peer);
                    // The derivation is repeatable, so a candidate that equals ours is hashed once
                    // more to move on to another.
                    if (suggestion == ours) suggestion = IPV6CP_FROM_ID(suggestion);
                    remembered = suggestion;
                    nak_flag = 1;
                    PUT_BYTE(IPV6CP_INTERFACE_ID);
                    PUT_BYTE(10);
                    PUT_BYTES(suggestion.data(), 8);
                }
                read_cursor = option_start + option_length;
            }
            length = BUILT();
            if (reject_flag) return VERDICT_REJECT;
            if (nak_flag) return VERDICT_NAK;
            return VERDICT_ACK;
        }
        case 3:
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                if (type == IPV6CP_INTERFACE_ID && option_length == 10) {
                    InterfaceId suggested;
                    GET_BYTES(suggested.data(), 8);
                    // A suggestion equal to what we already use would change nothing, so the next
                    // identifier derived from it is taken instead.
                    const InterfaceId next = suggested != ours ? suggested : IPV6CP_FROM_ID(suggested);
                    std::memcpy(link.interface_id, next.data(), 8);
                    // Without this flag, mode 0 would overwrite the stored suggestion with the
                    // machine's identifier.
                    suggestion_taken = 1;
                }
                read_cursor = option_start + option_length;
            }
            return VERDICT_ACK;
        case 4:
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                if (type == IPV6CP_INTERFACE_ID || type == IPV6CP_COMPRESSION) option_set &= ~Bit(type);
                if (type == IPV6CP_COMPRESSION) owner->ipv6_compression_wanted = 0;
                read_cursor = option_start + option_length;
            }
            return VERDICT_ACK;
        // An acknowledgement (mode 2) lands here: link.interface_id already holds the identifier
        // that was asked for.
        default: return VERDICT_ACK;
    }
}
