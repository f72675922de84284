// The interface object: addresses, MAC and MTU, the user-mode frame exchange,
// output with address resolution, input, and the IPv6 prefix objects.
#include <cstring>
#include <span>

#include "driver/net/net_arp.h"
#include "driver/net/net_env.h"
#include "driver/net/net_pkt.h"
#include "driver/services/ipdef.h"
#include "driver/services/strings.h"

std::uint16_t ARP_TIMEOUT = 1000;
std::uint32_t ARP_WAIT_DROPPED = 0;

namespace {

constexpr std::uint32_t ALL_ONES = 0xFFFFFFFFu;
// Below this an IPv4 interface cannot carry a full header with options and a
// minimal fragment; the manager sends 0 for an MTU it leaves empty.
constexpr std::uint32_t MIN_MTU = 68;

// Frames waiting for resolution hold at most half the interface's packets:
// the rest stay for the requests and replies themselves and for other hosts.
std::int32_t ArpWaitCap(const PACKET_POOL& pool) { return pool.allocated / 2; }

std::span<std::uint8_t> Room(PACKET* p) {
    return {reinterpret_cast<std::uint8_t*>(p) + offsetof(PACKET, frame), p->capacity()};
}

// Entries in use, whatever a request left in the count.
std::int32_t Used(std::int32_t count, std::int32_t max) {
    if (count < 0) return 0;
    return count > max ? max : count;
}

void FillEntry(ADDRESS_ENTRY& e, std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
    e.address = address;
    e.network = address & mask;
    e.mask = mask;
    e.gateway = gateway;
    e.broadcast = address | ~mask;
}

}  // namespace

// ---- IPv6 prefixes

void V6_PREFIX::INIT(const std::uint8_t address[16], std::int32_t length) {
    // A length from the wire may say anything; the mask has 128 bits.
    if (length < 0) length = 0;
    if (length > 128) length = 128;
    prefix_length = length;
    for (int i = 0; i < 16; ++i) {
        std::int32_t bits = length - 8 * i;
        std::uint8_t m = 0;
        if (bits >= 8)
            m = 0xFF;
        else if (bits > 0)
            m = static_cast<std::uint8_t>(0xFF00u >> bits);
        mask[i] = m;
        prefix[i] = static_cast<std::uint8_t>(address[i] & m);
    }
    ShortString line("route.init ");
    line.append(IPDEF::IP_STR_V6(IPDEF::V6In(prefix, 16)).view());
    line.append('/');
    line.append(STRINGS::ISTR(length).view());
    line.append(" mask=");
    line.append(IPDEF::IP_STR_V6(IPDEF::V6In(mask, 16)).view());
    NET_ENV::TRACE_LINE(line.view());
}

bool V6_PREFIX::MATCH(const std::uint8_t address[16]) const {
    for (int i = 0; i < 16; ++i)
        if ((address[i] & mask[i]) != prefix[i]) return false;
    return true;
}

void ROUTE_V6::INIT(const std::uint8_t prefix_address[16], const std::uint8_t gateway_address[16],
                    std::int32_t length) {
    V6_PREFIX::INIT(prefix_address, length);
    std::memmove(gateway, gateway_address, 16);  // may be this route's own gateway
}

// ---- Construction

Driver::Driver(std::int32_t kind_value, const ShortString& name_value, std::int32_t buffer_count,
               std::uint16_t mtu_value)
    : largest_mtu(mtu_value), mtu(mtu_value), name(name_value), kind(kind_value) {
    pool.INIT(buffer_count, mtu_value);
    output.RESET();
    arp_wait.RESET();
}

Driver::~Driver() {
    // DONE is the clean-up; this only catches an object deleted without it.
    if (pool.nfree > 0 || pool.queue.count > 0 || output.count > 0 || arp_wait.count > 0) Driver::DONE();
}

void* Driver::operator new(std::size_t size) noexcept { return NET_ENV::ALLOC(size); }

void Driver::operator delete(void* block, std::size_t size) {
    if (block) NET_ENV::FREE(block, size);
}

void Driver::DONE() {
    output.FREE_ALL();
    arp_wait.FREE_ALL();
    pool.DONE();
}

bool Driver::ATTACH() { return true; }
void Driver::DETACH() {}
void Driver::ENDPOLL() {}
void Driver::WAITEVENT(std::uint32_t) {}
void Driver::ADD_MULTICAST(const std::uint8_t[6]) {}
void Driver::DEL_MULTICAST(const std::uint8_t[6]) {}

// ---- IPv4 addresses

std::int32_t Driver::ADD_ADDRESS(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
    std::int32_t n = Used(n_addresses, MAX_ADDRESSES);
    std::int32_t index = 0;
    for (std::int32_t i = n; i >= 1 && index == 0; --i)
        if (addresses[i].address == address) index = i;
    if (index > 0) {
        FillEntry(addresses[index], address, mask, gateway);
        return index;
    }
    if (n >= MAX_ADDRESSES) return 0;
    // Filled before the count covers it: the pass reads the table without a lock.
    FillEntry(addresses[n + 1], address, mask, gateway);
    n_addresses = n + 1;
    return n + 1;
}

std::int32_t Driver::DEL_ADDRESS(std::int32_t index) {
    std::int32_t n = Used(n_addresses, MAX_ADDRESSES);
    if (index < 1 || index > n) return 0;
    for (std::int32_t i = index; i < n; ++i) addresses[i] = addresses[i + 1];
    n_addresses = n - 1;
    return 1;
}

void Driver::SET_DRIVER(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway,
                        std::uint32_t mtu_value) {
    ShortString line("set address ");
    line.append(IPDEF::IP_STR(address).view());
    line.append(' ');
    line.append(IPDEF::IP_STR(mask).view());
    line.append(' ');
    line.append(IPDEF::IP_STR(gateway).view());
    NET_ENV::TRACE_LINE(line.view());
    if (Used(n_addresses, MAX_ADDRESSES) > 0)
        FillEntry(addresses[1], address, mask, gateway);
    else
        ADD_ADDRESS(address, mask, gateway);
    // Taken whole (never cut to 16 bits first) and kept within what the pool
    // can carry; a value too small for IPv4 leaves the current MTU.
    if (mtu_value >= MIN_MTU) {
        if (mtu_value > largest_mtu) mtu_value = largest_mtu;
        mtu.store(static_cast<std::uint16_t>(mtu_value));
    }
}

void Driver::GET_DRIVER(std::uint32_t& address, std::uint32_t& mask, std::uint32_t& gateway,
                        std::uint32_t& mtu_value) const {
    if (Used(n_addresses, MAX_ADDRESSES) > 0) {
        address = addresses[1].address;
        mask = addresses[1].mask;
        gateway = addresses[1].gateway;
    } else {
        address = mask = gateway = 0;
    }
    mtu_value = mtu.load();
}

std::uint32_t Driver::FIND_SOURCE_ADDRESS(std::uint32_t destination) const {
    std::int32_t n = Used(n_addresses, MAX_ADDRESSES);
    if (n == 0) return 0;
    for (std::int32_t i = 1; i <= n; ++i)
        if (addresses[i].network == (destination & addresses[i].mask)) return addresses[i].address;
    return addresses[1].address;
}

bool Driver::ISADDRESS(std::uint32_t address) const {
    std::int32_t n = Used(n_addresses, MAX_ADDRESSES);
    for (std::int32_t i = 1; i <= n; ++i)
        if (addresses[i].address == address) return true;
    return false;
}

bool Driver::ISBROADCAST(std::uint32_t address) const {
    std::int32_t n = Used(n_addresses, MAX_ADDRESSES);
    for (std::int32_t i = 1; i <= n; ++i)
        if (addresses[i].broadcast == address && addresses[i].mask != ALL_ONES) return true;
    return false;
}

// ---- IPv6 addresses

bool Driver::ISADDRESSV6(const std::uint8_t address[16]) const {
    std::int32_t n = Used(n_addresses_v6, MAX_ADDRESSES_V6);
    for (std::int32_t i = 1; i <= n; ++i)
        if (IPDEF::EQUAL_V6(IPDEF::V6In(addresses_v6[i].address, 16), IPDEF::V6In(address, 16))) return true;
    return false;
}

void Driver::BUILD_ADDRESS_EUI64(const std::uint8_t prefix[16]) {
    std::int32_t n = Used(n_addresses_v6, MAX_ADDRESSES_V6);
    if (n >= MAX_ADDRESSES_V6) return;
    ADDRESS_ENTRY_V6& e = addresses_v6[n + 1];
    std::memcpy(e.address, prefix, 8);
    std::memcpy(e.address + 8, interface_id, 8);
    ShortString line("building address ");
    line.append(IPDEF::IP_STR_V6(IPDEF::V6In(prefix, 16)).view());
    line.append("/64 =   ");
    line.append(IPDEF::IP_STR_V6(IPDEF::V6In(e.address, 16)).view());
    line.append("/64");
    NET_ENV::TRACE_LINE(line.view());
    const std::uint8_t none[16] = {};
    e.on_link.INIT(prefix, none, 64);
    n_addresses_v6 = n + 1;
}

// ---- MAC address

void Driver::SET_MACADDRESS(const std::uint8_t mac_address[6]) {
    ShortString line("set mac address ");
    line.append(IPDEF::ETHER_STR(IPDEF::MacIn(mac_address, 6)).view());
    NET_ENV::TRACE_LINE(line.view());
    std::memcpy(mac, mac_address, 6);
}

void Driver::GET_MACADDRESS(std::uint8_t mac_address[6]) const { std::memcpy(mac_address, mac, 6); }

// ---- The user-mode frame exchange

std::uint16_t Driver::PUT_PACKET(const std::uint8_t* buffer, std::uint32_t length) {
    // Nothing shorter than an Ethernet header is a frame: its ethertype would be stale bytes.
    if (!buffer || length < ETH_HEADER) return 0;
    PACKET* packet = pool.GET_FREE(0);
    if (!packet) return 0;
    std::span<std::uint8_t> room = Room(packet);
    std::uint32_t n = length;
    const std::uint32_t largest = static_cast<std::uint32_t>(largest_mtu) + ETH_HEADER;
    if (n > largest) n = largest;
    if (n > room.size()) n = static_cast<std::uint32_t>(room.size());
    std::memcpy(room.data(), buffer, n);
    packet->length = static_cast<std::uint16_t>(n);
    pool.queue.PUT(packet);
    return static_cast<std::uint16_t>(n);
}

std::uint16_t Driver::GET_PACKET(std::uint8_t* buffer, std::uint32_t max) {
    PACKET* packet = output.GET();
    if (!packet) return 0;
    std::span<std::uint8_t> room = Room(packet);
    std::uint32_t n = packet->length;
    if (n > room.size()) n = static_cast<std::uint32_t>(room.size());
    if (!buffer) max = 0;
    if (n > max) n = max;
    if (n) std::memcpy(buffer, room.data(), n);
    RELEASE(packet);
    return static_cast<std::uint16_t>(n);
}

bool Driver::SEND_RAW(PACKET*& packet) {
    if (!packet) return false;
    std::uint16_t s = state.load();
    if (s == ifsFree || s == ifsDown) return false;
    output.PUT(packet);
    packet = nullptr;
    // Only a state still armed for dial on demand moves: a state a request has
    // just written is left as it is.
    std::uint16_t armed = ifsOnDemand;
    state.compare_exchange_strong(armed, ifsDialling);
    return true;
}

bool Driver::RECV_RAW(PACKET*& packet, PACKET_POOL& target) {
    packet = pool.RECV(target);
    return packet != nullptr;
}

// ---- Output and input

// The interface's own copy of a frame to send, with its MAC as the source;
// nil when the pool is out of packets or the frame does not fit them.
PACKET* Driver::COPY_FOR_SEND(const PACKET* packet) {
    if (!packet) return nullptr;
    PACKET* copy = pool.GET_FREE(1);
    if (!copy) return nullptr;
    std::span<std::uint8_t> room = Room(copy);
    if (packet->length < ETH_HEADER || packet->length > room.size()) {
        RELEASE(copy);
        return nullptr;
    }
    COPY_PACKET(copy, packet);
    std::memcpy(room.data() + 6, mac, 6);
    return copy;
}

bool Driver::SEND(PACKET* packet, std::uint32_t next_hop) {
    PACKET* copy = COPY_FOR_SEND(packet);
    if (!copy) return false;
    std::span<std::uint8_t> room = Room(copy);
    bool resolved = true;
    if (!no_arp) {
        if (IPDEF::ISMULTICAST(next_hop))
            IPDEF::CVTMULTICAST(next_hop, IPDEF::MacOut(room.data(), 6));
        else if (next_hop == ALL_ONES)
            std::memset(room.data(), 0xFF, 6);
        else if (next_hop == 0) {
            // No gateway was given for the route: no host answers for 0.0.0.0,
            // so the frame would only wait out its time holding a packet. It
            // is lost as a parked frame that expires is.
            ARP_WAIT_DROPPED += 1;
            RELEASE(copy);
            return true;
        } else
            resolved = NET_ARP::ARP_CACHE.ARP_LOOKUP(next_hop, room.data(), true, *this);
    }
    bool result = true;
    if (resolved) {
        result = SEND_RAW(copy);
        RELEASE(copy);
    } else {
        NET_PKT::LOCK();
        const bool full = arp_wait.count >= ArpWaitCap(pool);
        NET_PKT::UNLOCK();
        if (full) {
            // Lost as a parked frame that expires is; a request has gone out
            // all the same, so later frames find the host.
            ARP_WAIT_DROPPED += 1;
            RELEASE(copy);
        } else {
            // A request has gone out (unless the pool had no packet for it);
            // the frame waits for the reply in BEGINPOLL.
            copy->next_hop = next_hop;
            copy->deadline = NET_ENV::FUTURE(ARP_TIMEOUT);
            arp_wait.PUT(copy);
        }
    }
    std::uint32_t handle = notify_handle.load();
    if (handle != 0) {
        NET_PKT::LOCK();
        bool first = output.count == 1;
        NET_PKT::UNLOCK();
        if (first) NET_ENV::POST_MESSAGE(handle, notify_value.load(), 0, 0);
    }
    return result;
}

bool Driver::SENDV6(PACKET* packet) {
    PACKET* copy = COPY_FOR_SEND(packet);
    if (!copy) return false;
    bool result = SEND_RAW(copy);
    RELEASE(copy);
    return result;
}

PACKET* Driver::RECV(PACKET_POOL& target) {
    PACKET* packet = nullptr;
    if (!RECV_RAW(packet, target) || !packet) return nullptr;
    if (packet->length >= ETH_HEADER) {
        std::uint16_t type = packet->ethertype();
        if (type == ETH_IP || type == ETH_IPV6) return packet;
        if (type == ETH_ARP) NET_ARP::ARP_CACHE.ARP_PROCESS(packet, *this);
    }
    RELEASE(packet);
    return nullptr;
}

void Driver::BEGINPOLL() {
    NET_ARP::ARP_CACHE.ARP_PROCESS(nullptr, *this);
    NET_PKT::LOCK();
    std::int32_t waiting = arp_wait.count;
    NET_PKT::UNLOCK();
    for (; waiting > 0; --waiting) {
        PACKET* packet = arp_wait.GET();
        if (!packet) break;
        if (NET_ENV::ELAPSED(packet->deadline) || packet->length < ETH_HEADER || packet->ethertype() != ETH_IP) {
            RELEASE(packet);
            continue;
        }
        if (NET_ARP::ARP_CACHE.ARP_LOOKUP(packet->next_hop, Room(packet).data(), false, *this)) {
            SEND_RAW(packet);
            RELEASE(packet);
        } else {
            arp_wait.PUT(packet);
        }
    }
}
