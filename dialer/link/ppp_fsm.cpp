/*
 * Runs the negotiation of a PPP control protocol as a table of events against ten states. A
 * received packet goes from RECEIVE through CHECK_PACKET to RECEIVE_CODE, which asks OPTIONS about
 * its contents and raises an event such as RCR or RCA; that event sends replies through FSM_SEND
 * and moves the state. The link's poll calls FSM_TIMER, which repeats requests or gives up once
 * the restart counter is used up. Actions such as SCR arm the timer before FSM_SET_STATE, which
 * clears it for states that wait for nothing. The parser helpers read a received option list
 * through one cursor and build the outgoing list in the scratch buffer through another.
 */
#include "dialer/link/ppp_fsm.h"

#include <algorithm>
#include <cstring>

#include "client/common/machine.h"
#include "client/common/msclock.h"
#include "client/common/strstuff.h"
#include "dialer/link/link_trace.h"

namespace {

// Indexed by the FsmState values, so the order here must follow that enum, from 0 for initial to 9
// for opened.
constexpr const char* kStateNames[10] = {"initial", "starting", "closed",  "stopped", "closing",
                                         "stopping", "reqsent", "ackrcvd", "acksent", "opened"};

ShortString Prefix(std::uint16_t protocol) {
    ShortString line("PPP[");
    line.append(machine::HEXWORD(protocol).view());
    line.append("] ");
    return line;
}

// Gives null for a code outside the protocol's table, and the dump then prints the code in hex.
// Codes start at 1 and the tables at 0, so CHAP code 3 picks entry 2, CHAPSUCC.
const char* CodeName(std::uint16_t protocol, std::uint8_t code) {
    static constexpr const char* pap[] = {"AUTHREQ", "AUTHACK", "AUTHNAK"};
    static constexpr const char* chap[] = {"CHAPCHAL", "CHAPRESP", "CHAPSUCC", "CHAPFAIL"};
    static constexpr const char* other[] = {"CONFREQ", "CONFACK", "CONFNAK",  "CONFREJ",
                                            "TERMREQ", "TERMACK", "CODEREJ",  "PROTREJ",
                                            "ECHOREQ", "ECHOREP", "DISCREQ",  "KEEPALIVE"};
    if (protocol == PPP_PAP) return code >= 1 && code <= 3 ? pap[code - 1] : nullptr;
    if (protocol == PPP_CHAP) return code >= 1 && code <= 4 ? chap[code - 1] : nullptr;
    return code >= 1 && code <= 12 ? other[code - 1] : nullptr;
}

// A type outside the protocol's table comes back as its hex byte, so the result is printable
// whatever the peer sent.
ShortString OptionName(std::uint16_t protocol, std::uint8_t type) {
    static constexpr const char* lcp[] = {"MRU", "ACCM", "AP", "QP", "MAGIC", "05", "PFC", "ACFC"};
    static constexpr const char* ipcp[] = {"IPNUMS", "IP_COMPRESSION", "IPADDR"};
    static constexpr const char* ipv6cp[] = {"INTERFACE_ID", "IPV6_COMPRESSION"};
    if (protocol == PPP_LCP && type >= 1 && type <= 8) return ShortString(lcp[type - 1]);
    if (protocol == PPP_IPCP && type >= 1 && type <= 3) return ShortString(ipcp[type - 1]);
    if (protocol == PPP_IPV6CP && type >= 1 && type <= 2) return ShortString(ipv6cp[type - 1]);
    return machine::HEXBYTE(type);
}

}  // namespace

const char* FSM_STATE_NAME(std::uint8_t state) { return state < 10 ? kStateNames[state] : "?"; }

ShortString PPP_PACKET_DUMP(std::uint16_t protocol, const char* direction, std::span<const std::uint8_t> packet) {
    ShortString line = Prefix(protocol);
    line.append(direction);
    // Code, identifier and the two length bytes take four bytes; a shorter packet has no header to
    // read.
    if (packet.size() < 4) {
        line.append("short");
        return line;
    }
    const std::uint8_t code = packet[0];
    if (const char* name = CodeName(protocol, code))
        line.append(name);
    else {
        line.append('<');
        line.append(machine::HEXBYTE(code).view());
        line.append('>');
    }
    line.append(" ID=");
    line.append(machine::HEXBYTE(packet[1]).view());
    line.append(" LEN=");
    line.append(strstuff::ISTR(packet.size()).view());
    std::span<const std::uint8_t> data = packet.subspan(4);
    // Codes 1 to 4 carry option lists in LCP and in the control protocols numbered 8xxx. PAP
    // (C023) and CHAP (C223) fall outside both tests, so their data is dumped as bare bytes.
    const bool options = (protocol == PPP_LCP || (protocol >= 0x8000 && protocol <= 0x8FFF)) && code >= 1 && code <= 4;
    if (options) {
        std::size_t at = 0;
        while (at + 2 <= data.size()) {
            const std::uint8_t type = data[at];
            const std::size_t len = data[at + 1];
            // The length counts the type and length bytes too, so less than 2 is malformed, and 0
            // would keep this loop in place for ever. The listing ends at the first bad option.
            if (len < 2 || at + len > data.size()) break;
            line.append(' ');
            line.append(OptionName(protocol, type).view().substr(0, 16));
            if (len != 2) {
                line.append('(');
                for (std::size_t i = 2; i < len; ++i) line.append(machine::HEXBYTE(data[at + i]).view());
                line.append(')');
            }
            at += len;
        }
    } else if (!data.empty()) {
        line.append(" data");
        // The password of an Authenticate-Request: the bytes after the
        // Peer-ID and the password's own length byte.
        // Everything past the Peer-ID (the password's length and text, and
        // whatever follows) is masked.
        std::size_t secret_from = data.size();
        // data[0] is the Peer-ID's length. For data 03 b o b 04 and four password bytes,
        // secret_from is 4, so the first four bytes are shown and the rest masked. The min covers
        // a Peer-ID length that runs past the packet.
        if (protocol == PPP_PAP && code == 1) secret_from = std::min<std::size_t>(1u + data[0], data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            line.append(' ');
            if (i >= secret_from)
                line.append("**");
            else
                line.append(machine::HEXBYTE(data[i]).view());
        }
    }
    return line;
}

TPppFsm::TPppFsm(PppOwner* owner_link, std::uint16_t protocol_number, bool passive_flag, std::int32_t restart_secs,
                 std::int32_t max_term, std::int32_t max_conf, std::int32_t max_fail)
    : owner(owner_link),
      protocol(protocol_number),
      passive(passive_flag ? 1 : 0),
      max_terminate(max_term),
      max_configure(max_conf),
      max_failure(max_fail),
      restart_seconds(restart_secs) {}

// ---- Events for the layer above

bool TPppFsm::FSM_TEST_EVENT(std::uint16_t mask) {
    // One call clears all the bits of the mask, whichever of them were set. A caller that must
    // tell two events apart has to test them one at a time.
    const bool any = (event_bits & mask) != 0;
    event_bits = static_cast<std::uint16_t>(event_bits & ~mask);
    return any;
}

// A deadline of 0 means that no timer is running.
void TPppFsm::FSM_TIMER() {
    if (deadline != 0 && msclock::ELAPSED(deadline)) {
        // Cleared before TIMEOUT, because SCR and STR arm the next deadline inside it; clearing
        // afterwards would stop the retransmissions.
        deadline = 0;
        TIMEOUT();
    }
}

void TPppFsm::FSM_SET_STATE(std::uint8_t new_state) {
    state = new_state;
    // The timer runs in the states from closing to acksent, those that wait for the peer. There
    // the deadline is left as it is, so an action that armed it just before this call keeps it; in
    // the other states a leftover deadline would raise a timeout that TIMEOUT has no case for.
    if (new_state < fsClosing || new_state > fsAckSent) deadline = 0;
    if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_PPP)) {
        ShortString line = Prefix(protocol);
        line.append("state = ");
        line.append(FSM_STATE_NAME(new_state));
        LINK_TRACE::LINE(line.view());
    }
}

// Traces an event the current state has no cell for. It changes neither the state nor the timer.
void TPppFsm::FSM_ERROR(const char* text) {
    if (!LINK_TRACE::TRACING(LINK_TRACE::TRACE_PPP)) return;
    ShortString line = Prefix(protocol);
    line.append("Internal error: ");
    line.append(text);
    line.append(" state = ");
    line.append(FSM_STATE_NAME(state));
    LINK_TRACE::LINE(line.view());
}

void TPppFsm::FSM_SEND(std::uint8_t code, std::uint8_t identifier, const std::uint8_t* data, std::int32_t length) {
    PACKET* p = owner->IFACE().pool.GET_FREE(1);
    // With no free packet nothing is sent and the caller isn't told. SCR and STR arm the timer all
    // the same, so a request lost here is repeated on timeout.
    if (!p) return;
    std::uint8_t* out = p->frame + ETH_HEADER;
    const std::int32_t room = static_cast<std::int32_t>(p->capacity()) - ETH_HEADER - 4;
    if (length < 0) length = 0;
    // Data that doesn't fit the packet is cut, and the length field below then states the cut
    // size.
    if (length > room) length = room;
    out[0] = code;
    out[1] = identifier;
    // The length field counts the four header bytes and is sent high byte first: 10 data bytes
    // give 00 0E.
    out[2] = static_cast<std::uint8_t>((length + 4) >> 8);
    out[3] = static_cast<std::uint8_t>(length + 4);
    // STR and STA pass a null pointer with length 0, which must not reach memmove.
    if (length > 0) std::memmove(out + 4, data, static_cast<std::size_t>(length));
    if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_PPP))
        LINK_TRACE::LINE(PPP_PACKET_DUMP(protocol, "SND ", {out, static_cast<std::size_t>(length + 4)}).view());
    owner->WRITE_FRAME(out, length + 4, protocol);
    RELEASE(p);
}

// ---- Actions

void TPppFsm::TLU() {
    // A later renegotiation starts with its full allowance of Naks in both directions.
    naks_sent = naks_received = 0;
    event_bits |= FSM_EV_UP;
}
void TPppFsm::TLD() { event_bits |= FSM_EV_DOWN; }
void TPppFsm::TLS() { event_bits |= FSM_EV_STARTED; }
void TPppFsm::TLF() { event_bits |= FSM_EV_FINISHED; }
void TPppFsm::IRC(std::int32_t count) { restart_counter = count; }
// With the counter at zero the next timeout gives up instead of sending again, so this is a plain
// wait of one restart period.
void TPppFsm::ZRC() {
    restart_counter = 0;
    deadline = msclock::FUTURE_SECS(restart_seconds);
}

// Sends a Configure-Request under a new identifier, which makes answers to earlier requests stale.
// OPTIONS mode 0 fills the list and its length. After IRC(10) the first request leaves the counter
// at 9 and the tenth at 0, so the timeout after the tenth ends the attempt.
void TPppFsm::SCR() {
    last_request_id = ++request_id;
    std::int32_t length = 0;
    OPTIONS(scratch_, length, 0);
    FSM_SEND(1, last_request_id, scratch_, length);
    deadline = msclock::FUTURE_SECS(restart_seconds);
    --restart_counter;
}

// An Ack ends a run of Naks, so the count towards max_failure starts again. The answer carries the
// identifier of the request it answers, as CHECK_PACKET stored it.
void TPppFsm::SCA(const std::uint8_t* data, std::int32_t length) {
    naks_sent = 0;
    FSM_SEND(2, received_id, data, length);
}

// The verdict doubles as the packet code: 3 is a Configure-Nak, 4 a Configure-Reject.
void TPppFsm::SCN(int code, const std::uint8_t* data, std::int32_t length) {
    FSM_SEND(static_cast<std::uint8_t>(code), received_id, data, length);
}

void TPppFsm::STR() {
    // An identifier of its own, so that the peer's Terminate-Ack is known.
    last_terminate_id = ++request_id;
    FSM_SEND(5, last_terminate_id, nullptr, 0);
    deadline = msclock::FUTURE_SECS(restart_seconds);
    --restart_counter;
}

void TPppFsm::STA() { FSM_SEND(6, received_id, nullptr, 0); }

// The packet here includes its own header, so that the peer can see which code was refused.
void TPppFsm::SCJ(const std::uint8_t* packet, std::int32_t length) {
    // The rejected packet goes back as far as the peer's MRU has room.
    const std::int32_t room = static_cast<std::int32_t>(owner->peer_mru) - 4;
    if (length > room) length = room;
    // A peer_mru below 4 makes the room negative.
    if (length < 0) length = 0;
    FSM_SEND(7, ++request_id, packet, length);
}

// The first four data bytes are overwritten, in the received packet itself, with the millisecond
// clock in this machine's byte order, and the rest is echoed. Data shorter than four bytes goes
// back unchanged.
void TPppFsm::SER(std::uint8_t* data, std::int32_t length) {
    if (length >= 4) {
        const std::uint32_t now = msclock::MSECS();
        std::memcpy(data, &now, 4);
    }
    FSM_SEND(10, received_id, data, length);
}

// ---- Events

void TPppFsm::UP() {
    switch (state) {
        case fsInitial: FSM_SET_STATE(fsClosed); break;
        case fsStarting:
            // The counter is loaded before SCR, which takes one from it, and the state is set
            // after SCR, since reqsent keeps the deadline SCR armed. The other starts of a
            // negotiation follow the same order.
            IRC(max_configure);
            SCR();
            FSM_SET_STATE(fsReqSent);
            break;
        default: FSM_ERROR("up");
    }
}

void TPppFsm::DOWN() {
    switch (state) {
        case fsClosed: FSM_SET_STATE(fsInitial); break;
        case fsStopped:
            // The layer is still wanted when it was stopped, so losing the link asks for the lower
            // layer again. From closed it falls back to initial without asking.
            TLS();
            FSM_SET_STATE(fsStarting);
            break;
        case fsClosing: FSM_SET_STATE(fsInitial); break;
        case fsStopping:
        case fsReqSent:
        case fsAckRcvd:
        case fsAckSent: FSM_SET_STATE(fsStarting); break;
        case fsOpened:
            TLD();
            FSM_SET_STATE(fsStarting);
            break;
        default: FSM_ERROR("down");
    }
}

void TPppFsm::OPEN() {
    switch (state) {
        case fsInitial:
            TLS();
            FSM_SET_STATE(fsStarting);
            break;
        case fsClosed:
            IRC(max_configure);
            SCR();
            FSM_SET_STATE(fsReqSent);
            break;
        // The termination under way is completed first, with its timer still running. It then ends
        // in stopped, where a Configure-Request from the peer starts a new negotiation, and not in
        // closed, where it would get a Terminate-Ack.
        case fsClosing: FSM_SET_STATE(fsStopping); break;
        default: break;
    }
}

void TPppFsm::CLOSE() {
    switch (state) {
        case fsStarting: FSM_SET_STATE(fsInitial); break;
        case fsStopped: FSM_SET_STATE(fsClosed); break;
        case fsStopping: FSM_SET_STATE(fsClosing); break;
        case fsOpened:
            // The layer above is told that it is down before the Terminate-Request goes out; the
            // states below were never up and skip this.
            TLD();
            [[fallthrough]];
        case fsReqSent:
        case fsAckRcvd:
        case fsAckSent:
            // With max_terminate at 2, two Terminate-Requests are sent, and the timeout after the
            // second finishes the layer.
            IRC(max_terminate);
            STR();
            FSM_SET_STATE(fsClosing);
            break;
        default: break;
    }
}

void TPppFsm::TIMEOUT() {
    // While the counter is above zero the request is repeated; at zero the layer gives up in the
    // second switch.
    if (restart_counter > 0) {
        switch (state) {
            case fsClosing: STR(); FSM_SET_STATE(fsClosing); break;
            case fsStopping: STR(); FSM_SET_STATE(fsStopping); break;
            case fsReqSent:
            // The repeated request has a new identifier, so the Ack already received no longer
            // counts and the state drops back to reqsent.
            case fsAckRcvd: SCR(); FSM_SET_STATE(fsReqSent); break;
            // What this side acknowledged still holds, so acksent is kept.
            case fsAckSent: SCR(); FSM_SET_STATE(fsAckSent); break;
            default: FSM_ERROR("timeout+");
        }
        return;
    }
    switch (state) {
        case fsClosing: TLF(); FSM_SET_STATE(fsClosed); break;
        case fsStopping: TLF(); FSM_SET_STATE(fsStopped); break;
        case fsReqSent:
        case fsAckRcvd:
        case fsAckSent:
            // A passive automaton stops without the finished event and waits for the peer, whose
            // Configure-Request restarts it from stopped.
            if (!passive) TLF();
            FSM_SET_STATE(fsStopped);
            break;
        default: FSM_ERROR("timeout-");
    }
}

// Handles a Configure-Request that OPTIONS has already judged. The verdict picks the answer, and
// with it the next state: acksent when good, reqsent when not.
void TPppFsm::RCR(int verdict, const std::uint8_t* data, std::int32_t length) {
    const bool good = verdict == VERDICT_ACK;
    auto answer = [&] {
        if (good)
            SCA(data, length);
        else
            SCN(verdict, data, length);
    };
    switch (state) {
        // A closed layer refuses to negotiate and answers with a Terminate-Ack.
        case fsClosed: STA(); break;
        case fsStopped:
            IRC(max_configure);
            SCR();
            answer();
            FSM_SET_STATE(good ? fsAckSent : fsReqSent);
            break;
        case fsClosing:
        case fsStopping: break;
        case fsReqSent: answer(); FSM_SET_STATE(good ? fsAckSent : fsReqSent); break;
        // Our request is already acknowledged, so a good request from the peer completes both
        // directions, and the Ack leaves before the layer is reported up. After a bad one the
        // state and its timer stay, waiting for a better request.
        case fsAckRcvd:
            answer();
            if (good) {
                TLU();
                FSM_SET_STATE(fsOpened);
            }
            break;
        case fsAckSent: answer(); FSM_SET_STATE(good ? fsAckSent : fsReqSent); break;
        // A new request on an open layer means the peer is starting over: the layer goes down and
        // both directions are negotiated again.
        case fsOpened:
            TLD();
            SCR();
            answer();
            FSM_SET_STATE(good ? fsAckSent : fsReqSent);
            break;
        default: FSM_ERROR(good ? "rcr+" : "rcr-");
    }
}

// The cells RCA and RCN share: answered with a Terminate-Ack when closed or
// stopped, ignored while terminating, and a crossed connection once our
// request was acknowledged. False for the request states they differ in.
bool TPppFsm::CONFIGURE_ANSWER_COMMON(const char* event) {
    switch (state) {
        case fsClosed:
        case fsStopped: STA(); return true;
        case fsClosing:
        case fsStopping: return true;
        case fsOpened: TLD(); [[fallthrough]];
        case fsAckRcvd:
            SCR();
            FSM_SET_STATE(fsReqSent);
            // Traced after the state change, so the line shows reqsent and not the state the
            // answer arrived in.
            FSM_ERROR("crossed connection");
            return true;
        case fsReqSent:
        case fsAckSent: return false;
        default: FSM_ERROR(event); return true;
    }
}

void TPppFsm::RCA() {
    if (CONFIGURE_ANSWER_COMMON("rca")) return;
    // The full count is restored on an Ack. The restarts from opened in RCR, RTA and
    // CONFIGURE_ANSWER_COMMON rely on this, as they call SCR without loading the counter
    // themselves.
    IRC(max_configure);
    // With our request acknowledged but the peer's still open, the timer keeps running in ackrcvd.
    // From acksent both directions are done and the layer is up.
    if (state == fsReqSent) {
        FSM_SET_STATE(fsAckRcvd);
    } else {
        TLU();
        FSM_SET_STATE(fsOpened);
    }
}

// RECEIVE_CODE has passed the Nak or Reject to OPTIONS before this call, so the request sent here
// can already reflect it.
void TPppFsm::RCN() {
    if (CONFIGURE_ANSWER_COMMON("rcn")) return;
    IRC(max_configure);
    SCR();
    // Setting the same state again changes nothing but traces it, and keeps the deadline SCR has
    // just armed.
    FSM_SET_STATE(state);
}

void TPppFsm::RTR() {
    switch (state) {
        case fsClosed:
        case fsStopped:
        case fsClosing:
        case fsStopping: STA(); break;
        case fsReqSent:
        case fsAckRcvd:
        case fsAckSent: STA(); FSM_SET_STATE(fsReqSent); break;
        case fsOpened:
            TLD();
            // The peer ends an open layer: no Terminate-Request of ours follows, just one restart
            // period in stopping, after which TIMEOUT reports finished and moves to stopped.
            ZRC();
            STA();
            FSM_SET_STATE(fsStopping);
            break;
        default: FSM_ERROR("rtr");
    }
}

void TPppFsm::RTA() {
    switch (state) {
        case fsClosed:
        case fsStopped: break;
        case fsClosing: TLF(); FSM_SET_STATE(fsClosed); break;
        case fsStopping: TLF(); FSM_SET_STATE(fsStopped); break;
        case fsReqSent:
        case fsAckSent: break;
        // The peer has dropped its side, so its earlier Ack is void, while our request stays
        // outstanding.
        case fsAckRcvd: FSM_SET_STATE(fsReqSent); break;
        // An unexpected Terminate-Ack shows that the peer no longer holds the layer open, so it is
        // negotiated afresh.
        case fsOpened:
            TLD();
            SCR();
            FSM_SET_STATE(fsReqSent);
            break;
        default: FSM_ERROR("rta");
    }
}

void TPppFsm::RUC(const std::uint8_t* packet, std::int32_t length) {
    // An unknown code is answered and changes nothing, opened or not.
    if (state == fsInitial || state == fsStarting) {
        FSM_ERROR("ruc");
        return;
    }
    SCJ(packet, length);
}

// A permitted reject leaves the layer running. One that isn't permitted finishes it, or takes an
// open layer through an orderly termination first.
void TPppFsm::RXJ(bool permitted) {
    if (permitted) {
        switch (state) {
            case fsInitial:
            case fsStarting: FSM_ERROR("rxj+"); break;
            case fsAckRcvd: FSM_SET_STATE(fsReqSent); break;
            default: break;
        }
        return;
    }
    switch (state) {
        case fsClosed:
        case fsClosing: TLF(); FSM_SET_STATE(fsClosed); break;
        case fsStopped:
        case fsStopping:
        case fsReqSent:
        case fsAckRcvd:
        case fsAckSent: TLF(); FSM_SET_STATE(fsStopped); break;
        case fsOpened:
            TLD();
            IRC(max_terminate);
            STR();
            FSM_SET_STATE(fsStopping);
            break;
        default: FSM_ERROR("rxj-");
    }
}

void TPppFsm::RXR(std::uint8_t* data, std::int32_t length) {
    switch (state) {
        case fsInitial:
        case fsStarting: FSM_ERROR("rxr"); break;
        // Echo-Requests are answered in opened alone; in the other states that accept the event
        // they are dropped silently.
        case fsOpened: SER(data, length); break;
        default: break;
    }
}

// The mode tells what the list is: 0 builds our request, 1 judges the peer's request, and 2, 3 and
// 4 take in the peer's Ack, Nak or Reject of ours. The result matters for mode 1. This default
// asks for nothing and accepts whatever it is given.
int TPppFsm::OPTIONS(std::uint8_t*, std::int32_t& length, int mode) {
    if (mode == 0) length = 0;
    return VERDICT_ACK;
}

// ---- Receiving

bool TPppFsm::KNOWN_CODE(std::uint8_t code) const { return code >= 1 && code <= (protocol == PPP_LCP ? 11 : 7); }

bool TPppFsm::CHECK_PACKET(PACKET* packet, std::uint8_t& code, std::uint8_t*& data, std::int32_t& length) {
    if (!packet || PACKET_PROTOCOL(packet) != protocol) return false;
    const std::int32_t frame_data = static_cast<std::int32_t>(packet->length) - ETH_HEADER;
    std::uint8_t* p = packet->frame + ETH_HEADER;
    if (frame_data < 4) return false;
    // The packet's own length field, high byte first, header included. Bytes after it are padding:
    // 46 bytes in the frame with a field of 10 leave 6 data bytes.
    const std::int32_t total = p[2] << 8 | p[3];
    if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_PPP))
        LINK_TRACE::LINE(PPP_PACKET_DUMP(protocol, "RCV ",
                                         {p, static_cast<std::size_t>(total >= 4 && total <= frame_data ? total : frame_data)})
                             .view());
    // A field below 4 would give a negative data length, and one above frame_data would read past
    // what was received.
    if (total < 4 || total > frame_data) return false;
    code = p[0];
    // Kept in the object because SCA, SCN, STA and SER echo it in their answers.
    received_id = p[1];
    data = p + 4;
    length = total - 4;
    return true;
}

void TPppFsm::RECEIVE(PACKET*& packet) {
    // A packet of another protocol stays with the caller, unreleased. One of this protocol is
    // released below even if its length check fails, so data must not be kept after RECEIVE_CODE
    // returns.
    if (!packet || PACKET_PROTOCOL(packet) != protocol) return;
    std::uint8_t code = 0;
    std::uint8_t* data = nullptr;
    std::int32_t length = 0;
    if (CHECK_PACKET(packet, code, data, length)) RECEIVE_CODE(code, data, length);
    RELEASE(packet);
}

void TPppFsm::RECEIVE_CODE(std::uint8_t code, std::uint8_t* data, std::int32_t length) {
    const std::uint8_t id = received_id;
    if (!KNOWN_CODE(code)) {
        // The header lies directly before data, so stepping back four bytes gives the whole packet
        // for the Code-Reject.
        RUC(data - 4, length + 4);
        return;
    }
    switch (code) {
        case 1: {
            // OPTIONS may change its length argument, and the original is still needed for the
            // Ack.
            std::int32_t n = length;
            // Past max failure the options we keep naking are rejected instead.
            nak_as_reject = naks_sent >= max_failure ? 1 : 0;
            const int verdict = OPTIONS(data, n, 1);
            if (verdict == VERDICT_NAK) ++naks_sent;
            // An Ack must repeat the peer's options exactly, so it is sent from the received bytes
            // with their original length.
            if (verdict == VERDICT_ACK)
                RCR(verdict, data, length);
            else
                RCR(verdict, scratch_, n);
            break;
        }
        case 2:
            // An Ack with another identifier answers an earlier request, whose options may differ,
            // and is ignored.
            if (id == last_request_id) {
                naks_received = 0;
                std::int32_t n = length;
                OPTIONS(data, n, 2);
                RCA();
            }
            break;
        case 3:
        case 4:
            if (id == last_request_id) {
                std::int32_t n = length;
                int mode = code;
                // From the eleventh Nak in a row, with max_failure at 10, the peer's suggestions
                // are handled as a Reject.
                if (code == 3 && ++naks_received > max_failure) mode = 4;
                OPTIONS(data, n, mode);
                RCN();
            }
            break;
        case 5: RTR(); break;
        case 6:
            // A Terminate-Ack may also carry the identifier of our Configure-Request: a closed
            // peer answers a request that way, just as RCR does here.
            if (id == last_terminate_id || id == last_request_id) RTA();
            break;
        // The data starts with the rejected packet, so data[0] is its code: 9 is permitted, while
        // 5 or empty data is not.
        case 7:
            // A reject of a code this protocol needs to run stops it;
            // one of an extension (codes above 7) is harmless.
            RXJ(length >= 1 && data[0] > 7);
            break;
        case 8:
            // The data starts with the rejected protocol's number, high byte first: C0 23 names
            // PAP. Shorter data names none and is ignored.
            if (length >= 2) owner->PROTOCOL_REJECTED(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
            break;
        case 9: RXR(data, length); break;
        default: break;  // Echo-Reply, Discard-Request
    }
}

// ---- Option parser

void TPppFsm::PARSE_START(std::uint8_t* data, std::int32_t length) {
    read_cursor = data;
    end = data + (length > 0 ? length : 0);
    option_start = data;
    option_length = 0;
    error_flag = reject_flag = nak_flag = 0;
    // Starting to read also empties the list being built, so an answer has to be built after this
    // call.
    BUILD_START();
}

void TPppFsm::BUILD_START() { write_cursor = scratch_; }

// On entry length is the size of the received list; on return it is the size of the list in the
// scratch buffer.
int TPppFsm::REJECT_LIST(const std::uint8_t* data, std::int32_t& length) {
    if (BUILT() == 0) PUT_BYTES(data, length);
    length = BUILT();
    return VERDICT_REJECT;
}

bool TPppFsm::NEXT_OPTION(std::uint8_t& type) {
    if (read_cursor >= end) return false;
    // The length counts its own two header bytes and must fit the bytes left: 03 06 followed by
    // only two more bytes is malformed and sets the error flag.
    if (end - read_cursor < 2 || read_cursor[1] < 2 || read_cursor[1] > end - read_cursor) {
        error_flag = 1;
        return false;
    }
    option_start = read_cursor;
    type = read_cursor[0];
    option_length = read_cursor[1];
    // The cursor moves past the type and length alone. The caller must read the remaining
    // option_length - 2 bytes, or the next call would take the option's value for a header.
    read_cursor += 2;
    return true;
}

std::uint8_t TPppFsm::GET_BYTE() {
    // Reading past the end gives 0 and sets the error flag, so a caller can read a whole value and
    // test the flag once. The limit is the end of the whole list, not of the current option.
    if (read_cursor >= end) {
        error_flag = 1;
        return 0;
    }
    return *read_cursor++;
}
std::uint16_t TPppFsm::GET_WORD() {
    // Read in a statement of its own, because C++ doesn't fix which operand of | is evaluated
    // first. Bytes 05 DC give 1500.
    const std::uint16_t hi = GET_BYTE();
    return static_cast<std::uint16_t>(hi << 8 | GET_BYTE());
}
std::uint32_t TPppFsm::GET_LONG() {
    const std::uint32_t hi = GET_WORD();
    return hi << 16 | GET_WORD();
}
void TPppFsm::GET_BYTES(std::uint8_t* to, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) to[i] = GET_BYTE();
}
// Reads a length byte and that many characters. If the data ends early, the characters read so far
// are returned with the error flag set.
ShortString TPppFsm::GET_PSTRING() {
    ShortString s;
    const std::uint8_t n = GET_BYTE();
    for (std::uint8_t i = 0; i < n && !error_flag; ++i) {
        const std::uint8_t c = GET_BYTE();
        if (!error_flag) s.append(static_cast<char>(c));
    }
    return s;
}
// Takes what is left up to the end of the data; nothing left gives an empty string and no error.
ShortString TPppFsm::GET_REST() {
    ShortString s;
    while (read_cursor < end) s.append(static_cast<char>(*read_cursor++));
    return s;
}

void TPppFsm::PUT_BYTE(std::uint8_t value) {
    // Bytes beyond the scratch buffer are dropped without a flag, so BUILT can't exceed SCRATCH.
    if (write_cursor < scratch_ + SCRATCH) *write_cursor++ = value;
}
void TPppFsm::PUT_WORD(std::uint16_t value) {
    PUT_BYTE(static_cast<std::uint8_t>(value >> 8));
    PUT_BYTE(static_cast<std::uint8_t>(value));
}
void TPppFsm::PUT_LONG(std::uint32_t value) {
    PUT_WORD(static_cast<std::uint16_t>(value >> 16));
    PUT_WORD(static_cast<std::uint16_t>(value));
}
void TPppFsm::PUT_BYTES(const std::uint8_t* from, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) PUT_BYTE(from[i]);
}
// Writes the form GET_PSTRING reads: "bob" becomes 03 62 6F 62.
void TPppFsm::PUT_PSTRING(const ShortString& text) {
    PUT_BYTE(text.len);
    PUT_CHARS(text);
}
void TPppFsm::PUT_CHARS(const ShortString& text) {
    PUT_BYTES(reinterpret_cast<const std::uint8_t*>(text.text), text.len);
}
// Copies the current option with its type and length bytes. It works from option_start, so it
// gives the same result however much of the value has been read.
void TPppFsm::COPY_OPTION() {
    PUT_BYTES(option_start, option_length);
    reject_flag = 1;
}
