// The interface table, attaching the IP layer, and the engine pass.
#include "driver/net/net_ip.h"

#include <mutex>
#include <new>
#include <vector>

#include "driver/net/net_tun.h"
#include "driver/net/vxd_net.h"
#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/strings.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"

namespace NET_IP {

std::int32_t IP_BUFFERS = 64;
std::int32_t IP_LARGE_BUFFERS = 10;
std::uint16_t REASM_TIMEOUT = 5000;
std::uint8_t RIP_ENABLED = 1;
std::uint8_t FORWARD_ALL = 0;
std::uint8_t RESET_INVALID_PORT = 1;

Driver* DRVR[MAX_DRIVERS + 1] = {};
std::atomic<std::uint8_t> N_INTERNAL{0};
Driver* DEF_DRVR = nullptr;
Driver* DUMMY = nullptr;
std::uint8_t ATTACHED = 0;
PACKET_POOL IP_Q;
PACKET_POOL LARGE_Q;
std::uint32_t SESSION_START = 0;
std::uint32_t IP_DROPPED = 0;

DeliverHook IP_DELIVER = DEFAULT_DELIVER;
DeliverHook IP_DELIVER_V6 = nullptr;
ProcessHook IP_PROCESS = DEFAULT_PROCESS;
FilterHook FILTER_PROC = nullptr;
V6InputHook IP_PROCESS_V6 = nullptr;
V6PollHook IPV6_POLL = nullptr;
V6DriverHook FORGET_DRIVER_V6 = nullptr;
V6PollHook IPV6_DETACH = nullptr;
TunnelMatchHook FIND_TUNNEL_V4 = nullptr;

namespace {

// Adding and deleting interfaces happen one at a time, outermost of all
// locks: an adapter's attach, detach and filter requests run outside the
// socket lock and IP_LOCK, and the object cannot go away meanwhile.
std::mutex driver_change;

LockHook table_enter = nullptr;
LockHook table_leave = nullptr;
bool POLL_BUSY = false;

// DUMMY lives in NET_IP's own storage, not in the module heap.
alignas(Driver) unsigned char dummy_storage[sizeof(Driver)];

const std::uint8_t ND_MULTICAST_MAC[6] = {0x33, 0x33, 0xFF, 0x00, 0x00, 0x01};

// Table changes: the pass's lock first, then IP_LOCK.
struct TableHold {
    TableHold() {
        if (table_enter) table_enter();
        NET_PKT::IP_LOCK.ENTER();
    }
    ~TableHold() {
        NET_PKT::IP_LOCK.LEAVE();
        if (table_leave) table_leave();
    }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
};

// What still refers to an interface that leaves the table.
void Forget(Driver* drvr) {
    DEL_ROUTES_DRIVER(drvr);
    HOSTGROUPS_FORGET(drvr);
    if (FORGET_DRIVER_V6) FORGET_DRIVER_V6(drvr);
}

void Dispose(Driver* drvr) {
    drvr->DONE();
    delete drvr;
}

}  // namespace

void SET_TABLE_LOCK(LockHook enter, LockHook leave) {
    table_enter = enter;
    table_leave = leave;
}

bool DEFAULT_DELIVER(PACKET*&) { return true; }

std::int32_t IP_ADD_DRIVER(const ShortString& name, std::int32_t kind, std::int32_t buffer_count) {
    if (kind < 1 || kind > NET_TUN::KIND_TUNNEL) return -1;
    // Every buffer is a block of about 3 KB taken at once: an absurd count is refused.
    if (buffer_count < 0 || buffer_count > 1024) return -1;
    Driver* drvr = kind == 1 ? new VxDDriver(kind, name, buffer_count, 1500)
                   : kind == NET_TUN::KIND_TUNNEL ? new TunnelDriver(kind, name, buffer_count, 1500)
                   : new Driver(kind, name, buffer_count, 1500);
    if (!drvr) return -1;
    std::lock_guard<std::mutex> serial(driver_change);
    TRACESTREAM::LINE("Driver Attach");
    if (!drvr->ATTACH()) {
        TRACESTREAM::LINE("Attach failed. Disposing driver");
        Dispose(drvr);
        TRACESTREAM::LINE("dispose done.");
        return -1;
    }
    std::int32_t slot = 0;
    std::int32_t highest;
    {
        TableHold hold;
        std::int32_t n = N_INTERNAL.load();
        for (std::int32_t i = 1; i <= n; ++i)
            if (!DRVR[i]) {
                slot = i;
                break;
            }
        if (slot == 0 && n < MAX_DRIVERS) {
            slot = n + 1;
            // The slot is filled before the count covers it, so readers never see an empty new slot.
            DRVR[slot] = drvr;
            N_INTERNAL.store(static_cast<std::uint8_t>(slot));
        }
        if (slot != 0) {
            DRVR[slot] = drvr;
            if (N_INTERNAL.load() == 1) DEF_DRVR = drvr;
        }
        highest = N_INTERNAL.load();
    }
    if (slot == 0) {
        drvr->DETACH();
        Dispose(drvr);
        return -1;
    }
    // An adapter switches its filter here, with no lock of the stack held.
    drvr->ADD_MULTICAST(ND_MULTICAST_MAC);
    TRACESTREAM::LINE("Add driver = ", highest, ' ', HEX::HEXPTR(drvr), ' ', buffer_count);
    return slot;
}

std::int32_t IP_DEL_DRIVER(std::int32_t slot) {
    Driver* drvr;
    std::lock_guard<std::mutex> serial(driver_change);
    {
        // Checked under the lock, so two deletes of one slot cannot both go on.
        TableHold hold;
        if (slot < 1 || slot > N_INTERNAL.load() || !DRVR[slot]) return -1;
        drvr = DRVR[slot];
        DRVR[slot] = nullptr;
        std::int32_t n = N_INTERNAL.load();
        while (n > 0 && !DRVR[n]) --n;
        N_INTERNAL.store(static_cast<std::uint8_t>(n));
        if (DEF_DRVR == drvr) {
            DEF_DRVR = DUMMY;
            for (std::int32_t i = 1; i <= n; ++i)
                if (DRVR[i]) {
                    DEF_DRVR = DRVR[i];
                    break;
                }
        }
        Forget(drvr);
    }
    // Unlinked under the pass's lock: no pass or send can reach it any more.
    drvr->DETACH();
    Dispose(drvr);
    return 0;
}

bool IP_ATTACH(const ShortString& text) {
    REASM_INIT();
    ATTACHED = 1;
    IP_Q.INIT(IP_BUFFERS, 1500);
    LARGE_Q.INIT(IP_LARGE_BUFFERS, 8232);
    DEF_DRVR = DUMMY;
    ShortString rest = text;
    std::uint32_t address = IPDEF::STR_IP(STRINGS::PARSE(rest));
    std::uint32_t mask = IPDEF::STR_IP(STRINGS::PARSE(rest));
    std::uint32_t gateway = IPDEF::STR_IP(STRINGS::PARSE(rest));
    ADDRESS_ENTRY& e = DUMMY->addresses[1];
    e.address = address;
    e.mask = mask;
    e.gateway = gateway;
    e.network = address & mask;
    return true;
}

void IP_DETACH() {
    if (!ATTACHED) return;
    std::lock_guard<std::mutex> serial(driver_change);
    std::vector<Driver*> gone;
    {
        TableHold hold;
        REASM_DONE();
        if (IPV6_DETACH) IPV6_DETACH();
        std::int32_t n = N_INTERNAL.load();
        for (std::int32_t i = 1; i <= n; ++i) {
            if (!DRVR[i]) continue;
            gone.push_back(DRVR[i]);
            Forget(DRVR[i]);
            DRVR[i] = nullptr;
        }
        N_INTERNAL.store(0);
        DEF_DRVR = DUMMY;
    }
    for (Driver* d : gone) {
        d->DETACH();
        Dispose(d);
    }
    IP_Q.DONE();
    LARGE_Q.DONE();
    ATTACHED = 0;
}

bool DEFAULT_PROCESS() {
    if (POLL_BUSY) return false;
    POLL_BUSY = true;
    bool took = false;
    std::int32_t n = N_INTERNAL.load();
    for (std::int32_t slot = 1; slot <= n; ++slot) {
        Driver* drvr = DRVR[slot];
        if (!drvr) continue;
        drvr->BEGINPOLL();
        CHECK_REASM_TIMEOUT();
        PACKET* packet = drvr->RECV(IP_Q);
        bool from_wire = true;
        if (!packet) {
            packet = IP_Q.queue.GET();
            from_wire = packet && !packet->loopback;
        }
        if (packet) {
            took = true;
            std::uint8_t version = static_cast<std::uint8_t>(packet->length > ETH_HEADER ? packet->ip()[0] >> 4 : 0);
            if (version == 4)
                IP_PROCESS_V4(packet, slot, from_wire);
            else if (version == 6 && IP_PROCESS_V6)
                IP_PROCESS_V6(packet, slot, from_wire);
            RELEASE(packet);
        }
        drvr->ENDPOLL();
    }
    POLL_BUSY = false;
    if (RIP_ENABLED) PROCESS_RIP();
    if (IPV6_POLL) IPV6_POLL();
    return took;
}

std::uint32_t SESSION_TIME() { return VXD_SEM::MSECS() - SESSION_START; }

bool START() {
    SESSION_START = VXD_SEM::MSECS();
    IP_Q.RESET();
    LARGE_Q.RESET();
    IP_DELIVER = DEFAULT_DELIVER;
    IP_PROCESS = DEFAULT_PROCESS;
    DUMMY = ::new (dummy_storage) Driver(1, ShortString("DUMMY"), 0, 1500);
    DEF_DRVR = nullptr;
    N_INTERNAL.store(0);
    for (auto& d : DRVR) d = nullptr;
    IP_DROPPED = 0;
    FIND_TUNNEL_V4 = NET_TUN::FIND_TUNNEL_V4;
    ROUTE_START();
    RIP_START();
    return true;
}

}  // namespace NET_IP
