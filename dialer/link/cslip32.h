// Van Jacobson TCP/IPv4 header compression (RFC 1144), 16 connection slots
// each way. PPP carries its packet types as protocol numbers, compressed
// SLIP in the first byte. One state per link, used by one thread at a time.
#pragma once

#include <cstdint>

namespace cslip32 {

constexpr std::uint8_t TYPE_IP = 0x40;
constexpr std::uint8_t TYPE_UNCOMPRESSED_TCP = 0x70;
constexpr std::uint8_t TYPE_COMPRESSED_TCP = 0x80;

// Change bits of a compressed header.
constexpr std::uint8_t NEW_U = 0x01, NEW_W = 0x02, NEW_A = 0x04, NEW_S = 0x08, NEW_P = 0x10, NEW_I = 0x20,
                       NEW_C = 0x40;
constexpr std::uint8_t SPECIAL_I = 0x0B;  // echoed interactive data
constexpr std::uint8_t SPECIAL_D = 0x0F;  // unidirectional data

constexpr int SLOTS = 16;
constexpr int MAX_HEADER = 120;  // IPv4 and TCP headers with options

struct VJ_SLOT {
    VJ_SLOT* next = nullptr;
    std::uint8_t saved[128] = {};  // IPv4 header, then TCP header
    std::uint8_t tcp = 0;          // where the TCP header begins in saved
    std::uint8_t connection = 0;
    std::uint8_t header_length = 0;
    std::uint8_t filled = 0;  // a header was saved since the last reset
};

class VJ_STATE {
public:
    VJ_STATE();
    // Every slot empty, the use list in order, toss set; the compressor may
    // use slots 0..max_slot and leave out a repeated connection number only
    // when slot_compress is set (what the peer agreed to).
    void RESET(std::uint8_t max_slot = SLOTS - 1, bool slot_compress = true);
    // The sending side only, as the peer agreed it; what was received stays.
    void RESET_SEND(std::uint8_t max_slot, bool slot_compress);

    // data/length: a whole IPv4 datagram. For the two TCP types, data and
    // length move past its headers and prefix/prefix_length is what to send
    // in front of the rest.
    std::uint8_t VJ_COMPRESS(const std::uint8_t*& data, std::int32_t& length, std::int32_t& prefix_length,
                             const std::uint8_t*& prefix);
    // Rebuilds the datagram in place. `room` bytes before data may be
    // written (the header may move back by up to MAX_HEADER bytes). Type
    // TYPE_IP lets the first byte decide, as on compressed SLIP. length 0 on
    // return: dropped.
    void VJ_UNCOMPRESS(std::uint8_t*& data, std::int32_t& length, std::uint8_t type, std::int32_t room);

    VJ_SLOT* head = nullptr;
    VJ_SLOT transmit[SLOTS];
    VJ_SLOT receive[SLOTS];
    std::uint8_t last_sent = 255;
    std::uint8_t last_received = 255;
    std::uint8_t output[MAX_HEADER + 8] = {};
    std::uint8_t toss = 1;
    std::uint8_t max_slot = SLOTS - 1;
    std::uint8_t slot_compress = 1;
};

}  // namespace cslip32
