/*
 * Negotiates the IPv4 side of a PPP link: this side's address, the peer's address and Van Jacobson
 * header compression. OPTIONS does the work by mode: it builds a request (0), judges the peer's
 * (1), and takes in the acknowledgement (2), counter-values (3) or rejection (4) of our own. What
 * a reply teaches stays in option_set, max_slot, the owner's vj_ fields and the link's address
 * entry, and the next request is built from those.
 */
#include "dialer/link/ppp_ipcp.h"

#include <cstring>

#include "client/common/ipdef.h"
#include "dialer/link/link_trace.h"

namespace {
constexpr std::uint32_t Bit(std::uint8_t option) { return 1u << option; }
// Slot numbers count from 0, so this is the ceiling put on any slot number the peer sends.
constexpr std::uint8_t MAX_SLOT = 15;
}  // namespace

// An existing entry is returned untouched, so an address learned earlier survives. A new one
// starts cleared, which makes the first request carry 0.0.0.0.
ADDRESS_ENTRY& LINK_ADDRESS(Driver& link) {
    if (link.n_addresses < 1) {
        link.addresses[1] = ADDRESS_ENTRY{};
        link.n_addresses = 1;
    }
    return link.addresses[1];
}

// Turns a slot count into the highest slot number: 16 slots give 15. A count of 0 stays 0 instead
// of wrapping to 255.
TIpcpFsm::TIpcpFsm(PppOwner* owner_link, std::uint8_t slots)
    : TPppFsm(owner_link, PPP_IPCP), max_slot(static_cast<std::uint8_t>(slots > 0 ? slots - 1 : 0)) {
    option_set = Bit(IPCP_COMPRESSION) | Bit(IPCP_ADDRESS);
}

int TIpcpFsm::OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) {
    Driver& link = owner->IFACE();
    std::uint8_t type = 0;
    switch (mode) {
        case 0:
            BUILD_START();
            // Both conditions must hold: a Reject clears the option bit, while a Nak can clear
            // vj_wanted alone.
            if ((option_set & Bit(IPCP_COMPRESSION)) && owner->vj_wanted) {
                PUT_BYTE(IPCP_COMPRESSION);
                PUT_BYTE(6);
                PUT_WORD(IPCP_VJ);
                PUT_BYTE(max_slot);
                PUT_BYTE(1);
            }
            if (option_set & Bit(IPCP_ADDRESS)) {
                PUT_BYTE(IPCP_ADDRESS);
                PUT_BYTE(6);
                PUT_BYTES(reinterpret_cast<const std::uint8_t*>(&LINK_ADDRESS(link).address), 4);
            }
            length = BUILT();
            return VERDICT_ACK;
        case 1: {
            // Rejects first: a Nak list never carries rejected options.
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                // The length is tested before GET_WORD, so the read stays inside the option.
                const bool vj = type == IPCP_COMPRESSION && option_length == 6 && GET_WORD() == IPCP_VJ &&
                                owner->vj_wanted;
                const bool address = type == IPCP_ADDRESS && option_length == 6;
                if (!vj && !address) COPY_OPTION();
                // Reads above may have stopped anywhere in the option, so the cursor is set to its
                // end by length. The other loops do the same.
                read_cursor = option_start + option_length;
            }
            // Leaving here lets the second pass assume that what remains is a well-formed VJ or
            // address option, so it reads without length checks.
            if (reject_flag || error_flag) return REJECT_LIST(data, length);
            PARSE_START(data, length);
            bool peer_vj = false;
            std::uint8_t peer_max = 0, peer_comp = 0;
            while (NEXT_OPTION(type)) {
                if (type == IPCP_COMPRESSION) {
                    GET_WORD();
                    peer_max = GET_BYTE();
                    peer_comp = GET_BYTE();
                    // With max_slot 15, a peer value of 20 and a compression byte of 0 draws a
                    // counter-offer of 15 and 1. The same 20 with a byte of 1 is accepted and cut
                    // to 15 below.
                    if (peer_max <= max_slot || peer_comp == 1) {
                        peer_vj = true;
                    } else if (nak_as_reject) {
                        COPY_OPTION();
                    } else {
                        nak_flag = 1;
                        PUT_BYTE(IPCP_COMPRESSION);
                        PUT_BYTE(6);
                        PUT_WORD(IPCP_VJ);
                        PUT_BYTE(max_slot);
                        PUT_BYTE(1);
                    }
                } else {
                    std::uint32_t address;
                    GET_BYTES(reinterpret_cast<std::uint8_t*>(&address), 4);
                    LINK_TRACE::LINE((ShortString("Gateway = ") + ipdef::IP_STR(address)).view());
                    // The peer's address is taken without objection. It becomes the gateway with a
                    // host mask, as a point-to-point link has one neighbour.
                    ADDRESS_ENTRY& e = LINK_ADDRESS(link);
                    e.gateway = address;
                    e.mask = 0xFFFFFFFFu;
                }
                read_cursor = option_start + option_length;
            }
            length = BUILT();
            if (reject_flag) return VERDICT_REJECT;
            if (nak_flag) return VERDICT_NAK;
            // Acknowledged: the compressor may run, within the peer's slots.
            owner->vj_send = peer_vj ? 1 : 0;
            // BEGINPOLL passes these two limits to vj.RESET_SEND when IPCP comes up.
            owner->vj_send_max_slot = peer_max < MAX_SLOT ? peer_max : MAX_SLOT;
            owner->vj_send_slot_compress = peer_comp ? 1 : 0;
            return VERDICT_ACK;
        }
        case 2: {
            // The peer acknowledged our request: it compresses as we asked.
            PARSE_START(data, length);
            // Cleared first, so an acknowledgement without the compression option leaves
            // decompression off.
            owner->vj_receive = 0;
            while (NEXT_OPTION(type)) {
                if (type == IPCP_COMPRESSION && option_length == 6 && GET_WORD() == IPCP_VJ && owner->vj_wanted)
                    owner->vj_receive = 1;
                read_cursor = option_start + option_length;
            }
            return VERDICT_ACK;
        }
        case 3:
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                if (type == IPCP_COMPRESSION && option_length == 6) {
                    const std::uint16_t proto = GET_WORD();
                    const std::uint8_t slots = GET_BYTE();
                    const std::uint8_t comp = GET_BYTE();
                    if (proto == 0) {
                        owner->vj_wanted = 0;
                    } else {
                        // The peer's limit replaces ours in the next request, capped: 20 becomes
                        // 15, 7 stays 7.
                        max_slot = slots < MAX_SLOT ? slots : MAX_SLOT;
                        owner->vj_wanted = comp ? 1 : 0;
                    }
                } else if (type == IPCP_ADDRESS && option_length == 6) {
                    std::uint32_t address;
                    GET_BYTES(reinterpret_cast<std::uint8_t*>(&address), 4);
                    LINK_TRACE::LINE((ShortString("My IP address = ") + ipdef::IP_STR(address)).view());
                    LINK_ADDRESS(link).address = address;
                }
                read_cursor = option_start + option_length;
            }
            return VERDICT_ACK;
        case 4:
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                // The range test also keeps the shift in Bit below 32 for option numbers chosen by
                // the peer.
                if (type >= 1 && type <= 3) option_set &= ~Bit(type);
                // Clearing vj_wanted works both ways: mode 1 then rejects the peer's VJ option,
                // and WRITE_FRAME stops compressing.
                if (type == IPCP_COMPRESSION) owner->vj_wanted = 0;
                read_cursor = option_start + option_length;
            }
            return VERDICT_ACK;
        default: return VERDICT_ACK;
    }
}
