#include "dialer/link/slip_link.h"

#include <cstring>

#include "dialer/link/link_trace.h"

namespace {

bool FrameDumps() {
    return LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS) && !LINK_TRACE::TRACING(LINK_TRACE::TRACE_COMMS_DETAIL);
}

std::uint16_t TotalLength(const std::uint8_t* ip) { return static_cast<std::uint16_t>(ip[2] << 8 | ip[3]); }

}  // namespace

TSlipLink::TSlipLink(SerialLine* line) : Driver(2, ShortString("SLIP"), PKT_BUFFERS, 1500), serial_line(line) {}

void TSlipLink::DONE() { Driver::DONE(); }

bool TSlipLink::ATTACH() {
    Driver::ATTACH();
    return true;
}

void TSlipLink::DETACH() { Driver::DETACH(); }

bool TSlipLink::SEND_RAW(PACKET*& packet) {
    if (!packet) return false;
    if (packet->length >= ETH_HEADER) ENCODE_FRAME(packet->ip(), packet->length - ETH_HEADER, packet->ethertype());
    return true;
}

bool TSlipLink::RECV_RAW(PACKET*&, PACKET_POOL&) {
    RECEIVE_FRAME();
    return true;
}

void TSlipLink::FLUSH_OUTPUT() { FLUSH_FRAME(*serial_line, transmit_buffer_, transmit_pending, counters[5]); }

void TSlipLink::BEGINPOLL() {
    RECEIVE_FRAME();
    FLUSH_OUTPUT();
    if (transmit_pending != 0) return;  // the line is full: nothing new from the stack
    if (PACKET* p = pool.queue.GET()) {
        if (p->length >= ETH_HEADER) ENCODE_FRAME(p->ip(), p->length - ETH_HEADER, p->ethertype());
        RELEASE(p);
    }
}

// ---- Sending

void TSlipLink::ENCODE_FRAME(const std::uint8_t* data, std::int32_t length, std::uint16_t ethertype) {
    transmit_pending = 0;
    if (length > SLIP_DATA_MAX) length = SLIP_DATA_MAX;
    if (length < 0 || !data) length = 0;
    transmit_buffer_[transmit_pending++] = SLIP_END;
    const std::uint8_t* prefix = nullptr;
    std::int32_t prefix_length = 0;
    // The compressor reads an IPv4 header wherever it is given one: an IPv6
    // datagram must not reach it, or its address bytes could pass for a TCP
    // header and be replaced on the wire.
    if (compressed_slip && ethertype == ETH_IP && length > 0 && (data[0] >> 4) == 4) {
        const std::uint8_t type = vj.VJ_COMPRESS(data, length, prefix_length, prefix);
        // The packet type travels in the first byte: 0x7_ for an uncompressed
        // TCP header with its slot, 0x8_ and up for a compressed one.
        if ((type == cslip32::TYPE_UNCOMPRESSED_TCP || type == cslip32::TYPE_COMPRESSED_TCP) && prefix_length > 0)
            vj.output[0] |= type;
    }
    if (FrameDumps()) {
        LINK_TRACE::DUMP("SND:", prefix, prefix_length, prefix_length);
        LINK_TRACE::DUMP("SND:", data, length, length);
    }
    auto put = [&](std::uint8_t b) {
        if (b == SLIP_END) {
            transmit_buffer_[transmit_pending++] = SLIP_ESC;
            transmit_buffer_[transmit_pending++] = SLIP_ESC_END;
        } else if (b == SLIP_ESC) {
            transmit_buffer_[transmit_pending++] = SLIP_ESC;
            transmit_buffer_[transmit_pending++] = SLIP_ESC_ESC;
        } else {
            transmit_buffer_[transmit_pending++] = b;
        }
    };
    for (std::int32_t i = 0; i < prefix_length; ++i) put(prefix[i]);
    for (std::int32_t i = 0; i < length; ++i) put(data[i]);
    transmit_buffer_[transmit_pending++] = SLIP_END;
    ++counters[2];
    FLUSH_OUTPUT();
}

// ---- Receiving

void TSlipLink::RECEIVE_FRAME() {
    std::uint8_t b = 0;
    while (serial_line->COMM_GET_CHAR(b)) {
        ++counters[4];
        if (b == SLIP_END) {
            // An escape left open by the last frame must not change the first
            // byte of the next.
            escape = 0;
            if (receive_length == 0) continue;
            std::uint8_t* data = receive_buffer_;
            std::int32_t length = receive_length;
            receive_length = 0;
            if (FrameDumps()) LINK_TRACE::DUMP("RCV:", data, length, length);
            bool dropped = false;
            if (compressed_slip) {
                // The first byte decides: IPv4 passes, 0x7_ and 0x8_ are
                // rebuilt, anything else is dropped.
                vj.VJ_UNCOMPRESS(data, length, cslip32::TYPE_IP, HEADER_ROOM);
                dropped = length == 0;
            } else {
                dropped = (data[0] >> 4) != 4;
            }
            // Shorter than an IPv4 header, a frame carries no datagram, and
            // its length field would be read from the last frame's bytes.
            if (!dropped) dropped = length < SLIP_RUNT || (!compressed_slip && length < TotalLength(data));
            if (dropped) {
                ++counters[1];
                continue;
            }
            DELIVER(data, length);
            return;
        }
        if (b == SLIP_ESC) {
            escape = 1;
            continue;
        }
        if (escape) {
            if (b == SLIP_ESC_END)
                b = SLIP_END;
            else if (b == SLIP_ESC_ESC)
                b = SLIP_ESC;
            escape = 0;
        }
        if (receive_length < SLIP_DATA_MAX) receive_buffer_[receive_length++] = b;
    }
}

void TSlipLink::DELIVER(const std::uint8_t* data, std::int32_t length) {
    PACKET* p = pool.GET_FREE(0);
    if (!p) {
        ++counters[1];
        return;
    }
    if (length > SLIP_DATA_MAX) length = SLIP_DATA_MAX;
    const std::int32_t room = static_cast<std::int32_t>(p->capacity()) - ETH_HEADER;
    if (length > room) length = room;
    std::memmove(p->frame + ETH_HEADER, data, static_cast<std::size_t>(length));
    p->length = static_cast<std::uint16_t>(length + ETH_HEADER);
    std::memset(p->frame, 0, 12);
    p->frame[12] = static_cast<std::uint8_t>(ETH_IP >> 8);
    p->frame[13] = static_cast<std::uint8_t>(ETH_IP & 0xFF);
    output.PUT(p);
    ++counters[0];
}
