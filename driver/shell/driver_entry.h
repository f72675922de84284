// The driver's entry, its device handlers and its unload.
#pragma once

#include <string_view>

#include "platform/nt/device.h"

// The objects the entry creates: the device and, last, the link clients open.
inline constexpr std::string_view kDeviceName = "\\Device\\zelk_nt";
inline constexpr std::string_view kLinkName = "\\DosDevices\\ZELKNT";

nt::Status DriverEntry(nt::DriverObject* driver, std::string_view registry_path);

nt::Status WinsockOpen(nt::DeviceObject* device, nt::Irp* irp);
nt::Status WinsockClose(nt::DeviceObject* device, nt::Irp* irp);
nt::Status WinsockIoControl(nt::DeviceObject* device, nt::Irp* irp);
void WinsockUnload(nt::DriverObject* driver);

// Module starts and stops, in dependency order.
bool SOCKIO_Load();
void SOCKIO_Unload();

// What the last entry could not start (a module's name, or a part of the
// shell); empty when it loaded or failed before (the device's creation).
std::string_view LoadFailure();

// False when the last unload could not stop the protocol thread.
bool UnloadWasClean();
