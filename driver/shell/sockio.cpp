#include "driver/shell/sockio.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/net/net_ip.h"
#include "driver/net/net_tun.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/net_nd.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/shell/sockio_trace.h"
#include "driver/shell/tcpthread.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_list.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/socks.h"

namespace SOCKIO {

Stores stores{};

namespace {

// The protocol thread's cycles and request 1001 run the TCP engine pass.
void EnginePass() { SOCK_TCP::TCP_PROCESS(); }

}  // namespace

void INIT() {
    stores = Stores{};
    TRACESTREAM::WRITE("Quenlo Virtual Winsock Driver. Version ");
    TRACESTREAM::WRITE("5.0 IPV6 enhanced");
    TRACESTREAM::WRITE(" revision B");
    TRACESTREAM::WRITELN();
    SOCK_TCP::TCP_ATTACH(ShortString());
    TCPTHREAD::SET_ENGINE_PASS(EnginePass);
}

void DONE() {
    for (std::int32_t n = NET_IP::N_INTERNAL.load(); n >= 1; --n) NET_IP::IP_DEL_DRIVER(n);
    TCPTHREAD::SET_ENGINE_PASS(nullptr);
    SOCK_TCP::TCP_DETACH();
}

bool ADMIN_REQUEST(std::uint32_t n, std::uint64_t p0) {
    switch (n) {
    case 1002:
        // Killing one's own sockets is open to everyone; others' (or all) is not.
        return static_cast<std::uint32_t>(p0) != SOCKS::GET_PROCESS_ID();
    case 1003: case 1005: case 1007: case 1009: case 1010: case 1016: case 1017:
    case 1023: case 1027: case 1030: case 1031: case 1033: case 1035: case 1036:
    case 1037: case 1038: case 1039: case 1040: case 1044: case 1046: case 1047:
    case 2000: case 2002: case 2003:
        return true;
    default:
        return false;
    }
}

namespace {
thread_local int copy_backs_to_fail = 0;
}  // namespace

void FAIL_COPY_BACKS(int count) { copy_backs_to_fail = count; }

}  // namespace SOCKIO

namespace {

using SOCKIO::stores;
using SOCK_IP::SockHold;

std::int32_t Fault() { return SOCKS::ERROR(WSAEFAULT); }

std::int32_t I32(std::uint64_t p) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(p)); }

// Output that nothing else depends on: probed whole first, so a fault never
// leaves a partly written buffer.
bool CopyOut(std::uint64_t addr, const void* src, std::size_t len) {
    return VXD_PROBE_WRITE(addr, len) && VXD_COPY_TO_CALLER(addr, src, len);
}

bool ValidSlot(std::uint64_t p0) { return I32(p0) >= 1 && I32(p0) <= SOCKIO::SLOT_COUNT; }
// A slot number outside 1..16 moves nothing; the caller learns why.
std::int32_t BadSlot() { return SOCKS::ERROR(WSAEINVAL); }

// Request 1028: the three TCP settings into three caller words.
std::int32_t GetTcpParams(const SockIoRequest& r) {
    const std::uint32_t v[3] = {SOCK_TCP::TCP_MSS, SOCK_TCP::TCP_WND, SOCK_TCP::TCP_RTOMAX};
    for (int i = 0; i < 3; ++i)
        if (!VXD_PROBE_WRITE(r.p[i], 4)) return Fault();
    for (int i = 0; i < 3; ++i)
        if (!VXD_COPY_TO_CALLER(r.p[i], &v[i], 4)) return Fault();
    return 0;
}

// Request 1034: the oldest notification entry into four caller words.
std::int32_t GetMessage(const SockIoRequest& r) {
    for (int i = 0; i < 4; ++i)
        if (!VXD_PROBE_WRITE(r.p[i], 4)) return Fault();
    std::uint32_t v[4];
    if (!VXD_GET_MESSAGE(&v[0], &v[1], &v[2], &v[3], I32(r.p[4]))) return 0;
    for (int i = 0; i < 4; ++i)
        if (!VXD_COPY_TO_CALLER(r.p[i], &v[i], 4)) return Fault();
    return 1;
}

std::int32_t GetDisplay(const SockIoRequest& r) {
    std::int32_t max = I32(r.p[1]);
    if (max <= 0) return max;
    // The ring never holds more, so nothing beyond it is touched.
    if (max > DISPLAY_SIZE) max = DISPLAY_SIZE;
    if (!VXD_PROBE_WRITE(r.p[0], static_cast<std::size_t>(max))) return Fault();
    std::vector<std::uint8_t> staged(static_cast<std::size_t>(max));
    std::int32_t n = VXD_GET_DISPLAY(staged.data(), max);
    if (n > 0 && !VXD_COPY_TO_CALLER(r.p[0], staged.data(), static_cast<std::size_t>(n)))
        return Fault();
    return n;
}

std::int32_t PutDisplay(const SockIoRequest& r) {
    std::int32_t count = I32(r.p[1]);
    // Blocks that cannot fit are dropped whole; nothing of the caller is read.
    if (count <= 0 || count > DISPLAY_SIZE) return 0;
    std::vector<std::uint8_t> staged(static_cast<std::size_t>(count));
    if (!VXD_COPY_FROM_CALLER(staged.data(), r.p[0], staged.size())) return Fault();
    VXD_PUT_DISPLAY(staged.data(), count);
    return 0;
}

std::int32_t GetSharedText(const SockIoRequest& r) {
    ShortString text;
    {
        SockHold hold;
        text = stores.SHARED_TEXT;
    }
    std::uint8_t bytes[256];
    bytes[0] = text.len;
    std::memcpy(bytes + 1, text.text, text.len);
    if (!CopyOut(r.p[0], bytes, 1u + text.len)) return Fault();
    return 0;
}

std::int32_t PutSharedText(const SockIoRequest& r) {
    std::uint8_t len;
    if (!VXD_COPY_FROM_CALLER(&len, r.p[0], 1)) return Fault();
    char text[255];
    if (!VXD_COPY_FROM_CALLER(text, r.p[0] + 1, len)) return Fault();
    SockHold hold;
    stores.SHARED_TEXT.assign(std::string_view(text, len));
    return 0;
}

std::int32_t GetSlotValue(const SockIoRequest& r) {
    if (!ValidSlot(r.p[0])) return BadSlot();
    std::uint32_t v;
    {
        SockHold hold;
        std::memcpy(&v, stores.SHARED_SLOTS[I32(r.p[0]) - 1] + 12, 4);
    }
    if (!CopyOut(r.p[1], &v, 4)) return Fault();
    return 0;
}

std::int32_t SetSlotValue(const SockIoRequest& r) {
    if (!ValidSlot(r.p[0])) return BadSlot();
    std::uint32_t v = static_cast<std::uint32_t>(r.p[1]);
    SockHold hold;
    std::memcpy(stores.SHARED_SLOTS[I32(r.p[0]) - 1] + 12, &v, 4);
    return 0;
}

std::int32_t GetSlot(const SockIoRequest& r) {
    if (!ValidSlot(r.p[0])) return BadSlot();
    std::uint8_t slot[16];
    {
        SockHold hold;
        std::memcpy(slot, stores.SHARED_SLOTS[I32(r.p[0]) - 1], 16);
    }
    if (!CopyOut(r.p[1], slot, 16)) return Fault();
    return 0;
}

std::int32_t SetSlot(const SockIoRequest& r) {
    if (!ValidSlot(r.p[0])) return BadSlot();
    std::uint8_t slot[16];
    if (!VXD_COPY_FROM_CALLER(slot, r.p[1], 16)) return Fault();
    SockHold hold;
    std::memcpy(stores.SHARED_SLOTS[I32(r.p[0]) - 1], slot, 16);
    return 0;
}

// ---- Interfaces, addresses and routes

// Frames never exceed the largest MTU of an interface (1500) and its header.
constexpr std::uint32_t MAX_FRAME = 1514;

// Table changes hold the socket lock, then IP_LOCK, as the pass reads them under the socket lock.
struct TableHold {
    SOCK_IP::SockHold sock;
    TableHold() { NET_PKT::IP_LOCK.ENTER(); }
    ~TableHold() { NET_PKT::IP_LOCK.LEAVE(); }
};

struct IpHold {
    IpHold() { NET_PKT::IP_LOCK.ENTER(); }
    ~IpHold() { NET_PKT::IP_LOCK.LEAVE(); }
    IpHold(const IpHold&) = delete;
    IpHold& operator=(const IpHold&) = delete;
};

std::int32_t Slot(const SockIoRequest& r) { return I32(r.p[0]); }

std::int32_t GetDriver(const SockIoRequest& r) {
    for (int i = 1; i <= 4; ++i)
        if (!VXD_PROBE_WRITE(r.p[i], 4)) return Fault();
    std::uint32_t v[4];
    if (NET_PKT::IP_GET_DRIVER(Slot(r), v[0], v[1], v[2], v[3]) != 0) return -1;
    for (int i = 0; i < 4; ++i)
        if (!VXD_COPY_TO_CALLER(r.p[i + 1], &v[i], 4)) return Fault();
    return 0;
}

std::int32_t SetMac(const SockIoRequest& r) {
    std::uint8_t mac[6];
    if (!VXD_COPY_FROM_CALLER(mac, r.p[1], 6)) return Fault();
    return NET_PKT::IP_SET_DRIVER_ADDRESS(Slot(r), mac);
}

std::int32_t GetMac(const SockIoRequest& r) {
    if (!VXD_PROBE_WRITE(r.p[1], 6)) return Fault();
    std::uint8_t mac[6];
    if (NET_PKT::IP_GET_DRIVER_ADDRESS(Slot(r), mac) != 0) return -1;
    return VXD_COPY_TO_CALLER(r.p[1], mac, 6) ? 0 : Fault();
}

std::int32_t PutPacket(const SockIoRequest& r) {
    std::uint32_t length = static_cast<std::uint16_t>(r.p[2]);
    std::uint32_t touched = length < MAX_FRAME ? length : MAX_FRAME;
    std::uint8_t frame[MAX_FRAME];
    if (!VXD_COPY_FROM_CALLER(frame, r.p[1], touched)) return Fault();
    std::int32_t queued = NET_PKT::IP_PUT_PACKET(Slot(r), frame, touched);
    // The frame is processed at once rather than at the next 10-ms tick.
    if (queued > 0) VXD_TCPCALLBACK();
    return queued;
}

std::int32_t GetPacket(const SockIoRequest& r) {
    std::uint32_t size = static_cast<std::uint32_t>(r.p[2]);
    if (size > MAX_FRAME) size = MAX_FRAME;
    // Probed before a frame is taken, so a bad buffer loses nothing.
    if (!VXD_PROBE_WRITE(r.p[1], size)) return Fault();
    std::uint8_t frame[MAX_FRAME];
    std::int32_t n = NET_PKT::IP_GET_PACKET(Slot(r), frame, size);
    if (n > 0 && !VXD_COPY_TO_CALLER(r.p[1], frame, static_cast<std::size_t>(n))) return Fault();
    return n;
}

std::int32_t GetDriverInfo(const SockIoRequest& r) {
    std::int32_t kind = 0;
    ShortString name;
    if (!VXD_PROBE_WRITE(r.p[1], 4)) return Fault();
    if (NET_PKT::IP_GET_DRIVERINFO(Slot(r), kind, name) != 0) return -1;
    std::uint8_t bytes[256];
    bytes[0] = name.len;
    std::memcpy(bytes + 1, name.text, name.len);
    if (!VXD_PROBE_WRITE(r.p[2], 1u + name.len)) return Fault();
    if (!VXD_COPY_TO_CALLER(r.p[1], &kind, 4) || !VXD_COPY_TO_CALLER(r.p[2], bytes, 1u + name.len))
        return Fault();
    return 0;
}

std::int32_t AddDriver(const SockIoRequest& r) {
    std::uint8_t len;
    char text[255];
    if (!VXD_COPY_FROM_CALLER(&len, r.p[0], 1) || !VXD_COPY_FROM_CALLER(text, r.p[0] + 1, len))
        return Fault();
    return NET_IP::IP_ADD_DRIVER(ShortString(std::string_view(text, len)), I32(r.p[1]), I32(r.p[2]));
}

std::int32_t Forward(const SockIoRequest& r, bool set) {
    IpHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    Driver* d = NET_IP::DRVR[Slot(r)];
    if (!set) return d->forward.load();
    d->forward.store(static_cast<std::uint8_t>(r.p[1]));
    return 0;
}

std::int32_t SetNotify(const SockIoRequest& r) {
    IpHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    Driver* d = NET_IP::DRVR[Slot(r)];
    d->notify_value.store(static_cast<std::uint32_t>(r.p[2]));
    d->notify_handle.store(static_cast<std::uint32_t>(r.p[1]));
    return 0;
}

std::int32_t AddRoute(const SockIoRequest& r) {
    TableHold hold;
    std::int32_t i = I32(r.p[3]);
    Driver* d = NET_PKT::VALID_DRIVER(i) ? NET_IP::DRVR[i] : nullptr;
    return NET_IP::ADD_ROUTE(static_cast<std::uint32_t>(r.p[0]), static_cast<std::uint32_t>(r.p[1]),
                             static_cast<std::uint32_t>(r.p[2]), d);
}

std::int32_t DelRoute(const SockIoRequest& r) {
    TableHold hold;
    return NET_IP::DEL_ROUTE(I32(r.p[0]));
}

std::int32_t AddAddress(const SockIoRequest& r) {
    TableHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    return NET_IP::DRVR[Slot(r)]->ADD_ADDRESS(static_cast<std::uint32_t>(r.p[1]),
                                              static_cast<std::uint32_t>(r.p[2]),
                                              static_cast<std::uint32_t>(r.p[3]));
}

std::int32_t DelAddress(const SockIoRequest& r) {
    TableHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    return NET_IP::DRVR[Slot(r)]->DEL_ADDRESS(I32(r.p[1]));
}

std::int32_t SetDriver(const SockIoRequest& r) {
    TableHold hold;
    return NET_PKT::IP_SET_DRIVER(Slot(r), static_cast<std::uint32_t>(r.p[1]),
                                  static_cast<std::uint32_t>(r.p[2]), static_cast<std::uint32_t>(r.p[3]),
                                  static_cast<std::uint32_t>(r.p[4]));
}

// Request 1048: the two IPv4 endpoints of a tunnel into two caller words.
std::int32_t GetTunnelEndpoints(const SockIoRequest& r) {
    if (!VXD_PROBE_WRITE(r.p[1], 4) || !VXD_PROBE_WRITE(r.p[2], 4)) return Fault();
    std::uint32_t v[2];
    if (NET_TUN::GET_TUNNEL_ENDPOINTS(Slot(r), v[0], v[1]) != 0) return -1;
    if (!VXD_COPY_TO_CALLER(r.p[1], &v[0], 4) || !VXD_COPY_TO_CALLER(r.p[2], &v[1], 4)) return Fault();
    return 0;
}

// ---- IPv6 addresses, routes, interface identifier and autoconfiguration

// Request 1032: the first IPv6 address, its prefix length and gateway, and the
// autoconfiguration byte. An interface without IPv6 addresses reports ::/0.
std::int32_t GetAddressV6(const SockIoRequest& r) {
    if (!VXD_PROBE_WRITE(r.p[1], 16) || !VXD_PROBE_WRITE(r.p[2], 4) || !VXD_PROBE_WRITE(r.p[3], 16) ||
        !VXD_PROBE_WRITE(r.p[4], 1))
        return Fault();
    std::uint8_t address[16] = {};
    std::uint8_t gateway[16] = {};
    std::uint32_t length = 0;
    std::uint8_t autoconfig;
    {
        TableHold hold;
        if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
        const Driver* d = NET_IP::DRVR[Slot(r)];
        if (const ADDRESS_ENTRY_V6* e = NET_IPV6::FIRST_ENTRY_V6(d)) {
            std::memcpy(address, e->address, 16);
            std::memcpy(gateway, e->on_link.gateway, 16);
            length = static_cast<std::uint32_t>(e->on_link.prefix_length);
        }
        autoconfig = d->autoconfig;
    }
    if (!VXD_COPY_TO_CALLER(r.p[1], address, 16) || !VXD_COPY_TO_CALLER(r.p[2], &length, 4) ||
        !VXD_COPY_TO_CALLER(r.p[3], gateway, 16) || !VXD_COPY_TO_CALLER(r.p[4], &autoconfig, 1))
        return Fault();
    return 0;
}

// Request 1033. With bit 0 of p4 autoconfiguration forms the addresses (the
// link-local one first), so p1 to p3 are neither read nor stored.
std::int32_t SetAddressV6(const SockIoRequest& r) {
    std::uint8_t autoconfig = static_cast<std::uint8_t>(r.p[4]);
    bool automatic = (autoconfig & 1) != 0;
    std::uint8_t address[16];
    std::uint8_t gateway[16];
    std::int32_t length = I32(r.p[2]);
    if (!automatic) {
        if (length < 0 || length > 128) return -1;
        if (!VXD_COPY_FROM_CALLER(address, r.p[1], 16) || !VXD_COPY_FROM_CALLER(gateway, r.p[3], 16))
            return Fault();
    }
    TableHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    Driver* d = NET_IP::DRVR[Slot(r)];
    d->autoconfig = autoconfig;
    if (automatic) {
        NET_IPV6::AUTO_CONFIG_DRVR(d);
        return 0;
    }
    ADDRESS_ENTRY_V6& e = d->addresses_v6[1];
    std::memcpy(e.address, address, 16);
    e.on_link.INIT(address, gateway, length);
    // Filled before the count covers it.
    if (d->n_addresses_v6 <= 0) d->n_addresses_v6 = 1;
    return 0;
}

std::int32_t AddRouteV6(const SockIoRequest& r) {
    std::uint8_t prefix[16];
    std::uint8_t gateway[16];
    if (!VXD_COPY_FROM_CALLER(prefix, r.p[0], 16) || !VXD_COPY_FROM_CALLER(gateway, r.p[1], 16)) return Fault();
    TableHold hold;
    std::int32_t i = I32(r.p[3]);
    Driver* d = NET_PKT::VALID_DRIVER(i) ? NET_IP::DRVR[i] : nullptr;
    return NET_IPV6::ADD_ROUTE_V6(prefix, gateway, I32(r.p[2]), d);
}

std::int32_t DelRouteV6(const SockIoRequest& r) {
    TableHold hold;
    return NET_IPV6::DEL_ROUTE_V6(I32(r.p[0]));
}

std::int32_t SetInterfaceId(const SockIoRequest& r) {
    std::uint8_t id[8];
    if (!VXD_COPY_FROM_CALLER(id, r.p[1], 8)) return Fault();
    TableHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    std::memcpy(NET_IP::DRVR[Slot(r)]->interface_id, id, 8);
    return 0;
}

std::int32_t GetInterfaceId(const SockIoRequest& r) {
    if (!VXD_PROBE_WRITE(r.p[1], 8)) return Fault();
    std::uint8_t id[8];
    {
        TableHold hold;
        if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
        std::memcpy(id, NET_IP::DRVR[Slot(r)]->interface_id, 8);
    }
    return VXD_COPY_TO_CALLER(r.p[1], id, 8) ? 0 : Fault();
}

// Request 1046: under IP_LOCK like every request that writes interface fields.
std::int32_t SetAutoconfig(const SockIoRequest& r) {
    TableHold hold;
    if (!NET_PKT::VALID_DRIVER(Slot(r))) return -1;
    Driver* d = NET_IP::DRVR[Slot(r)];
    d->autoconfig = static_cast<std::uint8_t>(r.p[1]);
    if (d->autoconfig & 1) NET_IPV6::AUTO_CONFIG_DRVR(d);
    return 0;
}

// ---- Socket calls
//
// Each caller buffer is probed over what the call touches before anything
// runs, the call works on daemon-side copies staged here outside every stack
// lock, and results go back to the caller once the call has released them.

// A receive never delivers more than one ring holds; a send is staged up to this.
constexpr std::int32_t RECV_STAGE_MAX = 65535;
constexpr std::int32_t SEND_STAGE_MAX = 1 << 20;
constexpr std::int32_t ADDRESS_MAX = 24;  // the larger socket address
constexpr std::int32_t OPTION_MAX = 8;    // the largest option value (a timeval)

std::size_t Clamp(std::int32_t n, std::int32_t max) {
    return static_cast<std::size_t>(n < 0 ? 0 : (n > max ? max : n));
}

// An i32 the call reads and writes back: probed writable, then read.
bool StageWord(std::uint64_t addr, std::int32_t& value) {
    return VXD_PROBE_WRITE(addr, 4) && VXD_COPY_FROM_CALLER(&value, addr, 4);
}

// A buffer the call may write: probed writable and its bytes read, so that
// copying it back whole leaves untouched bytes as they were.
bool StageInOut(std::uint64_t addr, std::uint8_t* staged, std::size_t len) {
    if (len == 0) return true;
    return VXD_PROBE_WRITE(addr, len) && VXD_COPY_FROM_CALLER(staged, addr, len);
}

// Results go back after the call; a buffer unmapped meanwhile is a fault.
bool CopyBack(std::uint64_t addr, const void* staged, std::size_t len) {
    if (len == 0) return true;
    bool failing = SOCKIO::copy_backs_to_fail > 0;
    if (failing) --SOCKIO::copy_backs_to_fail;
    if (failing || !VXD_COPY_TO_CALLER(addr, staged, len)) {
        SOCKS::ERROR(WSAEFAULT);
        return false;
    }
    return true;
}

// Address in (bind, connect, sendto): the stated length, up to a socket
// address, is read; nil stays nil so the call can tell it from a short one.
struct AddressIn {
    std::uint8_t bytes[ADDRESS_MAX] = {};
    const std::uint8_t* ptr = nullptr;
    bool Stage(std::uint64_t addr, std::int32_t length) {
        if (addr == 0) return true;
        std::size_t n = Clamp(length, ADDRESS_MAX);
        if (n > 0 && !VXD_COPY_FROM_CALLER(bytes, addr, n)) return false;
        ptr = bytes;
        return true;
    }
};

// Address out with its length word (accept, getpeername, getsockname, recvfrom).
struct AddressOut {
    std::uint8_t bytes[ADDRESS_MAX] = {};
    std::int32_t length = 0;
    std::size_t staged = 0;
    bool has_address = false;
    bool has_length = false;
    bool Stage(std::uint64_t addr, std::uint64_t length_addr) {
        has_length = length_addr != 0;
        has_address = addr != 0;
        if (has_length && !StageWord(length_addr, length)) return false;
        if (has_address && has_length) {
            staged = Clamp(length, ADDRESS_MAX);
            if (!StageInOut(addr, bytes, staged)) return false;
        }
        return true;
    }
    std::uint8_t* address() { return has_address ? bytes : nullptr; }
    std::int32_t* length_word() { return has_length ? &length : nullptr; }
    bool Back(std::uint64_t addr, std::uint64_t length_addr) {
        if (has_address && has_length && !CopyBack(addr, bytes, staged)) return false;
        return !has_length || CopyBack(length_addr, &length, 4);
    }
};

std::int32_t Accept(const SockIoRequest& r) {
    AddressOut out;
    if (!out.Stage(r.p[1], r.p[2])) return Fault();
    std::int32_t result = SOCKS::ACCEPT(I32(r.p[0]), out.address(), out.length_word());
    if (result >= 0 && !out.Back(r.p[1], r.p[2])) {
        // The caller cannot learn the new descriptor: the connection is
        // aborted at once rather than left open for nobody.
        const std::uint16_t abort[2] = {1, 0};
        SOCKS::SETSOCKOPT(result, 0xFFFF, 0x0080, reinterpret_cast<const std::uint8_t*>(abort), 4);
        SOCKS::CLOSESOCKET(result);
        return Fault();
    }
    return result;
}

std::int32_t BindOrConnect(const SockIoRequest& r, bool bind) {
    AddressIn in;
    if (!in.Stage(r.p[1], I32(r.p[2]))) return Fault();
    return bind ? SOCKS::BIND(I32(r.p[0]), in.ptr, I32(r.p[2])) : SOCKS::CONNECT(I32(r.p[0]), in.ptr, I32(r.p[2]));
}

std::int32_t Ioctl(const SockIoRequest& r) {
    std::int32_t argument = 0;
    if (!StageWord(r.p[2], argument)) return Fault();
    auto word = static_cast<std::uint32_t>(argument);
    std::int32_t result = SOCKS::IOCTLSOCKET(I32(r.p[0]), static_cast<std::uint32_t>(r.p[1]), &word);
    if (result == 0 && !CopyBack(r.p[2], &word, 4)) return -1;
    return result;
}

std::int32_t GetName(const SockIoRequest& r, bool peer) {
    AddressOut out;
    if (!out.Stage(r.p[1], r.p[2])) return Fault();
    std::int32_t result = peer ? SOCKS::GETPEERNAME(I32(r.p[0]), out.address(), out.length_word())
                               : SOCKS::GETSOCKNAME(I32(r.p[0]), out.address(), out.length_word());
    if (result == 0 && !out.Back(r.p[1], r.p[2])) return -1;
    return result;
}

std::int32_t GetOpt(const SockIoRequest& r) {
    std::int32_t length = 0;
    std::uint8_t value[OPTION_MAX] = {};
    bool has_length = r.p[4] != 0;
    if (has_length && !StageWord(r.p[4], length)) return Fault();
    std::size_t staged = has_length && r.p[3] ? Clamp(length, OPTION_MAX) : 0;
    if (!StageInOut(r.p[3], value, staged)) return Fault();
    std::int32_t result = SOCKS::GETSOCKOPT(I32(r.p[0]), I32(r.p[1]), I32(r.p[2]), r.p[3] ? value : nullptr,
                                            has_length ? &length : nullptr);
    if (result == 0) {
        if (!CopyBack(r.p[3], value, staged)) return -1;
        if (has_length && !CopyBack(r.p[4], &length, 4)) return -1;
    }
    return result;
}

std::int32_t SetOpt(const SockIoRequest& r) {
    std::uint8_t value[OPTION_MAX] = {};
    std::size_t n = r.p[3] ? Clamp(I32(r.p[4]), OPTION_MAX) : 0;
    if (n > 0 && !VXD_COPY_FROM_CALLER(value, r.p[3], n)) return Fault();
    return SOCKS::SETSOCKOPT(I32(r.p[0]), I32(r.p[1]), I32(r.p[2]), r.p[3] ? value : nullptr, I32(r.p[4]));
}

// recv and recvfrom: the data, and for recvfrom the sender's address.
std::int32_t Receive(const SockIoRequest& r, bool from) {
    std::int32_t length = I32(r.p[2]);
    // Refused before the buffer is looked at.
    if (length < 0) return SOCKS::ERROR(WSAEINVAL);
    std::size_t n = Clamp(length, RECV_STAGE_MAX);
    if (n > 0 && !VXD_PROBE_WRITE(r.p[1], n)) return Fault();
    AddressOut sender;
    if (from && !sender.Stage(r.p[4], r.p[5])) return Fault();
    // Not cleared: only what the call wrote is copied back.
    auto staged = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* buffer = n > 0 ? staged.get() : nullptr;
    std::int32_t result = from ? SOCKS::RECVFROM(I32(r.p[0]), buffer, static_cast<std::int32_t>(n), I32(r.p[3]),
                                                 sender.address(), sender.length_word())
                               : SOCKS::RECV(I32(r.p[0]), buffer, static_cast<std::int32_t>(n), I32(r.p[3]));
    // A datagram longer than the buffer still fills it.
    bool filled = result == -1 && SOCKS::ERRNO() == WSAEMSGSIZE;
    if (result < 0 && !filled) return result;
    bool back = CopyBack(r.p[1], staged.get(), filled ? n : static_cast<std::size_t>(result));
    if (from) back = sender.Back(r.p[4], r.p[5]) && back;
    return back ? result : -1;
}

// A send longer than one stage goes out stage by stage while each is taken
// whole, so a blocking stream send moves all of it; a datagram never gets past
// its first stage (no datagram is that long), and a short take ends the call
// with the bytes taken so far.
std::int32_t Send(const SockIoRequest& r, bool to) {
    std::int32_t length = I32(r.p[2]);
    if (length < 0) return SOCKS::ERROR(WSAEINVAL);
    AddressIn peer;
    if (to && !peer.Stage(r.p[4], I32(r.p[5]))) return Fault();
    // Not cleared: each stage is filled from the caller before it is sent.
    auto staged = std::make_unique_for_overwrite<std::uint8_t[]>(Clamp(length, SEND_STAGE_MAX));
    std::int32_t total = 0;
    do {
        std::size_t n = Clamp(length - total, SEND_STAGE_MAX);
        if (n > 0 && !VXD_COPY_FROM_CALLER(staged.get(), r.p[1] + static_cast<std::uint64_t>(total), n))
            return total > 0 ? total : Fault();
        const std::uint8_t* buffer = n > 0 ? staged.get() : nullptr;
        const auto count = static_cast<std::int32_t>(n);
        std::int32_t result = to ? SOCKS::SENDTO(I32(r.p[0]), buffer, count, I32(r.p[3]), peer.ptr, I32(r.p[5]))
                                 : SOCKS::SEND(I32(r.p[0]), buffer, count, I32(r.p[3]));
        if (result < 0) return total > 0 ? total : result;
        total += result;
        if (result < count) break;
    } while (total < length);
    return total;
}

std::int32_t Select(const SockIoRequest& r) {
    SOCKS::FD_SET_RECORD sets[3];
    SOCKS::FD_SET_RECORD* given[3] = {};
    std::size_t sizes[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::uint64_t addr = r.p[1 + i];
        if (addr == 0) continue;
        std::int32_t count = 0;
        if (!StageWord(addr, count)) return Fault();
        // An fd_set holds 64 descriptors; a larger count describes no valid set.
        if (static_cast<std::uint32_t>(count) > static_cast<std::uint32_t>(SOCKS::FDSET_CAPACITY))
            return SOCKS::ERROR(WSAEINVAL);
        sizes[i] = 4 + 4 * static_cast<std::size_t>(count);
        if (!StageInOut(addr, reinterpret_cast<std::uint8_t*>(&sets[i]), sizes[i])) return Fault();
        sets[i].count = static_cast<std::uint32_t>(count);  // as probed, whatever changed meanwhile
        given[i] = &sets[i];
    }
    SOCKS::TIMEVAL_RECORD timeout{};
    if (r.p[4] && !VXD_COPY_FROM_CALLER(&timeout, r.p[4], sizeof timeout)) return Fault();
    std::int32_t result = SOCKS::SELECT(I32(r.p[0]), given[0], given[1], given[2], r.p[4] ? &timeout : nullptr);
    bool back = true;
    for (int i = 0; i < 3; ++i)
        if (given[i]) back = CopyBack(r.p[1 + i], given[i], sizes[i]) && back;
    return back ? result : -1;  // -1: a set could not be written back
}

std::int32_t Netstat(const SockIoRequest& r) {
    if (!VXD_PROBE_WRITE(r.p[1], SOCK_IP::NETSTAT_SIZE)) return Fault();
    std::uint8_t entry[SOCK_IP::NETSTAT_SIZE];
    if (SOCK_IP::NETSTAT(I32(r.p[0]), entry) != 0) return -1;
    return VXD_COPY_TO_CALLER(r.p[1], entry, sizeof entry) ? 0 : Fault();
}

std::int32_t Serve(std::uint32_t n, SockIoRequest& r) {
    switch (n) {
    case 1: return Accept(r);
    case 2: return BindOrConnect(r, true);
    case 3: return SOCKS::CLOSESOCKET(I32(r.p[0]));
    case 4: return BindOrConnect(r, false);
    case 5: return Ioctl(r);
    case 6: return GetName(r, true);
    case 7: return GetName(r, false);
    case 8: return GetOpt(r);
    case 9: return SOCKS::LISTEN(I32(r.p[0]), I32(r.p[1]));
    case 10: return Receive(r, false);
    case 11: return Receive(r, true);
    case 12: return Select(r);
    case 13: return Send(r, false);
    case 14: return Send(r, true);
    case 15: return SetOpt(r);
    case 16: return SOCKS::SHUTDOWN(I32(r.p[0]), I32(r.p[1]));
    case 17: return SOCKS::_SOCKET(I32(r.p[0]), I32(r.p[1]), I32(r.p[2]));
    case 18:
        return SOCKS::ASYNCSELECT(I32(r.p[0]), static_cast<std::uint32_t>(r.p[1]),
                                  static_cast<std::uint32_t>(r.p[2]), static_cast<std::uint32_t>(r.p[3]));
    case 100: return SOCKS::GETERRNO();
    case 101: return SOCKS::SETNONBLOCKING(I32(r.p[0]), static_cast<std::uint8_t>(r.p[1]));
    case 102: return SOCKS::ISNONBLOCKING(I32(r.p[0]));
    case 103: return SOCKS::SOCKETSELECT(I32(r.p[0]), static_cast<std::uint8_t>(r.p[1]));
    case 104: return SOCKS::SOCKETTIMEOUT(I32(r.p[0]), I32(r.p[1]));
    case 105: return SOCKS::CONVERTSOCKET(I32(r.p[0]), I32(r.p[1]));
    case 106: return SOCKS::SOCKETFAMILY(I32(r.p[0]));
    case 1000: return Netstat(r);
    case 1001:
        TCPTHREAD::TRY_ENGINE_PASS();
        return 0;
    case 1002:
        SOCKS::KILLSOCKETS(static_cast<std::uint32_t>(r.p[0]));
        return 0;
    case 1003:
        SOCK_IP::NEXT_PORT.store(static_cast<std::uint16_t>(r.p[0]));
        return 0;
    case 1004:
        return SOCK_IP::NEXT_PORT.load();
    case 1005: return SetDriver(r);
    case 1006: return GetDriver(r);
    case 1007: return SetMac(r);
    case 1008: return GetMac(r);
    case 1009: return PutPacket(r);
    case 1010: return GetPacket(r);
    case 1011: return GetSlotValue(r);
    case 1012: return SetSlotValue(r);
    case 1013: return GetSharedText(r);
    case 1014: return PutSharedText(r);
    case 1015: return VXD_PROCESS_COUNT();
    case 1016: return AddDriver(r);
    case 1017: return NET_IP::IP_DEL_DRIVER(I32(r.p[0]));
    case 1018: return GetDriverInfo(r);
    case 1022: return NET_PKT::IP_GET_DRIVERSTATE(Slot(r));
    case 1023: return NET_PKT::IP_SET_DRIVERSTATE(Slot(r), static_cast<std::uint32_t>(r.p[1]));
    case 1027: {
        // The pass and the socket calls read the three together under this lock.
        SockHold hold;
        SOCK_TCP::TCP_MSS = static_cast<std::uint16_t>(r.p[0]);
        SOCK_TCP::TCP_WND = static_cast<std::uint16_t>(r.p[1]);
        SOCK_TCP::TCP_RTOMAX = static_cast<std::uint32_t>(r.p[2]);
        return 0;
    }
    case 1028: return GetTcpParams(r);
    case 1029: return Forward(r, false);
    case 1030: return Forward(r, true);
    case 1031: return SetNotify(r);
    case 1035: return AddRoute(r);
    case 1036: return DelRoute(r);
    case 1037: return AddAddress(r);
    case 1038: return DelAddress(r);
    case 1041: return NET_IP::N_INTERNAL.load();
    case 1032: return GetAddressV6(r);
    case 1033: return SetAddressV6(r);
    case 1039: return AddRouteV6(r);
    case 1040: return DelRouteV6(r);
    case 1044: return SetInterfaceId(r);
    case 1045: return GetInterfaceId(r);
    case 1046: return SetAutoconfig(r);
    case 1019: {
        SockHold hold;
        return stores.SHARED_COUNTER;
    }
    case 1020: {
        SockHold hold;
        return ++stores.SHARED_COUNTER;
    }
    case 1021: {
        SockHold hold;
        return --stores.SHARED_COUNTER;
    }
    case 1024: {
        SockHold hold;
        std::int32_t previous = stores.ASYNC_ACTIVE;
        stores.ASYNC_ACTIVE = I32(r.p[0]);
        return previous;
    }
    case 1034: return GetMessage(r);
    case 1042: return GetSlot(r);
    case 1043: return SetSlot(r);
    case 1047:
        return NET_TUN::SET_TUNNEL_ENDPOINTS(Slot(r), static_cast<std::uint32_t>(r.p[1]),
                                             static_cast<std::uint32_t>(r.p[2]));
    case 1048: return GetTunnelEndpoints(r);
    case 2000:
        TRACE.store(static_cast<std::uint16_t>(r.p[0]));
        return 0;
    case 2001: return TRACE.load();
    case 2002: return GetDisplay(r);
    case 2003: return PutDisplay(r);
    default:
        // Numbers no table lists, and those whose module is not part of the stack yet.
        return 0;
    }
}

}  // namespace

std::int32_t SOCK_IO(std::uint32_t n, SockIoRequest& record) {
    std::int32_t result;
    // The switch is read before and after on its own: a change during a
    // blocking call may give one line without the other.
    if (n < SOCKIO::TRACED_BELOW && TRACING(TRACE_SOCKETS)) SOCKIO::DEBUG_CALL(n, record);
    if (SOCKIO::ADMIN_REQUEST(n, record.p[0]) && !VXD_CALLER_IS_ADMIN())
        result = SOCKS::ERROR(WSAEACCES);
    else
        result = Serve(n, record);
    if (n < SOCKIO::TRACED_BELOW && TRACING(TRACE_SOCKETS))
        SOCKIO::DEBUG_RETURN(n, record, result, SOCKS::ERRNO());
    record.error = SOCKS::ERRNO();
    return result;
}
