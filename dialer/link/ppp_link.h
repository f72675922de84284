// The dialer's PPP interface: an interface object whose frames travel over
// the modem line in HDLC-like framing. It owns the five control protocols
// and both header compression states, and turns PPP frames into the
// Ethernet II frames the stack uses on every interface and back.
#pragma once

#include <cstdint>

#include "dialer/link/cslip32.h"
#include "dialer/link/ipv6hc.h"
#include "dialer/link/link_buffers.h"
#include "dialer/link/ppp_auth.h"
#include "dialer/link/ppp_fsm.h"
#include "dialer/link/ppp_ipcp.h"
#include "dialer/link/ppp_ipv6cp.h"
#include "dialer/link/ppp_lcp.h"
#include "dialer/link/serial_line.h"
#include "driver/net/net_pkt.h"

enum LinkState : std::uint8_t {
    lsIdle = 0,
    lsNegotiating = 1,
    lsUp = 2,
    lsFailed = 3,
};

// Layers that came up since the dial engine last asked (TAKE_CAME_UP).
constexpr std::uint16_t CAME_UP_LCP = 1, CAME_UP_PAP = 2, CAME_UP_CHAP = 4, CAME_UP_IPCP = 8,
                        CAME_UP_IPV6CP = 16;

constexpr std::int32_t PPP_RECEIVE_MAX = 1514;
constexpr std::int32_t PPP_TRANSMIT_MAX = 4096;
constexpr std::int32_t PPP_DATA_MAX = 1500;

class TPppLink : public Driver, public PppOwner {
public:
    explicit TPppLink(SerialLine* line);

    void DONE() override;
    bool ATTACH() override;
    void DETACH() override;
    bool SEND_RAW(PACKET*& packet) override;
    bool RECV_RAW(PACKET*& packet, PACKET_POOL& target) override;
    void BEGINPOLL() override;
    bool CHECK_PEER(const ShortString& peer_id, const ShortString& peer_password) override;

    Driver& IFACE() override { return *this; }
    bool WRITE_FRAME(const std::uint8_t* data, std::int32_t length, std::uint16_t protocol) override;
    void PROTOCOL_REJECTED(std::uint16_t protocol) override;

    void START();
    void STOP();
    void FLUSH_OUTPUT();
    void RECEIVE_FRAME();
    // The MTU for the stack when going online: no more than the peer takes.
    std::uint16_t ONLINE_MTU() const;
    // The layers that came up since the last call; the call clears them.
    std::uint16_t TAKE_CAME_UP();

    std::uint8_t link_state = lsIdle;
    ShortString status_text;
    TLcpFsm lcp;
    TIpcpFsm ipcp;
    TIpv6cpFsm ipv6cp;
    std::uint8_t ipv6_up = 0;
    TPapFsm pap;
    TChapFsm chap;
    SerialLine* serial_line;
    cslip32::VJ_STATE vj;
    ipv6hc::IPHC_STATE iphc;
    std::uint16_t came_up = 0;
    std::int32_t receive_length = 0;
    std::int32_t transmit_pending = 0;
    std::uint8_t escape = 0;

private:
    // The byte-level trace: 16 bytes a line, "**" for a byte that must not show.
    struct DetailLine {
        const char* title;
        ShortString line;
        std::int32_t count = 0;
        void ADD(std::uint8_t byte, bool masked);
        void FLUSH();
    };
    void RECEIVE_DETAIL_FLUSH();

    void DELIVER(std::uint16_t protocol, std::uint8_t* data, std::int32_t length);
    void UP_NETWORK();
    void FRAME_DUMP(const char* title, std::uint16_t protocol, const std::uint8_t* prefix, std::int32_t prefix_length,
                    const std::uint8_t* data, std::int32_t length);

    // Header room, then the receive buffer: VJ decompression rebuilds a
    // header in front of the received bytes.
    static constexpr std::int32_t HEADER_ROOM = 128;
    std::uint8_t receive_area_[HEADER_ROOM + PPP_RECEIVE_MAX] = {};
    std::uint8_t* const receive_buffer_ = receive_area_ + HEADER_ROOM;
    DetailLine send_detail_{"SND:", {}, 0};
    DetailLine receive_detail_{"RCV:", {}, 0};
    // Received bytes wait for their frame's end before they are traced, so
    // that a PAP password can be masked: each with the receive position it
    // fills (-1 for a flag).
    std::uint8_t receive_raw_[PPP_TRANSMIT_MAX] = {};
    std::int16_t receive_raw_at_[PPP_TRANSMIT_MAX] = {};
    std::int32_t receive_raw_length_ = 0;
    std::uint8_t transmit_buffer_[PPP_TRANSMIT_MAX] = {};
};
