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

constexpr std::string_view kDeviceName = "\\Device\\zelk_nt";
constexpr std::string_view kLinkName = "\\DosDevices\\ZELKNT";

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

}  // namespace

bool SOCKIO_Load() {
    TRACESTREAM::BIND(VXD_PUT_DISPLAY);
    if (!NET_PKT::START()) return false;
    VXD_NET::START();
    NET_IP::START();
    if (!NET_IPV6::START()) return false;
    SOCK_IP::V6 = {NET_IPV6::ISLOCAL_V6, NET_IPV6::FIND_SOURCE_IP_V6, NET_IPV6::DELHOSTGROUP_V6,
                   [](PACKET* packet, std::uint16_t hop_limit) {
                       return NET_IPV6::IP_SEND_V6(packet, static_cast<std::uint8_t>(hop_limit));
                   },
                   NET_IPV6::ICMP_UNREACHABLE_V6,
                   [](const std::uint8_t* destination) { return NET_IPV6::FIND_MTU_V6(destination); }};
    if (!SOCK_IP::START()) return false;
    if (!SOCK_UDP::START()) return false;
    if (!SOCK_TCP::START()) return false;
    SOCKIO::INIT();
    return true;
}

void SOCKIO_Unload() {
    // No engine pass from here on, once one in progress has finished.
    TCPTHREAD::STOP_ENGINE_PASS();
    SOCKIO::DONE();
    SOCK_TCP::STOP();
    SOCK_UDP::STOP();
    SOCK_IP::STOP();
    SOCK_IP::V6 = {};
    NET_IPV6::STOP();
    VXD_NET::STOP();
    NET_PKT::STOP();
}

nt::Status DriverEntry(nt::DriverObject* driver, std::string_view /*registry_path*/) {
    nt::Status st = nt::CreateDevice(driver, kDeviceName, nt::FILE_DEVICE_UNKNOWN, &device_object);
    if (!nt::NT_SUCCESS(st)) return st;
    unload_clean = true;

    display_mutex = VXD_CREATELOCK();
    msg_lock = VXD_CREATELOCK();
    msg_avail = VXD_CREATEEVENT();
    TCPTHREAD::InitTcpDpc();
    bool started = display_mutex && msg_lock && msg_avail;
    bool loaded = started && SOCKIO_Load();
    bool events = loaded && TCPTHREAD::InitEvents();
    bool thread = events && TCPTHREAD::StartThread();
    process_count.store(0);

    driver->create = WinsockOpen;
    driver->close = WinsockClose;
    driver->device_control = WinsockIoControl;
    driver->unload = WinsockUnload;

    st = thread ? nt::CreateSymbolicLink(kLinkName, kDeviceName) : nt::STATUS_INSUFFICIENT_RESOURCES;
    if (!nt::NT_SUCCESS(st)) {
        if (loaded) {
            StopEverything();
        } else {
            SOCK_UDP::STOP();
            SOCK_IP::STOP();
            SOCK_IP::V6 = {};
            NET_IPV6::STOP();
            NET_PKT::STOP();
            TCPTHREAD::DoneEvents();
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
