// Packet buffers, queues and pools, and the interface object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/services/shortstring.h"

struct PACKET_POOL;

// One frame buffer: header fields, then the length word and an Ethernet II
// frame, which copies move as one block.
struct PACKET {
    PACKET* next;
    PACKET* prev;
    std::uint32_t deadline;
    PACKET_POOL* owner;
    std::uint32_t next_hop;  // IPv4, network byte order
    // Set by whoever puts a datagram on the local input queue: 1 when this host
    // sent it (loopback), 0 when it came from a wire (an unwrapped tunnel datagram).
    std::uint8_t loopback;
    std::uint16_t length;    // frame bytes in use
    std::uint8_t frame[1];   // buffer size - offsetof(PACKET, frame) bytes in all

    std::uint8_t* ip() { return frame + 14; }
    std::uint16_t ethertype() const { return static_cast<std::uint16_t>(frame[12] << 8 | frame[13]); }
    // Room for the frame in this packet's block.
    std::size_t capacity() const;
};

constexpr std::uint16_t ETH_IP = 0x0800;
constexpr std::uint16_t ETH_IPV6 = 0x86DD;
constexpr std::uint16_t ETH_ARP = 0x0806;
constexpr int ETH_HEADER = 14;

struct PACKET_QUEUE {
    std::int32_t count = 0;
    PACKET* head = nullptr;
    PACKET* tail = nullptr;

    void RESET();
    void PUT(PACKET* packet);
    PACKET* GET();
    void FREE_ALL();
};

struct PACKET_POOL {
    PACKET_QUEUE queue;  // inbound: injected frames, or IP_Q's local input
    std::int32_t nfree = 0;
    PACKET* free = nullptr;
    std::uint16_t buffer_size = 0;  // extra size + 14 + 1500
    std::uint16_t extra_size = 0;
    std::int32_t allocated = 0;     // blocks made by INIT, freed by DONE

    void RESET();
    void INIT(std::int32_t count, std::uint16_t extra);
    void DONE();
    PACKET* GET_FREE(std::int32_t reserve);
    void FREE(PACKET*& packet);
    PACKET* RECV(PACKET_POOL& target);
    void TRACE();
};

void RELEASE(PACKET*& packet);
void COPY_PACKET(PACKET* destination, const PACKET* source);
std::uint8_t* SMALL_PACKET(PACKET* packet);  // the length word, where copies begin

namespace NET_PKT {
void LOCK();
void UNLOCK();
// The packet lock and the ARP cache, in both builds (the driver's start adds IP_LOCK).
bool INIT_PACKETS();
void DONE_PACKETS();
}  // namespace NET_PKT

// ---- IPv6 prefixes

struct V6_PREFIX {
    std::uint8_t prefix[16];
    std::uint8_t mask[16];
    std::int32_t prefix_length;

    // A prefix length above 128 is taken as 128.
    void INIT(const std::uint8_t address[16], std::int32_t length);
    bool MATCH(const std::uint8_t address[16]) const;
};

struct ROUTE_V6 : V6_PREFIX {
    std::uint8_t gateway[16];

    void INIT(const std::uint8_t prefix_address[16], const std::uint8_t gateway_address[16],
              std::int32_t length);
};

struct ADDRESS_ENTRY {
    std::uint32_t address;
    std::uint32_t network;
    std::uint32_t mask;
    std::uint32_t gateway;
    std::uint32_t broadcast;
};

struct ADDRESS_ENTRY_V6 {
    std::uint8_t address[16];
    ROUTE_V6 on_link;
};

enum InterfaceState : std::uint16_t {
    ifsFree = 0,
    ifsOnline = 1,
    ifsDown = 2,
    ifsDialling = 3,
    ifsUnload = 4,
    ifsOffline = 5,
    ifsOnDemand = 6,
};

constexpr std::int32_t MAX_ADDRESSES = 32;
constexpr std::int32_t MAX_ADDRESSES_V6 = 8;
constexpr std::int32_t DRIVER_FLAG_TUNNEL = 2;

// Setting: ms an IPv4 frame waits for address resolution.
extern std::uint16_t ARP_TIMEOUT;
// IPv4 frames dropped instead of waiting for resolution: a next hop of
// 0.0.0.0, or a wait queue already holding half the interface's packets.
// SEND takes them all the same, as it takes a frame that later expires.
extern std::uint32_t ARP_WAIT_DROPPED;

// The interface object. The virtual operations keep this order.
class Driver {
public:
    std::uint32_t counters[6] = {};
    std::int32_t n_addresses = 0;
    ADDRESS_ENTRY addresses[MAX_ADDRESSES + 1] = {};  // 1..32; entries start as 0.0.0.0
    std::uint8_t autoconfig = 0;
    std::uint8_t awaiting_ra = 0;
    std::int32_t n_addresses_v6 = 0;
    ADDRESS_ENTRY_V6 addresses_v6[MAX_ADDRESSES_V6 + 1] = {};  // 1..8
    std::uint8_t interface_id[8] = {};
    std::uint8_t mac[6] = {};
    std::uint16_t largest_mtu = 0;
    std::atomic<std::uint16_t> mtu{0};
    ShortString name;
    std::int32_t kind = 0;
    std::int32_t flags = 0;
    PACKET_POOL pool;
    PACKET_QUEUE output;
    PACKET_QUEUE arp_wait;
    std::atomic<std::uint16_t> state{ifsFree};
    std::uint8_t no_arp = 1;
    std::atomic<std::uint8_t> forward{0};
    std::atomic<std::uint32_t> notify_handle{0};
    std::atomic<std::uint32_t> notify_value{0};

    Driver(std::int32_t kind, const ShortString& name, std::int32_t buffer_count, std::uint16_t mtu);

    virtual void DONE();
    virtual bool ATTACH();
    virtual void DETACH();
    virtual bool SEND(PACKET* packet, std::uint32_t next_hop);
    virtual bool SENDV6(PACKET* packet);
    virtual PACKET* RECV(PACKET_POOL& target);
    virtual bool SEND_RAW(PACKET*& packet);
    virtual bool RECV_RAW(PACKET*& packet, PACKET_POOL& target);
    virtual void BEGINPOLL();
    virtual void ENDPOLL();
    virtual void WAITEVENT(std::uint32_t value);
    virtual void ADD_MULTICAST(const std::uint8_t mac_address[6]);
    virtual void DEL_MULTICAST(const std::uint8_t mac_address[6]);
    virtual ~Driver();

    // Objects live in the module heap (counted pool memory); new gives
    // nullptr when it is short, without running the constructor.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* block, std::size_t size);

    std::int32_t ADD_ADDRESS(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway);
    std::int32_t DEL_ADDRESS(std::int32_t index);
    void SET_DRIVER(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway, std::uint32_t mtu_value);
    void GET_DRIVER(std::uint32_t& address, std::uint32_t& mask, std::uint32_t& gateway,
                    std::uint32_t& mtu_value) const;
    std::uint32_t FIND_SOURCE_ADDRESS(std::uint32_t destination) const;
    bool ISADDRESS(std::uint32_t address) const;
    bool ISBROADCAST(std::uint32_t address) const;
    bool ISADDRESSV6(const std::uint8_t address[16]) const;
    void BUILD_ADDRESS_EUI64(const std::uint8_t prefix[16]);
    void SET_MACADDRESS(const std::uint8_t mac_address[6]);
    void GET_MACADDRESS(std::uint8_t mac_address[6]) const;
    std::uint16_t PUT_PACKET(const std::uint8_t* buffer, std::uint32_t length);

protected:
    PACKET* COPY_FOR_SEND(const PACKET* packet);

public:
    std::uint16_t GET_PACKET(std::uint8_t* buffer, std::uint32_t max);
};
