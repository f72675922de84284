#include "driver/shell/driver_entry.h"

#include <cstring>

#include "driver/net/net_ip.h"
#include "driver/net/net_ipv6.h"
#include "driver/net/vxd_net.h"
#include "driver/services/tracestream.h"
#include "driver/services/vxd.h"
#include "driver/shell/sockio.h"
#include "driver/shell/tcpthread.h"
#include "driver/transport/sock_ip.h"
#include "driver/transport/sock_tcp.h"
#include "driver/transport/sock_udp.h"
#include "driver/transport/socks.h"

namespace {

nt::DeviceObject* device_object = nullptr;
bool unload_clean = true;

void TCP_BEGIN_PROCESS() {}
void TCP_END_PROCESS() { SOCKS::KILLSOCKETS(SOCKS::GET_PROCESS_ID()); }

void DestroyServiceObjects() {
    TRACESTREAM::UNBIND();
    VXD_DESTROYLOCK(display_mutex);
    display_mutex = nullptr;
    VXD_DESTROYLOCK(msg_lock);
    msg_lock = nullptr;
    VXD_DESTROYEVENT(msg_avail);
    msg_avail = nullptr;
}

// The unload's steps after the device handlers are gone; the entry undoes with them too.
void StopEverything() {
    SOCKIO_Unload();
    // The DPC goes only once the adapters that queue it have stopped.
    TCPTHREAD::DoneTcpDpc();
    if (!TCPTHREAD::StopThread()) unload_clean = false;
    TCPTHREAD::DoneEvents();
    DestroyServiceObjects();
}

bool StartIpv6() {
    if (!NET_IPV6::START()) return false;
    SOCK_IP::V6 = {NET_IPV6::ISLOCAL_V6, NET_IPV6::FIND_SOURCE_IP_V6, NET_IPV6::DELHOSTGROUP_V6,
                   [](PACKET* packet, std::uint16_t hop_limit) {
                       return NET_IPV6::IP_SEND_V6(packet, static_cast<std::uint8_t>(hop_limit));
                   },
                   NET_IPV6::ICMP_UNREACHABLE_V6,
                   [](const std::uint8_t* destination) { return NET_IPV6::FIND_MTU_V6(destination); }};
    return true;
}

void StopIpv6() {
    SOCK_IP::V6 = {};
    NET_IPV6::STOP();
}

bool StartSockio() {
    SOCKIO::INIT();
    return true;
}

// The modules in start order. A stop also undoes what a failed start of its
// module did; a module without a stop step has nothing to undo.
struct Module {
    const char* name;
    bool (*start)();
    void (*stop)();
};
const Module kModules[] = {
    {"NET_PKT", NET_PKT::START, NET_PKT::STOP},   {"VXD_NET", VXD_NET::START, VXD_NET::STOP},
    {"NET_IP", NET_IP::START, nullptr},            {"NET_IPV6", StartIpv6, StopIpv6},
    {"SOCK_IP", SOCK_IP::START, SOCK_IP::STOP},   {"SOCK_UDP", SOCK_UDP::START, SOCK_UDP::STOP},
    {"SOCK_TCP", SOCK_TCP::START, SOCK_TCP::STOP}, {"SOCKIO", StartSockio, nullptr},
};
constexpr int kModuleCount = static_cast<int>(sizeof kModules / sizeof kModules[0]);

std::string_view load_failure;

// Stops modules[from-1] down to modules[0].
void StopModulesBelow(int from) {
    for (int i = from - 1; i >= 0; --i)
        if (kModules[i].stop) kModules[i].stop();
}

}  // namespace

bool SOCKIO_Load() {
    TRACESTREAM::BIND(VXD_PUT_DISPLAY);
    for (int i = 0; i < kModuleCount; ++i) {
        if (kModules[i].start()) continue;
        load_failure = kModules[i].name;
        StopModulesBelow(i + 1);
        return false;
    }
    return true;
}

void SOCKIO_Unload() {
    // No engine pass from here on, once one in progress has finished.
    TCPTHREAD::STOP_ENGINE_PASS();
    SOCKIO::DONE();
    StopModulesBelow(kModuleCount);
}

std::string_view LoadFailure() { return load_failure; }

nt::Status DriverEntry(nt::DriverObject* driver, std::string_view /*registry_path*/) {
    nt::Status st = nt::CreateDevice(driver, kDeviceName, nt::FILE_DEVICE_UNKNOWN, &device_object);
    if (!nt::NT_SUCCESS(st)) return st;
    unload_clean = true;

    display_mutex = VXD_CREATELOCK();
    msg_lock = VXD_CREATELOCK();
    msg_avail = VXD_CREATEEVENT();
    TCPTHREAD::InitTcpDpc();
    load_failure = {};
    bool started = display_mutex && msg_lock && msg_avail;
    if (!started) load_failure = "the trace and message locks";
    bool loaded = started && SOCKIO_Load();
    bool events = loaded && TCPTHREAD::InitEvents();
    if (loaded && !events) load_failure = "the protocol thread's event";
    bool thread = events && TCPTHREAD::StartThread();
    if (events && !thread) load_failure = "the protocol thread";
    process_count.store(0);

    driver->create = WinsockOpen;
    driver->close = WinsockClose;
    driver->device_control = WinsockIoControl;
    driver->unload = WinsockUnload;

    st = thread ? nt::CreateSymbolicLink(kLinkName, kDeviceName) : nt::STATUS_INSUFFICIENT_RESOURCES;
    if (!nt::NT_SUCCESS(st)) {
        if (thread) load_failure = "the device's link";
        if (loaded) {
            StopEverything();
        } else {
            // The modules that started were stopped by the load itself.
            TCPTHREAD::DoneTcpDpc();
            DestroyServiceObjects();
        }
        nt::DeleteDevice(device_object);
        device_object = nullptr;
        driver->create = driver->close = driver->device_control = nullptr;
        driver->unload = nullptr;
        return st;
    }
    return st;
}

nt::Status WinsockOpen(nt::DeviceObject*, nt::Irp* irp) {
    TCP_BEGIN_PROCESS();
    process_count.fetch_add(1);
    irp->status = nt::STATUS_SUCCESS;
    irp->information = 0;
    nt::CompleteRequest(irp);
    return nt::STATUS_SUCCESS;
}

nt::Status WinsockClose(nt::DeviceObject*, nt::Irp* irp) {
    process_count.fetch_sub(1);
    TCP_END_PROCESS();
    irp->status = nt::STATUS_SUCCESS;
    irp->information = 0;
    nt::CompleteRequest(irp);
    return nt::STATUS_SUCCESS;
}

nt::Status WinsockIoControl(nt::DeviceObject*, nt::Irp* irp) {
    std::uint32_t function = (irp->control_code & 0x3FFC) >> 2;
    if (function < 0x800) {
        irp->status = nt::STATUS_SUCCESS;
        nt::CompleteRequest(irp);
        return nt::STATUS_SUCCESS;
    }
    if (irp->input_length < sizeof(SockIoRequest) || irp->output_length < sizeof(SockIoRequest) ||
        !irp->system_buffer) {
        // Too short to hold the record: refused without running anything.
        irp->status = nt::STATUS_INVALID_PARAMETER;
        nt::CompleteRequest(irp);
        return nt::STATUS_SUCCESS;
    }
    SockIoRequest record;
    std::memcpy(&record, irp->system_buffer, sizeof record);
    record.result = SOCK_IO(function - 0x800, record);
    std::memcpy(irp->system_buffer, &record, sizeof record);
    irp->information = irp->output_length;
    irp->status = nt::STATUS_SUCCESS;
    nt::CompleteRequest(irp);
    return nt::STATUS_SUCCESS;
}

void WinsockUnload(nt::DriverObject*) {
    StopEverything();
    nt::DeleteSymbolicLink(kLinkName);
    nt::DeleteDevice(device_object);
    device_object = nullptr;
}

bool UnloadWasClean() { return unload_clean; }
