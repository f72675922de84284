/*
 * Runs PPP over a serial line as a network driver. Received bytes are unescaped, checked and
 * assembled by RECEIVE_FRAME, then DELIVER queues IP packets for the driver or hands control
 * packets to the five state machines. WRITE_FRAME goes the other way, for IP traffic. BEGINPOLL
 * drives it all: it moves data, runs the timers and turns layer events into the order LCP, then
 * PAP or CHAP if agreed, then IPCP and IPv6CP. START must reset the negotiated values before LCP
 * begins, since both the option code and the framing read them from this object.
 */
#include "dialer/link/ppp_link.h"

#include <cstring>

#include "client/common/machine.h"
#include "client/common/strstuff.h"
#include "dialer/link/hdlc.h"
#include "dialer/link/link_trace.h"

namespace {
constexpr std::uint16_t PPP_IP = 0x0021;
constexpr std::uint16_t PPP_IPV6 = 0x0057;
// The IP and VJ numbers are below 0x0100 with an odd low byte, so protocol field compression can
// send them as a single byte.
constexpr std::uint16_t PPP_VJ_COMPRESSED = 0x002D;
constexpr std::uint16_t PPP_VJ_UNCOMPRESSED = 0x002F;
}  // namespace

// The machines keep a pointer back to this object and use its fields as their shared settings, so
// the link must outlive them. As members, they do.
TPppLink::TPppLink(SerialLine* line)
    : Driver(2, ShortString("PPP"), PKT_BUFFERS, 1500),
      lcp(this),
      ipcp(this, cslip32::SLOTS),
      ipv6cp(this),
      pap(this),
      chap(this),
      serial_line(line) {}

void TPppLink::DONE() { Driver::DONE(); }

bool TPppLink::ATTACH() {
    const bool ok = Driver::ATTACH();
    // A link whose LCP is already open is left alone, so attaching again doesn't disturb a running
    // session.
    if (lcp.state != fsOpened) {
        lcp.OPEN();
        pap.OPEN();
        ipcp.OPEN();
        ipv6cp.OPEN();
        chap.OPEN();
    }
    return ok;
}

void TPppLink::DETACH() {
    // While the call is connected the machines stay open, so PPP survives a detach and ATTACH
    // finds it still running.
    if (serial_line->CALL_STATE() != csConnected) {
        ipcp.CLOSE();
        ipv6cp.CLOSE();
        pap.CLOSE();
        lcp.CLOSE();
        chap.CLOSE();
    }
    Driver::DETACH();
}

void TPppLink::START() {
    link_state = lsNegotiating;
    // Without a connected call nothing is reset or sent, and the state stays lsNegotiating.
    if (serial_line->CALL_STATE() != csConnected) return;
    // The session is still negotiated, so resetting its values would put this side out of step
    // with the peer.
    if (lcp.state == fsOpened) {
        link_state = lsUp;
        return;
    }
    // A new negotiation starts from the link's defaults, not from what the
    // last call agreed; only the authentication cycle carries over.
    vj.RESET();
    iphc.RESET();
    pfc = acfc = 0;
    // All ones escapes every control character until the peer's own map arrives.
    peer_accm = 0xFFFFFFFFu;
    own_accm = 0;
    mtu.store(1500);
    peer_mru = 1500;
    vj_wanted = 1;
    vj_send = vj_receive = 0;
    ipcp.max_slot = cslip32::SLOTS - 1;
    ipv6_compression_wanted = 1;
    lqr_allowed = 1;
    lqr_period = 1000;
    // These two are built just for their initial option_set. Copying it brings back the options
    // that the last call's peer rejected.
    const TLcpFsm fresh_lcp(this);
    const TIpcpFsm fresh_ipcp(this, cslip32::SLOTS);
    lcp.option_set = fresh_lcp.option_set;
    ipcp.option_set = fresh_ipcp.option_set;
    ipv6cp.RESTART();
    for (TPppFsm* f : {static_cast<TPppFsm*>(&lcp), static_cast<TPppFsm*>(&ipcp), static_cast<TPppFsm*>(&ipv6cp),
                       static_cast<TPppFsm*>(&pap), static_cast<TPppFsm*>(&chap)})
        f->naks_sent = f->naks_received = 0;
    failure_text = ShortString();
    // Drops a partial frame left over from the last call, which would otherwise be joined to the
    // first bytes of this one.
    receive_length = 0;
    escape = 0;
    came_up = 0;
    // This starts the negotiation, so the values that requests are built from must be reset above
    // it.
    lcp.UP();
    status_text = ShortString("negotiating PPP");
    ipv6_up = 0;
}

// Goes from the network protocols down to LCP, so no layer loses the one below it first. Machines
// in fsStarting are already down and are skipped.
void TPppLink::STOP() {
    for (TPppFsm* f : {static_cast<TPppFsm*>(&ipcp), static_cast<TPppFsm*>(&ipv6cp), static_cast<TPppFsm*>(&chap),
                       static_cast<TPppFsm*>(&pap), static_cast<TPppFsm*>(&lcp)})
        if (f->state != fsStarting) f->DOWN();
    link_state = lsIdle;
    // A reason recorded earlier is more telling and is kept.
    if (failure_text.empty()) failure_text = ShortString("connection lost");
}

// Strips the Ethernet header and frames the rest under the matching PPP number. Short packets and
// other Ethernet types return false. The packet is neither released nor cleared here.
bool TPppLink::SEND_RAW(PACKET*& packet) {
    if (!packet || packet->length < ETH_HEADER) return false;
    const std::uint16_t type = packet->ethertype();
    if (type != ETH_IP && type != ETH_IPV6) return false;
    return WRITE_FRAME(packet->ip(), packet->length - ETH_HEADER, type == ETH_IP ? PPP_IP : PPP_IPV6);
}

bool TPppLink::RECV_RAW(PACKET*&, PACKET_POOL&) {
    // The parameters go unused: DELIVER takes packets from the driver's own pool and puts them on
    // its output queue. The result is true even when no frame was completed.
    RECEIVE_FRAME();
    return true;
}

bool TPppLink::CHECK_PEER(const ShortString& peer_id, const ShortString& peer_password) {
    return peer_id == user_name && peer_password == password;
}

void TPppLink::PROTOCOL_REJECTED(std::uint16_t protocol) {
    // Only the protocol named stops; the rest of the link carries on.
    switch (protocol) {
        case PPP_LCP: lcp.RXJ(false); break;
        case PPP_IPCP: ipcp.RXJ(false); break;
        case PPP_IPV6CP: ipv6cp.RXJ(false); break;
        case PPP_PAP: pap.RXJ(false); break;
        case PPP_CHAP: chap.RXJ(false); break;
        default: break;
    }
}

// A packet has to fit both ends, so the smaller limit counts: 1400 from the peer and 1500 here
// give 1400.
std::uint16_t TPppLink::ONLINE_MTU() const {
    const std::uint16_t ours = mtu.load();
    return peer_mru < ours ? peer_mru : ours;
}

// Reads and clears in one go, so a layer that came up is reported once. BEGINPOLL sets the bits.
std::uint16_t TPppLink::TAKE_CAME_UP() {
    const std::uint16_t bits = came_up;
    came_up = 0;
    return bits;
}

// ---- Sending

void TPppLink::FLUSH_OUTPUT() { FLUSH_FRAME(*serial_line, transmit_buffer_, transmit_pending, counters[5]); }

void TPppLink::FRAME_DUMP(const char* title, std::uint16_t protocol, const std::uint8_t* prefix,
                          std::int32_t prefix_length, const std::uint8_t* data, std::int32_t length) {
    ShortString head(title);
    head.append(machine::HEXWORD(protocol).view());
    head.append(']');
    // A PAP Authenticate-Request shows nothing past its Peer-ID.
    std::int32_t secret_from = length;
    // Skips the four header bytes, the length byte and the name. With a name of 3 bytes the hidden
    // part starts at index 8, which is the password's length byte.
    if (protocol == PPP_PAP && length >= 5 && data[0] == 1) secret_from = 4 + 1 + data[4];
    LINK_TRACE::DUMP(head.view(), prefix, prefix_length, prefix_length);
    LINK_TRACE::DUMP(head.view(), data, length, secret_from);
}

void TPppLink::DetailLine::ADD(std::uint8_t byte, bool masked) {
    // Every 16 bytes a new line begins with the title and the offset in hex. The count carries on
    // between calls, so bytes can be added one at a time.
    if (count % 16 == 0) {
        line = ShortString(title);
        line.append(machine::HEXWORD(static_cast<std::uint16_t>(count)).view());
    }
    line.append(' ');
    line.append(masked ? std::string_view("**") : machine::HEXBYTE(byte).view());
    if (++count % 16 == 0) LINK_TRACE::LINE(line.view());
}

void TPppLink::DetailLine::FLUSH() {
    // At a multiple of 16, ADD has already written the line. Clearing the count makes the next
    // frame's offsets start at 0.
    if (count % 16 != 0) LINK_TRACE::LINE(line.view());
    count = 0;
}

// Where the password begins in an unescaped frame (address, control,
// protocol, then the packet), or past its end when it is no PAP request.
static std::int32_t PapSecretStart(const std::uint8_t* frame, std::int32_t n) {
    // The address and control bytes may have been compressed away, so they are skipped when
    // present.
    std::int32_t i = (n >= 2 && frame[0] == 0xFF && frame[1] == 0x03) ? 2 : 0;
    if (i + 2 > n || frame[i] != 0xC0 || frame[i + 1] != 0x23) return n;
    i += 2;
    if (i + 5 > n || frame[i] != 1) return n;
    // For FF 03 C0 23 and a 3-byte name, the packet starts at 4 and the name's length is at 8, so
    // the result is 12.
    return i + 4 + 1 + frame[i + 4];
}

void TPppLink::RECEIVE_DETAIL_FLUSH() {
    // Raw bytes are held back until now because a PAP request can be recognised only in the
    // unescaped data. receive_raw_at_ links each raw byte to its position there, and flags carry
    // -1, so they are never masked.
    const std::int32_t secret = PapSecretStart(receive_buffer_, receive_length);
    // A full raw buffer may hold an incomplete frame whose secret part can't be located, so all of
    // it is masked.
    const bool full = receive_raw_length_ >= PPP_TRANSMIT_MAX;
    for (std::int32_t i = 0; i < receive_raw_length_; ++i)
        receive_detail_.ADD(receive_raw_[i], full || receive_raw_at_[i] >= secret);
    receive_raw_length_ = 0;
}

bool TPppLink::WRITE_FRAME(const std::uint8_t* data, std::int32_t length, std::uint16_t protocol) {
    transmit_pending = 0;
    if (length > PPP_DATA_MAX) length = PPP_DATA_MAX;
    if (length < 0) length = 0;
    // Numbers from 0x8000 up are control protocols. They are sent with full escaping and the full
    // header, so they don't depend on options still being negotiated.
    const bool control = protocol >= 0x8000;
    const std::uint32_t accm = control ? 0xFFFFFFFFu : peer_accm;
    const bool detail =
        LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS) && LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS_DETAIL);
    // A PAP request's password (and the escapes in it) never shows.
    const std::int32_t secret = protocol == PPP_PAP && length >= 5 && data[0] == 1 ? 4 + 1 + data[4] : length;
    bool masked = false;
    std::uint16_t fcs = hdlc::FCS_INIT;
    // Every byte of the frame passes through here, so the trace shows exactly what is put in the
    // buffer, escapes included.
    auto raw = [&](std::uint8_t b) {
        if (detail) send_detail_.ADD(b, masked);
        transmit_buffer_[transmit_pending++] = b;
    };
    // The checksum covers the byte before escaping, as the receiver checks it after unescaping.
    // With the full map, 03 goes out as 7D 23. Flags use raw directly and stay out of the
    // checksum.
    auto put = [&](std::uint8_t b) {
        fcs = hdlc::FCS_BYTE(fcs, b);
        if (hdlc::NEEDS_ESCAPE(b, accm)) {
            raw(hdlc::ESCAPE);
            raw(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            raw(b);
        }
    };
    raw(hdlc::FLAG);
    if (!acfc || control) {
        put(0xFF);
        put(0x03);
    }
    const std::uint8_t* prefix = nullptr;
    std::int32_t prefix_length = 0;
    // This must come before the protocol field is written, because the compressor decides the
    // number. What it returns in prefix goes out ahead of the data. Any other type leaves the
    // packet as plain IP.
    if (protocol == PPP_IP && vj_wanted && vj_send) {
        const std::uint8_t type = vj.VJ_COMPRESS(data, length, prefix_length, prefix);
        if (type == cslip32::TYPE_UNCOMPRESSED_TCP) protocol = PPP_VJ_UNCOMPRESSED;
        if (type == cslip32::TYPE_COMPRESSED_TCP) protocol = PPP_VJ_COMPRESSED;
    }
    // The high byte is left out when it is zero and the peer allows it: 0x0021 goes out as 21.
    if (!pfc || protocol >= 0x0100) put(static_cast<std::uint8_t>(protocol >> 8));
    put(static_cast<std::uint8_t>(protocol));
    if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS) && !LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS_DETAIL))
        FRAME_DUMP("SND[", protocol, prefix, prefix_length, data, length);
    for (std::int32_t i = 0; i < prefix_length; ++i) put(prefix[i]);
    for (std::int32_t i = 0; i < length; ++i) {
        // Set before put, so an escape sequence is masked together with the byte it stands for.
        masked = i >= secret;
        put(data[i]);
    }
    masked = secret < length;  // the FCS of a masked frame would help a guess
    // Taken as a copy because put keeps updating fcs. The complement goes out low byte first, as
    // PPP requires.
    const std::uint16_t out = static_cast<std::uint16_t>(~fcs);
    put(static_cast<std::uint8_t>(out));
    put(static_cast<std::uint8_t>(out >> 8));
    masked = false;
    raw(hdlc::FLAG);
    if (detail) send_detail_.FLUSH();
    ++counters[2];
    FLUSH_OUTPUT();
    // True means that the frame was built and a flush was tried. Bytes may still be pending, and
    // BEGINPOLL flushes again.
    return true;
}

// ---- Receiving

void TPppLink::RECEIVE_FRAME() {
    std::uint8_t b = 0;
    // Stops after one delivered frame or when the line has no more bytes. A partial frame and a
    // pending escape stay in the members and are continued by the next call.
    while (serial_line->COMM_GET_CHAR(b)) {
        ++counters[4];
        if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS) && LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS_DETAIL)) {
            if (receive_raw_length_ >= PPP_TRANSMIT_MAX) RECEIVE_DETAIL_FLUSH();
            receive_raw_[receive_raw_length_] = b;
            receive_raw_at_[receive_raw_length_++] =
                static_cast<std::int16_t>(b == hdlc::FLAG ? -1 : receive_length);
        }
        // Flag and escape are tested before unescaping, so an escaped 7E can't be mistaken for the
        // end of a frame.
        if (b == hdlc::ESCAPE) {
            escape = 1;
            continue;
        }
        if (b == hdlc::FLAG) {
            // A frame ends here, whatever was half-escaped.
            const bool escaped_abort = escape;
            escape = 0;
            // Must run before receive_length is cleared, since finding the password depends on it.
            if (receive_raw_length_ > 0) {
                RECEIVE_DETAIL_FLUSH();
                if (receive_length > 0) receive_detail_.FLUSH();
            }
            // Two flags in a row, or the opening flag of a frame, enclose nothing and aren't an
            // error.
            if (receive_length == 0) continue;
            const std::int32_t n = receive_length;
            receive_length = 0;
            // Running the checksum over the data and its received FCS gives a fixed value for an
            // intact frame, so the FCS needn't be picked out.
            const std::uint16_t fcs = hdlc::FCS(hdlc::FCS_INIT, {receive_buffer_, static_cast<std::size_t>(n)});
            // Below 4 bytes there is no protocol and FCS; an escape right
            // before the flag aborts the frame (RFC 1662).
            if (n < 4 || escaped_abort || fcs != hdlc::FCS_GOOD) {
                if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_PPP) && n >= 4 && !escaped_abort) {
                    ShortString line("PPP frame check error, size=");
                    line.append(strstuff::ISTR(n).view());
                    line.append(" fcs=");
                    line.append(machine::HEXWORD(fcs).view());
                    LINK_TRACE::LINE(line.view());
                }
                ++counters[1];
                vj.toss = 1;  // the peer's next compressed packet may refer to the lost one
                continue;
            }
            std::uint8_t* data = receive_buffer_;
            std::int32_t length = n - 2;
            if (length >= 2 && data[0] == 0xFF && data[1] == 0x03) {
                data += 2;
                length -= 2;
            }
            if (length < 1) {
                ++counters[1];
                continue;
            }
            std::uint16_t protocol = data[0];
            // An odd first byte is a whole protocol number: 21 means 0x0021. An even one is the
            // high byte of two, as in 00 21.
            if (protocol & 1) {
                data += 1;
                length -= 1;
            } else {
                if (length < 2) {
                    ++counters[1];
                    continue;
                }
                protocol = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
                data += 2;
                length -= 2;
            }
            if (LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS) && !LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS_DETAIL))
                FRAME_DUMP("RCV[", protocol, nullptr, 0, data, length);
            // If VJ wasn't agreed for receiving, the number stays as it is and DELIVER answers
            // with a Protocol-Reject.
            if ((protocol == PPP_VJ_COMPRESSED || protocol == PPP_VJ_UNCOMPRESSED) && vj_receive) {
                // The space in front of the data within the receive area; a rebuilt TCP/IP header
                // is longer than the compressed one.
                const std::int32_t room = static_cast<std::int32_t>(data - receive_area_);
                vj.VJ_UNCOMPRESS(data, length,
                                 protocol == PPP_VJ_COMPRESSED ? cslip32::TYPE_COMPRESSED_TCP
                                                               : cslip32::TYPE_UNCOMPRESSED_TCP,
                                 room);
                protocol = PPP_IP;
                // A length of 0 means that no packet could be rebuilt, so it is counted as an
                // error and reading goes on.
                if (length == 0) {
                    ++counters[1];
                    continue;
                }
            }
            DELIVER(protocol, data, length);
            return;
        }
        if (escape) {
            b ^= 0x20;
            escape = 0;
        }
        // Bytes beyond the buffer are dropped while the frame is still followed to its flag, where
        // the checksum normally exposes the gap.
        if (receive_length < PPP_RECEIVE_MAX) receive_buffer_[receive_length++] = b;
    }
}

// Copies the data into a pool packet behind room for an Ethernet header. With no free packet, the
// data is dropped and counted as an error.
void TPppLink::DELIVER(std::uint16_t protocol, std::uint8_t* data, std::int32_t length) {
    PACKET* p = pool.GET_FREE(0);
    if (!p) {
        ++counters[1];
        return;
    }
    if (length > PPP_DATA_MAX) length = PPP_DATA_MAX;
    const std::int32_t room = static_cast<std::int32_t>(p->capacity()) - ETH_HEADER;
    if (length > room) length = room;
    SET_PACKET_PROTOCOL(p, protocol);
    if (length > 0) std::memmove(p->frame + ETH_HEADER, data, static_cast<std::size_t>(length));
    p->length = static_cast<std::uint16_t>(length + ETH_HEADER);
    ++counters[0];
    if (protocol == PPP_IP || protocol == PPP_IPV6) {
        // PPP has no hardware addresses, so both are zeroed and the Ethernet type is filled in for
        // the layers above.
        std::memset(p->frame, 0, 12);
        const std::uint16_t type = protocol == PPP_IP ? ETH_IP : ETH_IPV6;
        p->frame[12] = static_cast<std::uint8_t>(type >> 8);
        p->frame[13] = static_cast<std::uint8_t>(type);
        // The packet now belongs to the output queue and must not be touched or released here.
        output.PUT(p);
        return;
    }
    switch (protocol) {
        case PPP_IPCP: ipcp.RECEIVE(p); break;
        case PPP_IPV6CP: ipv6cp.RECEIVE(p); break;
        case PPP_LCP: lcp.RECEIVE(p); break;
        case PPP_PAP: pap.RECEIVE(p); break;
        case PPP_CHAP: chap.RECEIVE(p); break;
        default: break;
    }
    // A packet still held here was not taken by a machine, as with an unknown protocol. The peer
    // is told, and the packet goes back to the pool.
    if (p) {
        lcp.LCP_SEND_PROTOCOL_REJECT(protocol, data, length);
        RELEASE(p);
    }
}

// ---- The poll

void TPppLink::UP_NETWORK() {
    ipcp.UP();
    if (IPV6_ENABLED) ipv6cp.UP();
}

void TPppLink::BEGINPOLL() {
    // Receiving comes first, so events caused by a frame are handled further down in the same
    // call.
    RECEIVE_FRAME();
    FLUSH_OUTPUT();
    // WRITE_FRAME starts again at the front of the transmit buffer, so a queued packet waits until
    // the previous frame has left. One packet is taken per poll.
    if (transmit_pending == 0) {
        if (PACKET* p = pool.queue.GET()) {
            if (p->length >= ETH_HEADER) {
                const std::uint16_t type = p->ethertype();
                if (type == ETH_IP || type == ETH_IPV6)
                    WRITE_FRAME(p->ip(), p->length - ETH_HEADER, type == ETH_IP ? PPP_IP : PPP_IPV6);
            }
            // Released whether it was sent or not; packets that aren't IP are dropped here.
            RELEASE(p);
        }
    }
    lcp.FSM_TIMER();
    ipcp.FSM_TIMER();
    ipv6cp.FSM_TIMER();
    chap.FSM_TIMER();
    pap.FSM_TIMER();

    // The layers are tested from the bottom up, in the order in which they start one another.
    if (lcp.FSM_TEST_EVENT(FSM_EV_UP)) {
        status_text = ShortString("LCP up");
        came_up |= CAME_UP_LCP;
        // Cleared before IPCP starts, so its first request asks the peer for an address instead of
        // reusing the last call's.
        LINK_ADDRESS(*this).address = 0;
        // PAP is started because this side sends the first request. CHAP is just put in a waiting
        // state, as the peer opens with a challenge.
        if (agreed_auth == 1)
            pap.UP();
        else if (agreed_auth == 2)
            chap.FSM_SET_STATE(fsReqSent);
        else
            UP_NETWORK();
    }
    // Testing agreed_auth makes events count only from the protocol that was agreed.
    if (agreed_auth == 1 && pap.FSM_TEST_EVENT(FSM_EV_UP)) {
        status_text = ShortString("PAP up");
        came_up |= CAME_UP_PAP;
        UP_NETWORK();
    }
    if (agreed_auth == 2 && chap.FSM_TEST_EVENT(FSM_EV_UP)) {
        status_text = ShortString("CHAP up");
        came_up |= CAME_UP_CHAP;
        UP_NETWORK();
    }
    if (ipcp.FSM_TEST_EVENT(FSM_EV_UP)) {
        status_text = ShortString("IPCP up");
        came_up |= CAME_UP_IPCP;
        // The sender's slot table starts empty, with the limits that were accepted from the peer's
        // request. IPCP alone makes the link lsUp; IPv6 has its own flag.
        vj.RESET_SEND(vj_send_max_slot, vj_send_slot_compress != 0);
        link_state = lsUp;
    }
    if (ipv6cp.FSM_TEST_EVENT(FSM_EV_UP)) {
        status_text = ShortString("IPV6CP up");
        came_up |= CAME_UP_IPV6CP;
        ipv6_up = 1;
    }
    if (lcp.FSM_TEST_EVENT(FSM_EV_DOWN)) {
        status_text = ShortString("LCP down");
        link_state = lsFailed;
    }
    if (agreed_auth == 1 && pap.FSM_TEST_EVENT(FSM_EV_DOWN)) {
        status_text = ShortString("PAP down");
        // DOWN is skipped in fsStarting, where the machine is already down. CHAP, IPCP and IPv6CP
        // below are handled alike.
        if (pap.state != fsStarting) pap.DOWN();
        link_state = lsFailed;
    }
    if (agreed_auth == 2 && chap.FSM_TEST_EVENT(FSM_EV_DOWN)) {
        status_text = ShortString("CHAP down");
        if (chap.state != fsStarting) chap.DOWN();
        link_state = lsFailed;
    }
    if (ipcp.FSM_TEST_EVENT(FSM_EV_DOWN)) {
        status_text = ShortString("IPCP down");
        if (ipcp.state != fsStarting) ipcp.DOWN();
        link_state = lsFailed;
    }
    if (ipv6cp.FSM_TEST_EVENT(FSM_EV_DOWN)) {
        // IPv6 going away leaves IPv4 running.
        status_text = ShortString("IPV6CP down");
        if (ipv6cp.state != fsStarting) ipv6cp.DOWN();
        ipv6_up = 0;
    }
    // Checked last, so a lost call ends in lsIdle through STOP even if a layer set lsFailed above.
    if (serial_line->CALL_STATE() != csConnected) {
        if (failure_text.empty()) failure_text = ShortString("connection lost");
        STOP();
    }
}
