// UDP over IPv4 and IPv6: the two socket types, delivery of received
// datagrams to the first matching socket, the UDP checksum and its trace.
#pragma once

#include <cstdint>

#include "driver/transport/sock_ip.h"

struct PACKET;

class TUdpSocket : public TSocket {
public:
    std::int32_t RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags, std::uint8_t* from,
                          std::int32_t* fromlen) override;
    std::int32_t SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                        const std::uint8_t* to, std::int32_t tolen) override;
    std::int32_t NREAD() override;
};

class TUdp6Socket : public TUdpSocket {
public:
    void INIT(std::uint16_t family_, std::uint16_t protocol_);

    std::int32_t RECVFROM(std::uint8_t* buffer, std::int32_t length, std::int32_t flags, std::uint8_t* from,
                          std::int32_t* fromlen) override;
    std::int32_t SENDTO(const std::uint8_t* buffer, std::int32_t length, std::int32_t flags,
                        const std::uint8_t* to, std::int32_t tolen) override;
    std::uint8_t* IP_PAYLOAD(std::uint8_t* frame) override;
    std::int32_t LEN_PAYLOAD(const std::uint8_t* frame) override;
    std::int32_t SOCKADDR_SIZE() override;
    std::int32_t ADDR_SIZE() override;
};

namespace SOCK_UDP {

constexpr std::int32_t HEADER = 8;
// The largest datagram's data: the IP layer's 8192 bytes less the UDP header.
constexpr std::int32_t MAX_DATA = 8184;

// Datagrams dropped on receive: bad length field, bad or (IPv6) missing
// checksum, or a datagram pool nearly exhausted.
extern std::uint32_t UDP_DROPPED;

// Deliver the datagram whose UDP header `header` lies in `packet` (its IP
// header checked and its frame length trimmed to the datagram). False asks
// the caller for a port unreachable; the packet is never kept.
bool UDP_DELIVER(std::uint8_t* header, PACKET*& packet);
bool UDP_DELIVER_V6(std::uint8_t* header, PACKET*& packet);

// The checksum over the `address_bytes` bytes just before the UDP header
// (the IP source and destination), the pseudo word {0, 17, length} and
// `length` bytes from the header on. 0 for a valid datagram on receive; the
// value to store on send when the field was 0.
std::uint16_t UDP_CHECKSUM2(const std::uint8_t* header, std::uint16_t length, std::int32_t address_bytes);

// One trace line for the header; with TRACE_UDP_DUMP also the data, of which
// `available` bytes from the header on may be read.
void DUMP_UDP(const std::uint8_t* header, std::int32_t available);

// Registers the datagram socket types.
bool START();
void STOP();

}  // namespace SOCK_UDP
