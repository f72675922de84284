// The dialer's SLIP interface: an interface object whose IPv4 datagrams
// travel over the modem line in SLIP framing, optionally with Van Jacobson
// header compression in the compressed-SLIP form. There is no negotiation:
// the address comes from the login, and the link is usable at once.
#pragma once

#include <cstdint>

#include "dialer/link/cslip32.h"
#include "dialer/link/link_buffers.h"
#include "dialer/link/serial_line.h"
#include "driver/net/net_pkt.h"

constexpr std::uint8_t SLIP_END = 0xC0;
constexpr std::uint8_t SLIP_ESC = 0xDB;
constexpr std::uint8_t SLIP_ESC_END = 0xDC;
constexpr std::uint8_t SLIP_ESC_ESC = 0xDD;

constexpr std::int32_t SLIP_DATA_MAX = 1500;
constexpr std::int32_t SLIP_TRANSMIT_MAX = 4096;
// The smallest datagram delivered: a whole IPv4 header.
constexpr std::int32_t SLIP_RUNT = 20;

class TSlipLink : public Driver {
public:
    explicit TSlipLink(SerialLine* line);

    void DONE() override;
    bool ATTACH() override;
    void DETACH() override;
    bool SEND_RAW(PACKET*& packet) override;
    bool RECV_RAW(PACKET*& packet, PACKET_POOL& target) override;
    void BEGINPOLL() override;

    // Frames one datagram into the transmit buffer and hands it to the line
    // when there is room. Only an IPv4 datagram (ethertype 0x0800) is
    // header-compressed; any other goes out as it is.
    void ENCODE_FRAME(const std::uint8_t* data, std::int32_t length, std::uint16_t ethertype);
    // Reads until one datagram is delivered or the line has no more bytes.
    void RECEIVE_FRAME();
    void FLUSH_OUTPUT();

    std::uint8_t compressed_slip = 1;
    SerialLine* serial_line;
    cslip32::VJ_STATE vj;
    std::int32_t receive_length = 0;
    std::int32_t transmit_pending = 0;
    std::uint8_t escape = 0;

private:
    void DELIVER(const std::uint8_t* data, std::int32_t length);

    // Header room, then the receive buffer: VJ decompression rebuilds a
    // header in front of the received bytes.
    static constexpr std::int32_t HEADER_ROOM = 128;
    std::uint8_t receive_area_[HEADER_ROOM + SLIP_DATA_MAX] = {};
    std::uint8_t* const receive_buffer_ = receive_area_ + HEADER_ROOM;
    std::uint8_t transmit_buffer_[SLIP_TRANSMIT_MAX] = {};
};
