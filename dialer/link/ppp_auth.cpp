/*
 * Runs PAP and CHAP on top of the shared PPP state machine, in both roles: proving this side to
 * the peer and checking the peer. RECEIVE_CODE sorts incoming packets by code and calls OPTIONS,
 * whose mode selects the work: 0 builds this side's request, 1 handles the peer's, 2 and 3 read
 * the text of an acceptance or a refusal. Success reports the layer up and opens the state;
 * failure reports it down and stops.
 */
#include "dialer/link/ppp_auth.h"

#include <cstring>

#include "client/common/msclock.h"
#include "dialer/link/link_trace.h"

void AUTH_ACCEPTED(const char* title, const ShortString& message) {
    LINK_TRACE::LINE((ShortString(title) + message).view());
}

void AUTH_REJECTED(PppOwner& owner, const char* title, const ShortString& message) {
    // The first failure text is kept, so a later refusal does not hide the original cause.
    if (owner.failure_text.empty()) owner.failure_text = ShortString(title) + message;
}

void TAuthFsm::PEER_ACCEPTED(std::uint8_t* data, std::int32_t length) {
    OPTIONS(data, length, 2);
    // A repeated Ack or Success is not a second "up".
    if (state != fsOpened) {
        TLU();
        FSM_SET_STATE(fsOpened);
    }
}

void TAuthFsm::PEER_REFUSED(std::uint8_t* data, std::int32_t length) {
    // Run before TLD, so the peer's reason is already in failure_text when the layer goes down.
    OPTIONS(data, length, 3);
    TLD();
    FSM_SET_STATE(fsStopped);
}

// ---- PAP

int TPapFsm::OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) {
    switch (mode) {
        case 0:
            BUILD_START();
            PUT_PSTRING(owner->user_name);
            PUT_PSTRING(owner->password);
            length = BUILT();
            return VERDICT_ACK;
        case 1: {
            PARSE_START(data, length);
            const ShortString peer_id = GET_PSTRING();
            const ShortString peer_password = GET_PSTRING();
            // The reply carries no text, whichever way the verdict goes.
            length = 0;
            // A request that did not parse is refused without asking the owner.
            if (error_flag) return VERDICT_NAK;
            return owner->CHECK_PEER(peer_id, peer_password) ? VERDICT_ACK : VERDICT_NAK;
        }
        case 2:
            PARSE_START(data, length);
            AUTH_ACCEPTED("PAP Login Accepted:", GET_PSTRING());
            return VERDICT_ACK;
        case 3:
            PARSE_START(data, length);
            AUTH_REJECTED(*owner, "PAP Login Rejected:", GET_PSTRING());
            return VERDICT_ACK;
        default: return VERDICT_ACK;
    }
}

void TPapFsm::RECEIVE_CODE(std::uint8_t code, std::uint8_t* data, std::int32_t length) {
    std::int32_t n = length;
    switch (code) {
        case 1: {
            const int verdict = OPTIONS(data, n, 1);
            RCR(verdict, data, 0);
            break;
        }
        case 2: PEER_ACCEPTED(data, n); break;
        case 3: PEER_REFUSED(data, n); break;
        default: break;
    }
}

// ---- CHAP

MD5::Digest CHAP_RESPONSE(std::uint8_t identifier, const ShortString& secret, std::span<const std::uint8_t> challenge) {
    // The digest runs over identifier, secret and challenge in this order; both ends must hash the
    // same sequence or the results differ. CHAP uses it both to answer a challenge and to check an
    // answer.
    MD5::MD5_CTX ctx;
    MD5::MD5INIT(ctx);
    MD5::MD5UPDATE(ctx, &identifier, 1);
    MD5::MD5UPDATE(ctx, reinterpret_cast<const std::uint8_t*>(secret.text), secret.len);
    MD5::MD5UPDATE(ctx, challenge.data(), challenge.size());
    MD5::Digest digest;
    MD5::MD5FINAL(digest, ctx);
    return digest;
}

int TChapFsm::OPTIONS(std::uint8_t* data, std::int32_t& length, int mode) {
    switch (mode) {
        case 0: {
            BUILD_START();
            const std::uint32_t now = msclock::MSECS();
            std::memcpy(challenge_value, &now, 4);
            // Identifier and value are kept because the peer's Response is checked against exactly
            // this pair.
            challenge_id = last_request_id;
            challenge_sent = 1;
            PUT_BYTE(4);
            PUT_BYTES(challenge_value, 4);
            PUT_CHARS(ShortString("quenlo_winsock"));
            length = BUILT();
            return VERDICT_ACK;
        }
        case 1: {
            // A Challenge: the Response is built behind it.
            PARSE_START(data, length);
            const std::uint8_t size = GET_BYTE();
            // The size comes from the packet and the challenge is hashed in place, so it must not
            // reach past the end. On a reject RECEIVE_CODE sends nothing.
            if (error_flag || size > end - read_cursor) return VERDICT_REJECT;
            const MD5::Digest value = CHAP_RESPONSE(received_id, owner->password, {read_cursor, size});
            // The Response is the digest's length, 16, then the digest, then the user name up to
            // the end of the packet.
            PUT_BYTE(16);
            PUT_BYTES(value.data(), 16);
            PUT_CHARS(owner->user_name);
            length = BUILT();
            return VERDICT_ACK;
        }
        case 2:
            PARSE_START(data, length);
            AUTH_ACCEPTED("CHAP Login Accepted:", GET_REST());
            return VERDICT_ACK;
        case 3:
            PARSE_START(data, length);
            AUTH_REJECTED(*owner, "CHAP Login Rejected:", GET_REST());
            return VERDICT_ACK;
        default: return VERDICT_ACK;
    }
}

void TChapFsm::RECEIVE_CODE(std::uint8_t code, std::uint8_t* data, std::int32_t length) {
    std::int32_t n = length;
    switch (code) {
        case 1:
            // Answered whenever authentication is under way or done: a
            // re-challenge of an opened link keeps it up.
            if ((state == fsReqSent || state == fsAckSent || state == fsOpened) &&
                OPTIONS(data, n, 1) == VERDICT_ACK) {
                FSM_SEND(2, received_id, scratch(), n);
                // An opened link stays opened and a state of fsAckSent is left alone; only the
                // first answer moves the state on.
                if (state == fsReqSent) FSM_SET_STATE(fsAckSent);
            }
            break;
        case 2: {
            bool good = false;
            // The length of 17 covers the size byte and the 16 digest bytes read below. A Response
            // with another identifier, or without a challenge sent, is treated like a wrong
            // digest: Failure goes out and the layer stops.
            if (challenge_sent && received_id == challenge_id && length >= 17 && data[0] == 16) {
                const MD5::Digest want = CHAP_RESPONSE(challenge_id, owner->password, challenge_value);
                good = std::memcmp(want.data(), data + 1, 16) == 0;
            }
            if (good) {
                const std::uint8_t message[] = {'T', 'e', 's', 't'};
                FSM_SEND(3, received_id, message, 4);
                TLU();
                FSM_SET_STATE(fsOpened);
            } else {
                FSM_SEND(4, received_id, nullptr, 0);
                TLD();
                FSM_SET_STATE(fsStopped);
            }
            break;
        }
        case 3: PEER_ACCEPTED(data, n); break;
        case 4: PEER_REFUSED(data, n); break;
        default: break;
    }
}
