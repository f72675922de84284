// The NDIS adapter interface. Attaching opens the adapter through the
// binding, sending and receiving go through the binding's copies, and
// multicast membership switches the adapter's packet filter.
//
// No NDIS request is issued under a lock of the stack: the multicast calls
// come from the host-group tables under the socket lock, so they only record
// the mode they call for, and the protocol thread hands the filter to NDIS in
// its cycle, outside the engine pass, without waiting for it.
#include "driver/net/vxd_net.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "driver/services/hex.h"
#include "driver/services/ipdef.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/services/vxd_hooks.h"

namespace VXD_NET {

std::int32_t n_attached = 0;
std::uint8_t NDIS_PRESENT = 0;
VXD_SEM::TIMER_OBJECT NDIS_TIMER;

namespace {

constexpr std::uint32_t FILTER_DIRECTED_BROADCAST = 0x09;
constexpr std::uint32_t FILTER_ALL_MULTICAST = 0x0D;
constexpr std::uint32_t FILTER_PROMISCUOUS = 0x20;
constexpr std::uint32_t MAX_FRAME = 1514;
constexpr std::uint32_t MIN_LINK_MTU = 68;  // the least IPv4 works with
// A wait re-reads the clock at least this often, so a moved clock is seen.
constexpr std::int32_t WAIT_SLICE_MS = 100;
constexpr std::int32_t MAX_ADAPTERS = 32;
constexpr std::int32_t MAX_LEFT_BEHIND = 32;

// Attaching, detaching, the protocol registration and the adapters left
// behind: one at a time.
std::mutex attach_lock;
bool registered = false;

// NDIS_TIMER's event against its destruction at the module stop, for
// completions that arrive on NDIS's threads.
std::mutex timer_lock;

// The attached adapter interfaces, which the protocol thread visits; an
// interface leaves the list before it releases its adapter.
std::mutex adapters_lock;
VxDDriver* adapters[MAX_ADAPTERS] = {};

// An adapter whose interface went while a request on it was still NDIS's:
// kept, with the request's record (NDIS writes into it), until the request
// completes, and then closed. (An open that outlives its wait needs nothing
// of ours: the binding keeps that block until NDIS completes it.)
struct LeftBehind {
    NdisHandle block;
    NdisRequestRecord* record;
    std::uint32_t size;
};
LeftBehind left_behind[MAX_LEFT_BEHIND] = {};
std::int32_t n_left_behind = 0;  // guarded by attach_lock

std::uint32_t FilterOf(std::uint8_t mode) {
    switch (mode) {
    case 0: return FILTER_DIRECTED_BROADCAST;
    case 1: return FILTER_ALL_MULTICAST;
    case 2: return FILTER_PROMISCUOUS;
    default: return 0;
    }
}

void Completed(void*) { SIGNAL_TIMER(); }

// Waits on NDIS_TIMER's event for at most ms; false when nothing set it.
bool WaitTimer(std::int32_t ms) {
    EventHandle event;
    {
        std::lock_guard<std::mutex> hold(timer_lock);
        event = NDIS_TIMER.event;
        if (!event) return false;
        VXD_REFERENCEEVENT(event);
    }
    bool woken = VXD_WAITEVENTTIMEOUT(event, ms);
    VXD_DEREFERENCEEVENT(event);
    return woken;
}

std::uint8_t* DataOf(NdisRequestRecord* record) {
    return reinterpret_cast<std::uint8_t*>(record) + offsetof(NdisRequestRecord, data);
}

std::uint32_t RecordSize(std::uint32_t length) {
    std::uint32_t size = static_cast<std::uint32_t>(offsetof(NdisRequestRecord, data)) + length;
    return size < sizeof(NdisRequestRecord) ? static_cast<std::uint32_t>(sizeof(NdisRequestRecord)) : size;
}

NdisRequestRecord* NewRecord(std::uint32_t oid, const std::uint8_t* buffer, std::uint32_t length, bool set,
                             std::uint32_t& size) {
    size = RecordSize(length);
    void* block = VXD_NEWNONPAGED(size);
    if (!block) return nullptr;
    std::memset(block, 0, size);
    auto* record = static_cast<NdisRequestRecord*>(block);
    record->oid = oid;
    record->length = length;
    if (set && length) std::memcpy(DataOf(record), buffer, length);
    return record;
}

void FreeRecord(NdisRequestRecord*& record, std::uint32_t size) {
    if (record) VXD_FREEMEM(record, size);
    record = nullptr;
}

// attach_lock held. With the table full the record and block are never
// freed: that leaks, where freeing would let NDIS complete into freed memory.
void LeaveBehind(NdisHandle block, NdisRequestRecord* record, std::uint32_t size) {
    TRACESTREAM::LINE("NDIS: request still pending, adapter ", HEX::HEXPTR(block), " kept until it completes");
    if (n_left_behind >= MAX_LEFT_BEHIND) return;
    left_behind[n_left_behind++] = {block, record, size};
}

// attach_lock held: closes the adapters whose pending operation has ended.
// `last_wait` gives each still pending one a final wait first (module stop).
void ReleaseLeftBehind(bool last_wait) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < n_left_behind; ++i) {
        LeftBehind e = left_behind[i];
        std::uint32_t status = VXD_GET_PENDING_RESULT(e.block);
        if (status == NDIS_STATUS_PENDING && last_wait) status = VXD_WAITCOMPLETE(e.block);
        if (status == NDIS_STATUS_PENDING) {
            left_behind[kept++] = e;
            continue;
        }
        FreeRecord(e.record, e.size);
        const std::int32_t closed = VXD_NDIS_CLOSE(e.block);
        if (closed != 0)
            TRACESTREAM::LINE("NDIS: close adapter failed... ret = ", HEX::HEX8(static_cast<std::uint32_t>(closed)));
    }
    for (std::int32_t i = kept; i < n_left_behind; ++i) left_behind[i] = {};
    n_left_behind = kept;
}

// Registration follows the adapters: it goes when the last attached one has
// gone (attach_lock held). Deregistering ends every binding and aborts what
// NDIS still held, so the adapters left behind can go with it.
void DropRegistrationIfUnused() {
    if (n_attached > 0 || !registered) return;
    VXD_NET_FINISH();
    registered = false;
    ReleaseLeftBehind(false);
    TRACESTREAM::LINE("NDIS Closed");
}

void List(VxDDriver* drvr) {
    std::lock_guard<std::mutex> hold(adapters_lock);
    for (VxDDriver*& slot : adapters)
        if (!slot) {
            slot = drvr;
            return;
        }
}

void Unlist(VxDDriver* drvr) {
    std::lock_guard<std::mutex> hold(adapters_lock);  // also waits out a visit in progress
    for (VxDDriver*& slot : adapters)
        if (slot == drvr) slot = nullptr;
}

std::int32_t OpenNamed(NdisHandle& handle, const ShortString& name) {
    std::string text = name.str();  // zero-terminated
    return VXD_NDIS_OPEN(handle, text.c_str());
}

}  // namespace

void SIGNAL_TIMER() {
    std::lock_guard<std::mutex> hold(timer_lock);
    NDIS_TIMER.SIGNAL();
}

bool START() {
    std::lock_guard<std::mutex> serial(attach_lock);
    NDIS_PRESENT = VXD_NDIS_LOADED() ? 1 : 0;
    TRACESTREAM::LINE(NDIS_PRESENT ? "NDIS is loaded." : "NDIS is not loaded.");
    {
        std::lock_guard<std::mutex> hold(timer_lock);
        NDIS_TIMER.INIT();
    }
    n_attached = 0;
    registered = false;
    n_left_behind = 0;
    {
        std::lock_guard<std::mutex> hold(adapters_lock);
        for (VxDDriver*& slot : adapters) slot = nullptr;
    }
    VXD_SET_WAITCOMPLETE(VXD_WAITCOMPLETE);
    VXD_HOOKS::NDIS_TIMER_SIGNAL.store(SIGNAL_TIMER);
    VXD_HOOKS::NDIS_DEFERRED_WORK.store(DEFERRED_WORK);
    return NDIS_TIMER.event != nullptr;
}

void STOP() {
    VXD_HOOKS::NDIS_DEFERRED_WORK.store(nullptr);
    {
        std::lock_guard<std::mutex> hold(adapters_lock);  // a visit in progress ends first
    }
    {
        std::lock_guard<std::mutex> serial(attach_lock);
        ReleaseLeftBehind(true);
        if (n_attached > 0 || registered) {
            VXD_NET_FINISH();
            registered = false;
            ReleaseLeftBehind(false);
            TRACESTREAM::LINE("NDIS Closed");
        }
        if (n_left_behind > 0) TRACESTREAM::LINE("NDIS: ", n_left_behind, " adapter(s) still pending at unload");
    }
    VXD_HOOKS::NDIS_TIMER_SIGNAL.store(nullptr);
    std::lock_guard<std::mutex> hold(timer_lock);
    NDIS_TIMER.DONE();
}

void DEFERRED_WORK() {
    {
        std::lock_guard<std::mutex> hold(adapters_lock);
        for (VxDDriver* drvr : adapters)
            if (drvr) drvr->APPLY_FILTER();
    }
    // An attach or detach in progress has the lock: the next cycle looks again.
    std::unique_lock<std::mutex> serial(attach_lock, std::try_to_lock);
    if (!serial.owns_lock() || n_left_behind == 0) return;
    ReleaseLeftBehind(false);
}

std::int32_t LEFT_BEHIND() {
    std::lock_guard<std::mutex> serial(attach_lock);
    return n_left_behind;
}

}  // namespace VXD_NET

using VXD_NET::NDIS_PRESENT;
using VXD_NET::NDIS_TIMER;

std::uint32_t VXD_WAITCOMPLETE(NdisHandle block) {
    TRACESTREAM::WRITE("Waiting for operation to complete...");
    // Shown while the wait lasts, not only with its end.
    TRACESTREAM::FLUSH();
    {
        std::lock_guard<std::mutex> hold(VXD_NET::timer_lock);
        NDIS_TIMER.START(VXD_NET::WAIT_LIMIT_MS);
    }
    // Each waiter keeps its own deadline: another wait may re-arm the timer.
    const std::uint32_t deadline = VXD_SEM::FUTURE(VXD_NET::WAIT_LIMIT_MS);
    std::uint32_t status = VXD_GET_PENDING_RESULT(block);
    while (status == NDIS_STATUS_PENDING && !VXD_SEM::ELAPSED(deadline)) {
        std::int32_t left = static_cast<std::int32_t>(deadline - VXD_SEM::MSECS());
        if (left > VXD_NET::WAIT_SLICE_MS) left = VXD_NET::WAIT_SLICE_MS;
        if (left < 1) left = 1;
        bool woken = VXD_NET::WaitTimer(left);
        status = VXD_GET_PENDING_RESULT(block);
        // A cancelled caller's waits return at once: it is not kept spinning.
        if (!woken && status == NDIS_STATUS_PENDING && VXD_CALLER_GONE()) break;
    }
    TRACESTREAM::WRITE(" done (status=");
    TRACESTREAM::WRITE(HEX::HEX8(status));
    TRACESTREAM::WRITE(")");
    TRACESTREAM::WRITELN();
    {
        std::lock_guard<std::mutex> hold(VXD_NET::timer_lock);
        NDIS_TIMER.RESET();
    }
    return status;
}

// ---- The interface object

VxDDriver::VxDDriver(std::int32_t kind_value, const ShortString& name_value, std::int32_t buffer_count,
                     std::uint16_t mtu_value)
    : Driver(kind_value, name_value, buffer_count, mtu_value) {
    no_arp = 0;
}

VxDDriver::~VxDDriver() {
    // DONE is the clean-up; this only catches an object deleted without it.
    if (binding) VxDDriver::DONE();
}

bool VxDDriver::ATTACH() {
    using namespace VXD_NET;
    if (!NDIS_PRESENT) return false;
    std::lock_guard<std::mutex> serial(attach_lock);
    if (n_attached == 0 && !registered) {
        VXD_NET_START();  // its status is not looked at: the open says what matters
        registered = true;
        TRACESTREAM::LINE("NDIS opened");
    }
    ++n_attached;
    TRACESTREAM::LINE("NDIS: open adapter ", name);

    NdisHandle handle = nullptr;
    std::int32_t status = -1;
    if (name.view() == "*") {
        for (std::uint32_t k = 0; k <= 64; ++k) {
            name = HEX::HEX4(k);
            status = OpenNamed(handle, name);
            if (status == static_cast<std::int32_t>(NDIS_STATUS_SUCCESS) ||
                status == static_cast<std::int32_t>(NDIS_STATUS_PENDING))
                break;
        }
    } else {
        status = OpenNamed(handle, name);
    }
    std::uint32_t final_status = static_cast<std::uint32_t>(status);
    if (handle) {
        // Set before the wait reads the status, so no completion is missed.
        VXD_SET_COMPLETION_EVENT(handle, Completed, nullptr);
        if (final_status == NDIS_STATUS_PENDING) final_status = VXD_WAITCOMPLETE(handle);
    }
    const bool ok = handle && final_status == NDIS_STATUS_SUCCESS;
    if (!ok && handle) {
        // A pending open that failed holds no adapter: only its block goes. One
        // still pending passes to the binding, which keeps the block until NDIS
        // completes it (and closes the adapter if it did open).
        VXD_NDIS_CLOSE(handle);
        handle = nullptr;
    }
    binding = handle;
    TRACESTREAM::LINE("NDIS Handle = ", HEX::HEXPTR(binding), " ok=", ok ? 1 : 0, " status=",
                      HEX::HEX8(final_status));
    if (!ok) {
        --n_attached;
        DropRegistrationIfUnused();
        return false;
    }

    std::memset(mac, 0x77, sizeof mac);
    std::uint32_t length = sizeof mac;
    PACKETREQUEST(OID_802_3_CURRENT_ADDRESS, mac, length, false);  // a failed query leaves 77:77:...
    TRACESTREAM::LINE("My ether = ", IPDEF::ETHER_STR(IPDEF::MacIn(mac, 6)));
    CARRY_LINK_MTU();
    // Modified EUI-64: the universal/local bit inverted, FF FE in the middle.
    interface_id[0] = static_cast<std::uint8_t>(mac[0] ^ 0x02);
    interface_id[1] = mac[1];
    interface_id[2] = mac[2];
    interface_id[3] = 0xFF;
    interface_id[4] = 0xFE;
    interface_id[5] = mac[3];
    interface_id[6] = mac[4];
    interface_id[7] = mac[5];
    SET_MODE(0);
    state.store(ifsOnline);
    List(this);
    return true;
}

void VxDDriver::DONE() {
    using namespace VXD_NET;
    if (NDIS_PRESENT) {
        Unlist(this);
        std::lock_guard<std::mutex> serial(attach_lock);
        const bool held = binding != nullptr;
        if (held) RELEASE_NDIS();
        TRACESTREAM::LINE("n_attached = ", n_attached);
        if (held) {
            --n_attached;
            DropRegistrationIfUnused();
        }
    }
    Driver::DONE();
}

// attach_lock held, the interface off the protocol thread's list.
void VxDDriver::RELEASE_NDIS() {
    std::lock_guard<std::mutex> one(request_lock);
    NdisHandle block = binding;
    if (!SETTLE_REQUEST()) {
        VXD_WAITCOMPLETE(block);
        if (!SETTLE_REQUEST()) {
            // Closing now would let the request complete into a freed block and record.
            VXD_NET::LeaveBehind(block, in_flight.record, in_flight.size);
            in_flight = {};
            binding = nullptr;
            return;
        }
    }
    binding = nullptr;
    std::int32_t status = VXD_NDIS_CLOSE(block);
    if (status != 0)
        TRACESTREAM::LINE("NDIS: close adapter failed... ret = ", HEX::HEX8(static_cast<std::uint32_t>(status)));
}

// The MTU never exceeds what the adapter's frames carry; a link set above
// that loses its larger frames, which is said once here.
void VxDDriver::CARRY_LINK_MTU() {
    std::uint32_t link = 0;
    std::uint32_t length = sizeof link;
    if (!PACKETREQUEST(OID_QUENLO_LINK_MTU, reinterpret_cast<std::uint8_t*>(&link), length, false)) return;
    if (link > largest_mtu) {
        TRACESTREAM::LINE("NDIS: adapter ", name, " link MTU ", static_cast<std::int64_t>(link), " above ",
                          static_cast<std::int64_t>(largest_mtu), ": its longer frames are lost");
    } else if (link >= VXD_NET::MIN_LINK_MTU && link < largest_mtu) {
        largest_mtu = static_cast<std::uint16_t>(link);
        mtu.store(largest_mtu);
    }
}

bool VxDDriver::SEND_RAW(PACKET*& packet) {
    // A lost adapter would take the frame and lose it: refused at once instead.
    if (!packet || !binding || !NDIS_PRESENT || VXD_MEDIA_LOST(binding)) return false;
    const std::uint8_t* frame = reinterpret_cast<const std::uint8_t*>(packet) + offsetof(PACKET, frame);
    // The binding copies the frame: the packet stays the caller's.
    return VXD_SEND_PKT(binding, frame, packet->length) > 0;
}

bool VxDDriver::RECV_RAW(PACKET*& packet, PACKET_POOL& target) {
    if (!binding || !NDIS_PRESENT) return false;
    // Noticed in the pass, once: the link is down from here on.
    if (!adapter_lost && VXD_MEDIA_LOST(binding)) {
        adapter_lost = true;
        state.store(ifsDown);
        TRACESTREAM::LINE("NDIS: adapter ", name, " lost");
    }
    PACKET* p = target.GET_FREE(0);
    if (!p) {
        TRACESTREAM::LINE("VxDDriver.recv queue exhausted.");
        return false;  // the frame stays in the ring for a later pass
    }
    std::size_t room = p->capacity();
    std::int32_t max = static_cast<std::int32_t>(room < VXD_NET::MAX_FRAME ? room : VXD_NET::MAX_FRAME);
    std::uint8_t* frame = reinterpret_cast<std::uint8_t*>(p) + offsetof(PACKET, frame);
    std::int32_t n = VXD_RECV_PKT(binding, frame, max);
    if (n > 0) {
        p->length = static_cast<std::uint16_t>(n);
        packet = p;
        return true;
    }
    RELEASE(p);
    packet = nullptr;
    return false;
}

void VxDDriver::ADD_MULTICAST(const std::uint8_t[6]) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        if (multicast_users == 0 && mode == 0) {
            mode = 1;
            changed = true;
        }
        if (multicast_users < INT32_MAX) ++multicast_users;
    }
    if (changed) VXD_TCPCALLBACK();  // the protocol thread applies it now, not at its next tick
}

void VxDDriver::DEL_MULTICAST(const std::uint8_t[6]) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        // A drop without a membership changes nothing: the count never goes below zero.
        if (multicast_users <= 0) return;
        --multicast_users;
        if (multicast_users == 0 && mode == 1) {
            mode = 0;
            changed = true;
        }
    }
    if (changed) VXD_TCPCALLBACK();
}

void VxDDriver::SET_MODE(std::uint8_t new_mode) {
    {
        std::lock_guard<std::mutex> hold(state_lock);
        mode = new_mode;
    }
    std::uint32_t filter = VXD_NET::FilterOf(new_mode);
    if (filter) PACKETSETFILTER(filter);
}

bool VxDDriver::PACKETSETFILTER(std::uint32_t filter) {
    std::uint8_t value[4];
    std::memcpy(value, &filter, 4);  // an NDIS ULONG, in machine order
    std::uint32_t length = 4;
    return PACKETREQUEST(OID_GEN_CURRENT_PACKET_FILTER, value, length, true);
}

bool VxDDriver::PACKETREQUEST(std::uint32_t oid, std::uint8_t* buffer, std::uint32_t& length, bool set) {
    if (!binding || !NDIS_PRESENT || (!buffer && length)) return false;
    std::lock_guard<std::mutex> one(request_lock);
    // The adapter's one request structure is still NDIS's: nothing new can go out.
    if (!SETTLE_REQUEST()) return false;
    std::uint32_t size = 0;
    NdisRequestRecord* record = VXD_NET::NewRecord(oid, buffer, length, set, size);
    if (!record) return false;
    const bool filter_request = set && oid == OID_GEN_CURRENT_PACKET_FILTER && length == 4;
    std::uint32_t filter = 0;
    if (filter_request) {
        std::memcpy(&filter, buffer, 4);
        filter_tried = filter;
    }
    std::uint32_t status = static_cast<std::uint32_t>(VXD_NDIS_REQUEST(binding, set, record));
    if (status == NDIS_STATUS_PENDING) status = VXD_WAITCOMPLETE(binding);
    if (status == NDIS_STATUS_PENDING) {
        in_flight = {record, size, filter};  // freed when NDIS completes it
        return false;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        if (!set && length) std::memcpy(buffer, VXD_NET::DataOf(record), length);
        if (filter_request) filter_set.store(filter);
    }
    VXD_NET::FreeRecord(record, size);
    return status == NDIS_STATUS_SUCCESS;
}

// request_lock held.
bool VxDDriver::SETTLE_REQUEST() {
    if (!in_flight.record) return true;
    std::uint32_t status = VXD_GET_PENDING_RESULT(binding);
    if (status == NDIS_STATUS_PENDING) return false;
    if (in_flight.filter && status == NDIS_STATUS_SUCCESS) filter_set.store(in_flight.filter);
    VXD_NET::FreeRecord(in_flight.record, in_flight.size);
    in_flight = {};
    return true;
}

void VxDDriver::APPLY_FILTER() {
    std::unique_lock<std::mutex> one(request_lock, std::try_to_lock);
    if (!one.owns_lock() || !binding || !SETTLE_REQUEST()) return;
    std::uint8_t wanted_mode;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        wanted_mode = mode;
    }
    const std::uint32_t wanted = VXD_NET::FilterOf(wanted_mode);
    if (wanted == 0 || wanted == filter_tried) return;
    std::uint8_t value[4];
    std::memcpy(value, &wanted, 4);
    std::uint32_t size = 0;
    NdisRequestRecord* record = VXD_NET::NewRecord(OID_GEN_CURRENT_PACKET_FILTER, value, 4, true, size);
    if (!record) return;  // tried again next cycle
    filter_tried = wanted;
    std::uint32_t status = static_cast<std::uint32_t>(VXD_NDIS_REQUEST(binding, true, record));
    if (status == NDIS_STATUS_PENDING) {
        in_flight = {record, size, wanted};
        return;
    }
    if (status == NDIS_STATUS_SUCCESS) filter_set.store(wanted);
    VXD_NET::FreeRecord(record, size);
}
