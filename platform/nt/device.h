// The I/O manager: driver and device objects, requests, symbolic links, and the
// system that loads one driver, serves its device to client processes over a
// SOCK_SEQPACKET socket under the object root, and unloads it.
//
// Object names map onto the root folder: "\Device\zelk_nt" is the listening
// socket ROOT/Device/zelk_nt and "\DosDevices\ZELKNT" the symlink
// ROOT/DosDevices/ZELKNT to it.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/nt/status.h"

namespace nt {

struct Irp {
    std::uint32_t control_code = 0;
    void* system_buffer = nullptr;  // input and output share it (buffered transfer)
    std::size_t input_length = 0;
    std::size_t output_length = 0;
    std::size_t information = 0;  // bytes returned
    Status status = STATUS_PENDING;
};

struct DeviceObject;
struct DriverObject;

using DispatchRoutine = Status (*)(DeviceObject* device, Irp* irp);
using UnloadRoutine = void (*)(DriverObject* driver);
using DriverEntryRoutine = Status (*)(DriverObject* driver, std::string_view registry_path);

struct DriverObject {
    DispatchRoutine create = nullptr;
    DispatchRoutine close = nullptr;
    DispatchRoutine device_control = nullptr;
    UnloadRoutine unload = nullptr;
};

constexpr std::uint32_t FILE_DEVICE_UNKNOWN = 0x22;

// The device's listening socket is bound here, but connections are taken only
// after the entry routine returned.
Status CreateDevice(DriverObject* driver, std::string_view name, std::uint32_t device_type,
                    DeviceObject** device);
void DeleteDevice(DeviceObject* device);
Status CreateSymbolicLink(std::string_view link, std::string_view device_name);
Status DeleteSymbolicLink(std::string_view link);
// Completing is how a dispatch routine hands the request back; the reply goes
// out after the routine returned.
void CompleteRequest(Irp* irp);

// Maps an object name ("\Device\zelk_nt") to its path under the root.
std::string ObjectPath(std::string_view name);
// The same under a root folder given.
std::string ObjectPathIn(const std::string& root, std::string_view name);
// The longest path a socket can be bound or connected to.
constexpr std::size_t kSocketNameMax = sizeof(sockaddr_un::sun_path) - 1;

struct SystemOptions {
    std::string root;        // the object root folder
    gid_t users_group = static_cast<gid_t>(-1);  // may open the device (-1: owner only)
    gid_t admin_group = static_cast<gid_t>(-1);  // administrators besides root (-1: none)
    // Called once the device is served, with its socket's path.
    std::function<void(const std::string& device_path)> serving;
};

// Connections (handles and their threads' request connections) one user other
// than root may hold open at once; beyond it an open is refused with
// STATUS_QUOTA_EXCEEDED, so one user cannot exhaust the daemon's threads and
// descriptors.
constexpr std::size_t kConnectionsPerUser = 512;

// The operating system around one driver. Run: raises the descriptor limit to
// its hard limit, loads the driver, serves until SIGTERM or SIGINT (or
// RequestStop), ends every handle connection, joins the serving threads,
// calls the unload routine. Returns the entry's status when it failed,
// STATUS_SUCCESS otherwise; *stopped_by then says what ended the serving.
class System {
public:
    static Status Run(const SystemOptions& options, DriverEntryRoutine entry, std::string* stopped_by = nullptr);
    static void RequestStop();  // async-signal-safe
};

}  // namespace nt
