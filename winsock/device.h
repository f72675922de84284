// The client side of the device: what the Winsock library uses to reach the
// zelk_nt daemon. A process opens one handle connection (the open of the
// device); each calling thread gets its own request connection joined to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/nt/wire.h"

namespace wsock32 {

using Record = nt::wire::Record;

constexpr std::uint32_t kDeviceType = 0x22;
constexpr std::uint32_t kBufferedMethod = 0;
constexpr std::uint32_t kAnyAccess = 0;

constexpr std::uint32_t ControlCode(std::uint32_t device_type, std::uint32_t function,
                                    std::uint32_t method, std::uint32_t access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}
// The control code of request n.
constexpr std::uint32_t RequestCode(std::uint32_t n) {
    return ControlCode(kDeviceType, 0x800 + n, kBufferedMethod, kAnyAccess);
}

// Winsock errors of the transport itself.
constexpr std::int32_t WSAEACCES = 10013;
constexpr std::int32_t WSAENETDOWN = 10050;
constexpr std::int32_t WSAEPROCLIM = 10067;  // the daemon's connection limit for this user
constexpr std::int32_t WSASYSNOTREADY = 10091;

// The device path: $QUENLO_ROOT/DosDevices/ZELKNT (root /run/quenlo by default).
std::string DevicePath();

struct DeviceState;

// One open handle on the device.
class Device {
public:
    // nullptr when the device cannot be opened; *why says why.
    static std::unique_ptr<Device> Open(std::string* why = nullptr);
    ~Device();  // the close of the handle
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // One device-control call on the calling thread's request connection.
    // False when the call did not reach the device (then *status is not set);
    // otherwise *status is the request's completion status.
    bool IoControl(std::uint32_t code, Record& record, std::int32_t* status = nullptr,
                   std::string* why = nullptr);
    // A raw message on the thread's request connection, for tests of the transport.
    bool SendRaw(const void* bytes, std::size_t len);
    // The process that opened this handle; a forked child must open its own.
    int OpenerPid() const;

private:
    explicit Device(std::shared_ptr<DeviceState> state);
    std::shared_ptr<DeviceState> state_;
};

struct Result {
    std::int32_t result;
    std::int32_t error;
};

// Request n with six arguments, on the process's handle (opened at first use,
// and again in a forked child). When the daemon cannot be reached: -1 with
// WSASYSNOTREADY (not running), WSAEACCES (not allowed to open it), WSAEPROCLIM
// (the user holds as many connections as the daemon allows) or WSAENETDOWN.
Result SockIo(std::uint32_t request, std::uint64_t p0 = 0, std::uint64_t p1 = 0,
              std::uint64_t p2 = 0, std::uint64_t p3 = 0, std::uint64_t p4 = 0,
              std::uint64_t p5 = 0);
// Why the last call of this thread could not reach the daemon ("" when it could).
std::string LastTransportError();
// Closes the process's handle (the next SockIo opens a new one).
void CloseProcessDevice();

}  // namespace wsock32
