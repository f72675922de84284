// The TAPI line layer: line devices over ttys (devices.h), calls placed by
// the device's provider, and the line callback. Callbacks are queued and
// delivered only on the thread that called lineInitialize, when it runs
// PumpLineMessages; a message is delivered only while its line is open and
// its call or request is the line's current one, so the callbacks of an
// earlier call never reach a later one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/tapi/devices.h"
#include "platform/win32/handle.h"

namespace tapi {

using HLINEAPP = uint32_t;
using HLINE = uint32_t;
using HCALL = uint32_t;

inline constexpr uint32_t LINE_CALLSTATE = 2;
inline constexpr uint32_t LINE_REPLY = 12;

inline constexpr uint32_t LINECALLSTATE_IDLE = 0x1;
inline constexpr uint32_t LINECALLSTATE_DIALTONE = 0x8;
inline constexpr uint32_t LINECALLSTATE_DIALING = 0x10;
inline constexpr uint32_t LINECALLSTATE_PROCEEDING = 0x200;
inline constexpr uint32_t LINECALLSTATE_BUSY = 0x40;
inline constexpr uint32_t LINECALLSTATE_CONNECTED = 0x100;
inline constexpr uint32_t LINECALLSTATE_DISCONNECTED = 0x4000;

// The reason that comes with LINECALLSTATE_DISCONNECTED (param2).
inline constexpr uint32_t LINEDISCONNECTMODE_NORMAL = 0x1;
inline constexpr uint32_t LINEDISCONNECTMODE_UNKNOWN = 0x2;
inline constexpr uint32_t LINEDISCONNECTMODE_NOANSWER = 0x20;
inline constexpr uint32_t LINEDISCONNECTMODE_NODIALTONE = 0x1000;
inline constexpr uint32_t LINEDISCONNECTMODE_UNAVAIL = 0x4000;

inline constexpr uint32_t LINECALLPRIVILEGE_NONE = 1;
inline constexpr uint32_t LINEBEARERMODE_VOICE = 1;
inline constexpr uint32_t LINEMEDIAMODE_DATAMODEM = 0x10;
inline constexpr uint32_t LINECALLPARAMFLAGS_IDLE = 2;
inline constexpr uint32_t LINEADDRESSMODE_ADDRESSID = 1;
inline constexpr uint32_t LINECALLSELECT_CALL = 4;
inline constexpr uint32_t STRINGFORMAT_ASCII = 1;
inline constexpr uint32_t STRINGFORMAT_BINARY = 4;

// Results: a request id (> 0) for asynchronous calls, 0 for success, or
// one of these.
inline constexpr int32_t LINEERR_BADDEVICEID = int32_t(0x80000002);
inline constexpr int32_t LINEERR_CALLUNAVAIL = int32_t(0x80000008);
inline constexpr int32_t LINEERR_INVALADDRESS = int32_t(0x80000012);
inline constexpr int32_t LINEERR_INVALAPPHANDLE = int32_t(0x80000015);
inline constexpr int32_t LINEERR_INVALCALLHANDLE = int32_t(0x80000018);
inline constexpr int32_t LINEERR_INVALDEVICECLASS = int32_t(0x80000023);
inline constexpr int32_t LINEERR_INVALLINEHANDLE = int32_t(0x8000002B);
inline constexpr int32_t LINEERR_INVALPOINTER = int32_t(0x80000035);
inline constexpr int32_t LINEERR_NODEVICE = int32_t(0x80000041);
inline constexpr int32_t LINEERR_OPERATIONFAILED = int32_t(0x80000048);
inline constexpr int32_t LINEERR_OPERATIONUNAVAIL = int32_t(0x80000049);
inline constexpr int32_t LINEERR_STRUCTURETOOSMALL = int32_t(0x8000004D);
inline constexpr int32_t LINEERR_NOMEM = int32_t(0x80000044);

// A variable-size string record: 24 bytes of header, then the data.
struct VARSTRING {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwStringFormat;
    uint32_t dwStringSize;
    uint32_t dwStringOffset;
};
static_assert(sizeof(VARSTRING) == 24);

// The capabilities of a line device; the texts follow the header inside
// the caller's block.
struct LINEDEVCAPS {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwProviderInfoSize;
    uint32_t dwProviderInfoOffset;
    uint32_t dwLineNameSize;
    uint32_t dwLineNameOffset;
    uint32_t dwStringFormat;
    uint32_t dwMaxRate;
    uint32_t dwBearerModes;
    uint32_t dwMediaModes;
    uint32_t dwNumAddresses;
};

struct LINECALLPARAMS {
    uint32_t dwTotalSize;
    uint32_t dwBearerMode;
    uint32_t dwMinRate;
    uint32_t dwMaxRate;
    uint32_t dwMediaMode;
    uint32_t dwCallParamFlags;
    uint32_t dwAddressMode;
    uint32_t dwAddressID;
    uint32_t dwReserved[20];
};
static_assert(sizeof(LINECALLPARAMS) == 112);

using LINECALLBACK = void (*)(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t param1,
                              uintptr_t param2, uintptr_t param3);

int32_t lineInitialize(HLINEAPP* app, uintptr_t instance, LINECALLBACK callback, const char* app_name,
                       uint32_t* num_devs);
int32_t lineShutdown(HLINEAPP app);
// Opens the line object only; the tty is opened by a call.
int32_t lineOpen(HLINEAPP app, uint32_t device_id, HLINE* line, uint32_t api_version, uint32_t ext_version,
                 uintptr_t callback_instance, uint32_t privileges, uint32_t media_modes,
                 const LINECALLPARAMS* params);
int32_t lineClose(HLINE line);
int32_t lineGetDevCaps(HLINEAPP app, uint32_t device_id, uint32_t api_version, uint32_t ext_version,
                       LINEDEVCAPS* caps);
// Places a data call: the tty is opened and, on a modem with a number,
// dialled; an empty or missing number connects at once on every provider.
int32_t lineMakeCall(HLINE line, HCALL* call, const char* destination, uint32_t country,
                     const LINECALLPARAMS* params);
int32_t lineDrop(HCALL call, const char* user_info, uint32_t size);
int32_t lineDeallocateCall(HCALL call);
// "comm/datamodem" of a call: a new port handle (the caller closes it),
// then the device path.
int32_t lineGetID(HLINE line, uint32_t address_id, HCALL call, uint32_t select, VARSTRING* id,
                  const char* device_class);
int32_t lineGetDevConfig(uint32_t device_id, VARSTRING* config, const char* device_class);
int32_t lineSetDevConfig(uint32_t device_id, const void* config, uint32_t size, const char* device_class);
int32_t lineConfigDialogEdit(uint32_t device_id, uint32_t owner_window, const char* device_class,
                             const void* config_in, uint32_t size, VARSTRING* config_out);

// Delivers the queued callbacks when called on the thread that initialised
// the layer; returns how many it delivered (0 on any other thread).
int PumpLineMessages();
// Called (on any thread) when a message is queued, so a window loop can
// schedule PumpLineMessages on its thread.
void SetLineWakeHook(std::function<void()> hook);

// Seams. The device list in place of the "tapi-lines" file (before
// lineInitialize), and the dialog that edits a configuration: it gets the
// device and its current blob and returns the edited one, or false when
// the user cancelled.
void SetLineDevices(std::vector<LineDevice> devices);
void ClearLineDevices();
using ConfigDialog = std::function<bool(uint32_t device_id, uint32_t owner_window, std::span<const uint8_t> in,
                                        std::vector<uint8_t>& out)>;
void SetConfigDialog(ConfigDialog dialog);

}  // namespace tapi
