/*
 * Negotiates the options of the PPP link itself and decides which authentication this side will
 * perform. OPTIONS builds requests from the owner's settings, judges the peer's in two passes, and
 * feeds Naks and Rejects back into those settings for the next request. JUDGE_AUTH, called from
 * the second pass, leaves its answer in agreed_auth, which the link's poll reads once LCP is up.
 * It also keeps next_auth, the offer to make if the peer asks again for something unsupported. The
 * framing code reads the resulting MRU, character map and compression flags straight from the
 * owner.
 */
#include "dialer/link/ppp_lcp.h"

#include <cstring>

#include "client/common/msclock.h"

namespace {
constexpr std::uint32_t Bit(std::uint8_t option) { return 1u << option; }
}  // namespace

TLcpFsm::TLcpFsm(PppOwner* owner_link) : TPppFsm(owner_link, PPP_LCP) {
    option_set = Bit(LCP_MRU) | Bit(LCP_ACCM) | Bit(LCP_AP) | Bit(LCP_QP) | Bit(LCP_MAGIC) | Bit(LCP_PFC) |
                 Bit(LCP_ACFC);
}

// Builds the body in the scratch buffer: two bytes of protocol number, then as much of the
// information as fits. DELIVER uses this for packets that no state machine took.
void TLcpFsm::LCP_SEND_PROTOCOL_REJECT(std::uint16_t rejected_protocol, const std::uint8_t* information,
                                       std::int32_t length) {
    std::uint8_t* out = scratch();
    // Four bytes go to the LCP header and two to the rejected protocol number, so a peer MRU of
    // 1500 leaves room for 1494.
    const std::int32_t room = static_cast<std::int32_t>(owner->peer_mru) - 4 - 2;
    if (length > room) length = room;
    if (length < 0) length = 0;
    out[0] = static_cast<std::uint8_t>(rejected_protocol >> 8);
    out[1] = static_cast<std::uint8_t>(rejected_protocol);
    if (length > 0) std::memmove(out + 2, information, static_cast<std::size_t>(length));
    // Code 8 is Protocol-Reject.
    FSM_SEND(8, request_id, out, length + 2);
}

// The peer's Authentication-Protocol option, at the read cursor behind its
// type and length: agreed, or naked with what this side offers next.
void TLcpFsm::JUDGE_AUTH() {
    // An option too short for a protocol number reads as 0, which matches neither PAP nor CHAP.
    const std::uint16_t ap = option_length >= 4 ? GET_WORD() : 0;
    const bool pap_ok = ap == PPP_PAP && option_length >= 4 && !owner->refuse_pap;
    // CHAP is accepted with algorithm 5, which is MD5. GET_BYTE runs after the protocol and length
    // tests, when the cursor stands on the algorithm byte: 03 05 C2 23 05 is agreed.
    const bool chap_ok = ap == PPP_CHAP && option_length == 5 && GET_BYTE() == 5;
    if (pap_ok) {
        // The values are 0 for none, 1 for PAP and 2 for CHAP; BEGINPOLL picks the machine to
        // start by them.
        owner->agreed_auth = owner->next_auth = 1;
        return;
    }
    if (chap_ok) {
        owner->agreed_auth = owner->next_auth = 2;
        return;
    }
    owner->agreed_auth = owner->next_auth;
    // Without PAP the offer stays CHAP: the password never goes in the clear.
    if (owner->agreed_auth == 1 && owner->refuse_pap) owner->agreed_auth = 2;
    if (owner->agreed_auth == 0) {
        owner->next_auth = 2;
        return;
    }
    // Leaves before next_auth moves, so a rejection doesn't use up a step of the offers.
    if (nak_as_reject) {
        COPY_OPTION();
        return;
    }
    nak_flag = 1;
    PUT_BYTE(LCP_AP);
    if (owner->agreed_auth == 2) {
        PUT_BYTE(5);
        PUT_WORD(PPP_CHAP);
        PUT_BYTE(5);
        // The offers step down from one Nak to the next: CHAP first, then PAP, then 0. When PAP is
        // refused, the offer stays at CHAP.
        owner->next_auth = owner->refuse_pap ? 2 : 1;
    } else {
        PUT_BYTE(4);
        PUT_WORD(PPP_PAP);
        owner->next_auth = 0;
    }
}

int TLcpFsm::OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) {
    Driver& link = owner->IFACE();
    std::uint8_t type = 0;
    switch (mode) {
        case 0: {
            BUILD_START();
            // LCP_AP and LCP_QP have no branch here, so a request never asks the peer to
            // authenticate or to report link quality, even with their bits set.
            for (std::uint8_t o = 1; o <= 8; ++o) {
                if (!(option_set & Bit(o))) continue;
                if (o == LCP_MRU) {
                    PUT_BYTE(LCP_MRU);
                    PUT_BYTE(4);
                    PUT_WORD(link.mtu.load());
                } else if (o == LCP_ACCM) {
                    PUT_BYTE(LCP_ACCM);
                    PUT_BYTE(6);
                    // START sets own_accm to 0, which tells the peer that it needn't escape
                    // control characters towards us. A Nak can replace it.
                    PUT_LONG(owner->own_accm);
                } else if (o == LCP_MAGIC) {
                    PUT_BYTE(LCP_MAGIC);
                    PUT_BYTE(6);
                    // The magic number is the millisecond clock, read anew whenever a request is
                    // built.
                    PUT_LONG(msclock::MSECS());
                } else if (o == LCP_PFC || o == LCP_ACFC) {
                    PUT_BYTE(o);
                    PUT_BYTE(2);
                }
            }
            length = BUILT();
            return VERDICT_ACK;
        }
        case 1: {
            PARSE_START(data, length);
            bool auth_seen = false;
            // This is the value used when the peer leaves the option out; 1500 is also PPP's
            // default.
            std::uint16_t mru = MAX_MRU;
            while (NEXT_OPTION(type)) {
                const std::uint8_t* next = option_start + option_length;
                switch (type) {
                    case LCP_MRU:
                        if (option_length != 4)
                            COPY_OPTION();
                        else
                            mru = GET_WORD();
                        break;
                    case LCP_ACCM:
                        // The map is stored in this pass, before the verdict. If the peer never
                        // sends the option, the all-ones map from START stays and every control
                        // character is escaped.
                        if (option_length == 6)
                            owner->peer_accm = GET_LONG();
                        else
                            COPY_OPTION();
                        break;
                    // Noted but not judged yet, because JUDGE_AUTH changes the authentication
                    // state and belongs to the second pass.
                    case LCP_AP: auth_seen = true; break;
                    case LCP_QP:
                        // The length test comes first, so the protocol number is read from an
                        // option that really has it. After a Reject has cleared lqr_allowed, the
                        // option is turned down here too.
                        if (option_length != 8 || GET_WORD() != PPP_LQR || !owner->lqr_allowed) COPY_OPTION();
                        break;
                    case LCP_MAGIC:
                        if (option_length != 6) COPY_OPTION();
                        break;
                    case LCP_PFC:
                    case LCP_ACFC:
                        if (option_length != 2) COPY_OPTION();
                        break;
                    default: COPY_OPTION();
                }
                read_cursor = const_cast<std::uint8_t*>(next);
            }
            // A request without the option means that no authentication is wanted, so the cycle of
            // offers also starts over.
            if (!auth_seen) owner->agreed_auth = owner->next_auth = 0;
            // Returning before the second pass keeps a request with bad options from moving
            // next_auth.
            if (reject_flag || error_flag) return REJECT_LIST(data, length);
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                const std::uint8_t* next = option_start + option_length;
                if (type == LCP_MRU) {
                    const std::uint16_t value = GET_WORD();
                    const std::uint16_t ours = link.mtu.load();
                    // With an MTU of 1500, a peer value of 1400 passes, while 1600 and 20 are both
                    // answered with 1500.
                    if (value > ours || value < MIN_MRU) {
                        if (nak_as_reject) {
                            COPY_OPTION();
                        } else {
                            nak_flag = 1;
                            PUT_BYTE(LCP_MRU);
                            PUT_BYTE(4);
                            PUT_WORD(ours);
                        }
                    }
                } else if (type == LCP_AP) {
                    JUDGE_AUTH();
                }
                read_cursor = const_cast<std::uint8_t*>(next);
            }
            length = BUILT();
            // peer_mru is updated past both tests, so a value under dispute never reaches
            // ONLINE_MTU or the Protocol-Reject limit.
            if (reject_flag) return VERDICT_REJECT;
            if (nak_flag) return VERDICT_NAK;
            // Acknowledged: what this side may send from now on.
            owner->peer_mru = mru;
            return VERDICT_ACK;
        }
        case 3:
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                const std::uint8_t* next = option_start + option_length;
                if (type == LCP_MRU && option_length == 4) {
                    std::uint16_t value = GET_WORD();
                    // Keeps the MTU between 40 and 1500: a suggested 20 becomes 40, and 9000
                    // becomes 1500. The next request asks for the stored value, and it also
                    // becomes the upper limit for the peer's MRU.
                    if (value < MIN_MRU) value = MIN_MRU;
                    if (value > MAX_MRU) value = MAX_MRU;
                    link.mtu.store(value);
                } else if (type == LCP_ACCM && option_length == 6) {
                    owner->own_accm = GET_LONG();
                } else if (type == LCP_QP && option_length == 8) {
                    // The period follows the protocol number, so the two reads must stay in this
                    // order.
                    if (GET_WORD() == PPP_LQR) owner->lqr_period = GET_LONG();
                } else if (type == LCP_PFC && option_length == 2) {
                    owner->pfc = 1;
                } else if (type == LCP_ACFC && option_length == 2) {
                    owner->acfc = 1;
                }
                read_cursor = const_cast<std::uint8_t*>(next);
            }
            return VERDICT_ACK;
        case 4:
            PARSE_START(data, length);
            while (NEXT_OPTION(type)) {
                // The peer chooses the number, so it is checked before it is used as a shift
                // count.
                if (type >= 1 && type <= 8) option_set &= ~Bit(type);
                if (type == LCP_QP) owner->lqr_allowed = 0;
                // With pfc and acfc at 0, WRITE_FRAME sends the full protocol field and the
                // address and control bytes.
                if (type == LCP_PFC) owner->pfc = 0;
                if (type == LCP_ACFC) owner->acfc = 0;
                read_cursor = option_start + option_length;
            }
            return VERDICT_ACK;
        default: return VERDICT_ACK;
    }
}
