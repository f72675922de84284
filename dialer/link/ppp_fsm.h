// The option-negotiation automaton of a PPP control protocol (RFC 1661),
// one per protocol of a link, driven by the link's poll: no thread or timer
// of its own. The layer above learns of this-layer-up/down/started/finished
// through event bits it tests and clears.
#pragma once

#include <cstdint>
#include <span>

#include "driver/net/net_pkt.h"
#include "driver/services/shortstring.h"

// What an automaton needs of the link that owns it: the pool it takes its
// packets from, the frame writer, and the link fields the protocols keep
// their results in. The PPP link fills it; tests fake it.
class PppOwner {
public:
    ShortString user_name;  // PAP Peer-ID, CHAP Name
    ShortString password;   // PAP Password, CHAP secret
    std::uint8_t agreed_auth = 2;  // 0 none, 1 PAP, 2 CHAP-MD5
    std::uint8_t next_auth = 2;
    std::uint8_t refuse_pap = 0;   // setting: never send the password in the clear
    std::uint8_t vj_wanted = 1;
    ShortString failure_text;
    std::uint8_t ipv6_compression_wanted = 1;
    std::uint32_t peer_accm = 0xFFFFFFFFu;
    std::uint32_t own_accm = 0;
    std::uint8_t pfc = 0, acfc = 0;
    std::uint32_t lqr_period = 1000;
    std::uint8_t lqr_allowed = 1;
    // The MRU the peer announced: what this side may send it.
    std::uint16_t peer_mru = 1500;
    // Van Jacobson compression as agreed: the compressor runs only once this
    // side acknowledged the peer's option (with the peer's highest slot and
    // whether it may leave out the connection number), the decompressor once
    // the peer acknowledged ours.
    std::uint8_t vj_send = 0;
    std::uint8_t vj_send_max_slot = 15;
    std::uint8_t vj_send_slot_compress = 1;
    std::uint8_t vj_receive = 0;

    virtual ~PppOwner() = default;
    virtual Driver& IFACE() = 0;
    virtual bool WRITE_FRAME(const std::uint8_t* data, std::int32_t length, std::uint16_t protocol) = 0;
    virtual bool CHECK_PEER(const ShortString& peer_id, const ShortString& peer_password) = 0;
    // LCP received a Protocol-Reject naming this protocol.
    virtual void PROTOCOL_REJECTED(std::uint16_t protocol) = 0;
};

constexpr std::uint16_t FSM_EV_UP = 1;
constexpr std::uint16_t FSM_EV_DOWN = 2;
constexpr std::uint16_t FSM_EV_STARTED = 4;
constexpr std::uint16_t FSM_EV_FINISHED = 8;

enum FsmState : std::uint8_t {
    fsInitial = 0,
    fsStarting = 1,
    fsClosed = 2,
    fsStopped = 3,
    fsClosing = 4,
    fsStopping = 5,
    fsReqSent = 6,
    fsAckRcvd = 7,
    fsAckSent = 8,
    fsOpened = 9,
};

constexpr std::uint16_t PPP_LCP = 0xC021;
constexpr std::uint16_t PPP_PAP = 0xC023;
constexpr std::uint16_t PPP_CHAP = 0xC223;
constexpr std::uint16_t PPP_IPCP = 0x8021;
constexpr std::uint16_t PPP_IPV6CP = 0x8057;

// Verdicts of OPTIONS mode 1, also the codes of the answer.
constexpr int VERDICT_ACK = 2;
constexpr int VERDICT_NAK = 3;
constexpr int VERDICT_REJECT = 4;

const char* FSM_STATE_NAME(std::uint8_t state);

// The protocol's number as the receive loop stores it in a control packet.
inline std::uint16_t PACKET_PROTOCOL(const PACKET* p) { return p->ethertype(); }
inline void SET_PACKET_PROTOCOL(PACKET* p, std::uint16_t protocol) {
    p->frame[12] = static_cast<std::uint8_t>(protocol >> 8);
    p->frame[13] = static_cast<std::uint8_t>(protocol);
}

// The packet dump of a control packet (code, id, length, data), one line; a
// PAP Authenticate-Request's password shows as asterisks.
ShortString PPP_PACKET_DUMP(std::uint16_t protocol, const char* direction, std::span<const std::uint8_t> packet);

class TPppFsm {
public:
    std::uint8_t state = fsInitial;
    PppOwner* owner;
    std::uint16_t protocol;
    std::uint8_t passive;
    std::int32_t max_terminate;
    std::int32_t max_configure;
    std::int32_t max_failure;
    std::int32_t restart_counter = 0;
    std::uint32_t deadline = 0;
    std::int32_t restart_seconds;
    std::uint8_t request_id = 0;
    std::uint8_t last_request_id = 0;
    std::uint8_t received_id = 0;
    std::uint8_t last_terminate_id = 0;  // of the last Terminate-Request sent
    std::uint16_t event_bits = 0;
    std::uint32_t option_set = 0;
    // Option parser state.
    std::uint8_t* read_cursor = nullptr;
    std::uint8_t* end = nullptr;
    std::uint8_t* write_cursor = nullptr;
    std::uint8_t* option_start = nullptr;
    std::uint8_t error_flag = 0, reject_flag = 0, nak_flag = 0;
    std::int32_t option_length = 0;
    // Configure-Naks sent since the last Configure-Ack sent, and received
    // since the last Configure-Ack received: past max failure a Nak becomes a
    // Reject, so neither side can keep the other negotiating for ever.
    std::int32_t naks_sent = 0;
    std::int32_t naks_received = 0;
    // Set for OPTIONS mode 1: what it would nak it rejects.
    std::uint8_t nak_as_reject = 0;

    TPppFsm(PppOwner* owner_link, std::uint16_t protocol_number, bool passive_flag = false,
            std::int32_t restart_secs = 3, std::int32_t max_term = 2, std::int32_t max_conf = 10,
            std::int32_t max_fail = 10);
    virtual ~TPppFsm() = default;
    TPppFsm(const TPppFsm&) = delete;
    TPppFsm& operator=(const TPppFsm&) = delete;

    virtual void RECEIVE(PACKET*& packet);
    virtual void TLU();
    virtual void TLD();
    virtual void TLS();
    virtual void TLF();
    virtual void IRC(std::int32_t count);
    virtual void ZRC();
    virtual void SCR();
    virtual void SCA(const std::uint8_t* data, std::int32_t length);
    virtual void SCN(int code, const std::uint8_t* data, std::int32_t length);
    virtual void STR();
    virtual void STA();
    virtual void SCJ(const std::uint8_t* packet, std::int32_t length);
    virtual void SER(std::uint8_t* data, std::int32_t length);
    virtual void UP();
    virtual void DOWN();
    virtual void OPEN();
    virtual void CLOSE();
    virtual void TIMEOUT();
    virtual void RCR(int verdict, const std::uint8_t* data, std::int32_t length);
    virtual void RCA();
    virtual void RCN();
    virtual void RTR();
    virtual void RTA();
    virtual void RUC(const std::uint8_t* packet, std::int32_t length);
    virtual void RXJ(bool permitted);
    virtual void RXR(std::uint8_t* data, std::int32_t length);
    virtual int OPTIONS(std::uint8_t* data, std::int32_t& length, int mode);

    bool FSM_TEST_EVENT(std::uint16_t mask);
    void FSM_TIMER();
    void FSM_SET_STATE(std::uint8_t new_state);
    void FSM_ERROR(const char* text);
    void FSM_SEND(std::uint8_t code, std::uint8_t identifier, const std::uint8_t* data, std::int32_t length);

protected:
    // The checks every RECEIVE starts with: the protocol, the dump, the
    // length. On success the code, data and data length of the packet.
    bool CHECK_PACKET(PACKET* packet, std::uint8_t& code, std::uint8_t*& data, std::int32_t& length);
    // One checked packet by its code; RECEIVE releases it afterwards.
    virtual void RECEIVE_CODE(std::uint8_t code, std::uint8_t* data, std::int32_t length);
    // The codes this protocol knows (LCP 1..11, the others 1..7).
    virtual bool KNOWN_CODE(std::uint8_t code) const;

    void PARSE_START(std::uint8_t* data, std::int32_t length);
    // The next option: type and length read, option_start/option_length set;
    // false at the end or, with the error flag, when it is malformed.
    bool NEXT_OPTION(std::uint8_t& type);
    std::uint8_t GET_BYTE();
    std::uint16_t GET_WORD();
    std::uint32_t GET_LONG();
    void GET_BYTES(std::uint8_t* to, std::int32_t count);
    ShortString GET_PSTRING();
    ShortString GET_REST();
    void PUT_BYTE(std::uint8_t value);
    void PUT_WORD(std::uint16_t value);
    void PUT_LONG(std::uint32_t value);
    void PUT_BYTES(const std::uint8_t* from, std::int32_t count);
    void PUT_PSTRING(const ShortString& text);
    void PUT_CHARS(const ShortString& text);
    void COPY_OPTION();
    // The verdict and list of a parse that rejected something, or found the
    // list malformed before copying anything (then the list goes back whole).
    int REJECT_LIST(const std::uint8_t* data, std::int32_t& length);
    bool CONFIGURE_ANSWER_COMMON(const char* event);
    // Lists this side builds (a request, a Nak or Reject list, a response) go
    // into the scratch buffer, never over options still to be read.
    void BUILD_START();
    std::int32_t BUILT() const { return static_cast<std::int32_t>(write_cursor - scratch_); }
    std::uint8_t* scratch() { return scratch_; }

private:
    static constexpr std::int32_t SCRATCH = 1500;
    std::uint8_t scratch_[SCRATCH] = {};
};
