/*
 * Runs calls over ttys behind handle-based functions whose outcome arrives later as callbacks.
 * lineInitialize fixes the device list and the owner thread, lineOpen makes a line, and
 * lineMakeCall starts a worker that opens the port, dials and queues messages; PumpLineMessages
 * then hands them to the callback on the owner thread. One mutex guards the shared state and is
 * released before callbacks, hooks, hang-ups and thread joins, because those may need it
 * themselves. Closing goes inward: lineShutdown closes the lines, lineClose ends the call, and
 * EndCall joins the worker before it closes the port.
 */
#include "platform/tapi/line.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/tapi/modem.h"
#include "platform/win32/comm.h"

namespace tapi {

namespace {

constexpr const char* kDataModem = "comm/datamodem";

// Shared by the table, the worker and whichever function is at work on it, so a call outlives its
// removal from the table. port is read and written under State::mu; cancel is atomic because the
// worker polls it while dialling, without the lock.
struct Call {
    HLINE line = 0;
    uint32_t device_id = 0;
    win32::HANDLE port = 0;  // the provider's own handle; 0 until opened
    std::atomic<bool> cancel{false};
    std::thread worker;
};

struct Line {
    uint32_t device_id = 0;
    uintptr_t instance = 0;
    HCALL call = 0;  // the current call; only its messages are delivered
};

struct Message {
    HLINE line;
    HCALL call;
    uint32_t message;
    uintptr_t p1, p2, p3;
};

// Guarded throughout by mu, which is not recursive: a function holding it must not call another
// that takes it, such as Queue or lineClose.
struct State {
    std::mutex mu;
    bool initialised = false;
    HLINEAPP app = 0;
    std::thread::id owner;
    LINECALLBACK callback = nullptr;
    std::optional<std::vector<LineDevice>> override_devices;
    std::vector<LineDevice> devices;
    std::map<HLINE, Line> lines;
    std::map<HCALL, std::shared_ptr<Call>> calls;
    struct Request {
        HLINE line;
        HCALL call;
    };
    std::map<uint32_t, Request> requests;  // outstanding request id -> its line and call
    std::deque<Message> queue;
    uint32_t next_id = 1;
    std::function<void()> wake;
    ConfigDialog dialog;
};

State& state() {
    static State s;
    return s;
}

// Call with mu held. Lines, calls and requests draw on one counter. Its range, 1 to 0x7FFFFFEF,
// keeps 0 free for "none" and lets a request id be returned as a positive int32_t, apart from the
// negative error codes.
uint32_t NextId(State& s) {
    uint32_t id = s.next_id++;
    if (s.next_id >= 0x7FFFFFF0u) s.next_id = 1;
    return id;
}

void Queue(Message m) {
    State& s = state();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.initialised || !s.lines.count(m.line)) return;
        s.queue.push_back(m);
        wake = s.wake;
    }
    // Runs without the lock, so the hook may enter the layer. It can be on a call's worker thread,
    // where closing the line or the call would make EndCall join its own thread, so a hook must
    // leave that to the pumping thread.
    if (wake) wake();
}

void QueueCallState(HLINE line, HCALL call, uint32_t callstate, uint32_t detail = 0) {
    Queue({line, call, LINE_CALLSTATE, callstate, detail, LINECALLPRIVILEGE_NONE});
}

void QueueReply(HLINE line, uint32_t request, int32_t result) {
    // The cast through uint32_t stops sign extension where uintptr_t has 64 bits:
    // LINEERR_OPERATIONFAILED arrives as 0x80000048, not 0xFFFFFFFF80000048. PumpLineMessages
    // looks up the request id in p1.
    Queue({line, 0, LINE_REPLY, request, uintptr_t(uint32_t(result)), 0});
}

ModemConfig ConfigOf(uint32_t device_id) {
    if (auto blob = LoadDeviceConfig(device_id)) return ParseModemConfig(*blob);
    return {};
}

// The provider's side of one call, on a thread of its own so that dialling
// never blocks the caller.
void PlaceCall(std::shared_ptr<Call> call, HCALL id, uint32_t request, LineDevice device, std::string number) {
    const ModemConfig config = ConfigOf(call->device_id);
    win32::HANDLE port = win32::OpenCommDevice(device.tty, config.baud);
    if (!port) {
        QueueReply(call->line, request, LINEERR_OPERATIONFAILED);
        return;
    }
    win32::DCB dcb;
    // Changes only the CTS flow flag and writes the other settings back as read; if they cannot be
    // read, the call goes on without the change.
    if (win32::GetCommState(port, &dcb)) {
        dcb.fOutxCtsFlow = config.rts_cts ? 1 : 0;
        win32::SetCommState(port, &dcb);
    }
    {
        // Publishes the port for lineDrop, lineGetID and EndCall; from here on EndCall closes it,
        // whichever way this function returns.
        std::lock_guard<std::mutex> g(state().mu);
        call->port = port;
    }
    // EndCall sets cancel before it looks for the port, and here the port is stored before cancel
    // is read, so at least one side notices the other.
    if (call->cancel) return;
    QueueReply(call->line, request, 0);
    const HLINE line = call->line;
    if (device.provider == Provider::kHayes && !number.empty()) {
        QueueCallState(line, id, LINECALLSTATE_DIALTONE);
        DialResult r = HayesDial(port, config, number, call->cancel,
                                 [&] { QueueCallState(line, id, LINECALLSTATE_DIALING); });
        switch (r) {
        case DialResult::kConnected: break;
        // Nothing is queued: lineDrop reports IDLE itself, and a deallocated call has no messages
        // delivered any more.
        case DialResult::kCancelled: return;
        case DialResult::kBusy: QueueCallState(line, id, LINECALLSTATE_BUSY); return;
        case DialResult::kNoCarrier:
            QueueCallState(line, id, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
            return;
        case DialResult::kNoAnswer:
            QueueCallState(line, id, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER);
            return;
        case DialResult::kNoDialtone:
            QueueCallState(line, id, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NODIALTONE);
            return;
        case DialResult::kError:
        case DialResult::kTimedOut:
            QueueCallState(line, id, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL);
            return;
        }
    }
    // From here the far end going away is the call ending.
    win32::SetCommHangUpHook(port, [line, id] {
        // Holds copies of the two ids and not the call, since it can run long after this worker
        // has ended. Once the call is deallocated, PumpLineMessages drops what this queues.
        QueueCallState(line, id, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
    });
    if (!call->cancel) QueueCallState(line, id, LINECALLSTATE_CONNECTED);
}

// Ends a call's provider work and releases its port; outside the lock.
void EndCall(const std::shared_ptr<Call>& call) {
    call->cancel = true;
    win32::HANDLE port;
    {
        std::lock_guard<std::mutex> g(state().mu);
        port = call->port;
    }
    if (port) win32::HangUpCommDevice(port);
    // The worker takes the mutex to store its port and to queue messages, so joining with the lock
    // held would deadlock. The handle is closed only after the join, as the worker may still be
    // using it. A call refused for its number has no thread, hence joinable.
    if (call->worker.joinable()) call->worker.join();
    {
        std::lock_guard<std::mutex> g(state().mu);
        port = call->port;
        call->port = 0;
    }
    // The worker may have opened the port after the first look.
    if (port) {
        win32::HangUpCommDevice(port);
        win32::CloseHandle(port);
    }
}

bool IsDataModem(const char* device_class) { return device_class && std::strcmp(device_class, kDataModem) == 0; }

// Copies data into a variable-size string, or says how much it needs.
int32_t FillVarString(VARSTRING* vs, const void* data, uint32_t size, uint32_t format) {
    if (!vs) return LINEERR_INVALPOINTER;
    if (vs->dwTotalSize < sizeof(VARSTRING)) return LINEERR_STRUCTURETOOSMALL;
    // With the 24-byte header, 10 bytes of data need 34. A block of 30 gets dwNeededSize 34,
    // dwUsedSize 24, no string, and still the result 0; the caller sees the shortage by comparing
    // dwNeededSize with dwTotalSize.
    const uint32_t need = uint32_t(sizeof(VARSTRING)) + size;
    vs->dwNeededSize = need;
    vs->dwStringFormat = format;
    if (vs->dwTotalSize < need) {
        vs->dwUsedSize = sizeof(VARSTRING);
        vs->dwStringSize = 0;
        vs->dwStringOffset = 0;
        return 0;
    }
    vs->dwStringSize = size;
    vs->dwStringOffset = sizeof(VARSTRING);
    vs->dwUsedSize = need;
    if (size) std::memcpy(reinterpret_cast<uint8_t*>(vs) + sizeof(VARSTRING), data, size);
    return 0;
}

}  // namespace

void SetLineDevices(std::vector<LineDevice> devices) {
    std::lock_guard<std::mutex> g(state().mu);
    state().override_devices = std::move(devices);
}

void ClearLineDevices() {
    std::lock_guard<std::mutex> g(state().mu);
    state().override_devices.reset();
}

void SetConfigDialog(ConfigDialog dialog) {
    std::lock_guard<std::mutex> g(state().mu);
    state().dialog = std::move(dialog);
}

void SetLineWakeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(state().mu);
    state().wake = std::move(hook);
}

int32_t lineInitialize(HLINEAPP* app, uintptr_t, LINECALLBACK callback, const char*, uint32_t* num_devs) {
    if (!app || !callback || !num_devs) return LINEERR_INVALPOINTER;
    State& s = state();
    std::optional<std::vector<LineDevice>> chosen;
    {
        std::lock_guard<std::mutex> g(s.mu);
        chosen = s.override_devices;
    }
    // Loaded without the lock, as it may go to disk. The list then stays fixed until the next
    // lineInitialize, so later edits to the file do not shift the ids. An override that is an
    // empty list still counts and gives no devices.
    std::vector<LineDevice> devices = chosen ? *chosen : LoadLineDevices();
    std::lock_guard<std::mutex> g(s.mu);
    s.devices = std::move(devices);
    s.initialised = true;
    s.app = 1;
    s.owner = std::this_thread::get_id();
    s.callback = callback;
    *app = s.app;
    *num_devs = uint32_t(s.devices.size());
    return 0;
}

int32_t lineShutdown(HLINEAPP app) {
    State& s = state();
    std::vector<HLINE> lines;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.initialised || app != s.app) return LINEERR_INVALAPPHANDLE;
        // The handles are collected first because lineClose takes the mutex itself and erases from
        // the map this loop walks.
        for (auto& [h, l] : s.lines) lines.push_back(h);
    }
    for (HLINE h : lines) lineClose(h);
    std::lock_guard<std::mutex> g(s.mu);
    s.initialised = false;
    s.queue.clear();
    s.requests.clear();
    return 0;
}

int32_t lineOpen(HLINEAPP app, uint32_t device_id, HLINE* line, uint32_t, uint32_t, uintptr_t callback_instance,
                 uint32_t, uint32_t, const LINECALLPARAMS*) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.initialised || app != s.app) return LINEERR_INVALAPPHANDLE;
    // The id is an index into devices. One device can be opened more than once, each line with its
    // own handle and call.
    if (device_id >= s.devices.size()) return LINEERR_BADDEVICEID;
    if (!line) return LINEERR_INVALPOINTER;
    HLINE h = NextId(s);
    s.lines[h] = Line{device_id, callback_instance, 0};
    *line = h;
    return 0;
}

int32_t lineClose(HLINE line) {
    State& s = state();
    HCALL call = 0;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.lines.find(line);
        if (it == s.lines.end()) return LINEERR_INVALLINEHANDLE;
        call = it->second.call;
    }
    // Waits for the worker, so that thread can add nothing more when the line's messages and
    // requests are purged below.
    if (call) lineDeallocateCall(call);
    std::lock_guard<std::mutex> g(s.mu);
    s.lines.erase(line);
    std::erase_if(s.queue, [&](const Message& m) { return m.line == line; });
    std::erase_if(s.requests, [&](const auto& r) { return r.second.line == line; });
    return 0;
}

int32_t lineGetDevCaps(HLINEAPP app, uint32_t device_id, uint32_t, uint32_t, LINEDEVCAPS* caps) {
    State& s = state();
    LineDevice d;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.initialised || app != s.app) return LINEERR_INVALAPPHANDLE;
        if (device_id >= s.devices.size()) return LINEERR_BADDEVICEID;
        d = s.devices[device_id];
    }
    if (!caps) return LINEERR_INVALPOINTER;
    if (caps->dwTotalSize < sizeof(LINEDEVCAPS)) return LINEERR_STRUCTURETOOSMALL;
    const std::string provider = d.provider == Provider::kHayes ? "Hayes modem" : "Direct line";
    const uint32_t name_size = uint32_t(d.name.size() + 1), info_size = uint32_t(provider.size() + 1);
    // Each text counts its closing NUL. The name "COM1" with "Hayes modem" makes 48 + 5 + 12 = 65
    // bytes, the name at offset 48 and the provider at 53. A block with room for the header alone
    // still gets the fixed fields and this size.
    const uint32_t need = uint32_t(sizeof(LINEDEVCAPS)) + name_size + info_size;
    const uint32_t total = caps->dwTotalSize;
    std::memset(caps, 0, sizeof(LINEDEVCAPS));
    caps->dwTotalSize = total;
    caps->dwNeededSize = need;
    caps->dwUsedSize = sizeof(LINEDEVCAPS);
    caps->dwStringFormat = STRINGFORMAT_ASCII;
    caps->dwMaxRate = ConfigOf(device_id).baud;
    caps->dwBearerModes = LINEBEARERMODE_VOICE;
    caps->dwMediaModes = LINEMEDIAMODE_DATAMODEM;
    caps->dwNumAddresses = 1;
    if (total < need) return 0;
    auto* base = reinterpret_cast<char*>(caps);
    caps->dwLineNameOffset = sizeof(LINEDEVCAPS);
    caps->dwLineNameSize = name_size;
    std::memcpy(base + caps->dwLineNameOffset, d.name.c_str(), name_size);
    caps->dwProviderInfoOffset = caps->dwLineNameOffset + name_size;
    caps->dwProviderInfoSize = info_size;
    std::memcpy(base + caps->dwProviderInfoOffset, provider.c_str(), info_size);
    caps->dwUsedSize = need;
    return 0;
}

int32_t lineMakeCall(HLINE line, HCALL* call, const char* destination, uint32_t, const LINECALLPARAMS*) {
    State& s = state();
    if (!call) return LINEERR_INVALPOINTER;
    const std::string number = destination ? destination : "";
    std::shared_ptr<Call> c;
    uint32_t request;
    HCALL id;
    LineDevice device;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.lines.find(line);
        if (it == s.lines.end()) return LINEERR_INVALLINEHANDLE;
        if (it->second.call) return LINEERR_CALLUNAVAIL;  // one call per line
        id = NextId(s);
        request = NextId(s);
        c = std::make_shared<Call>();
        c->line = line;
        c->device_id = it->second.device_id;
        device = s.devices[c->device_id];
        // The line is taken in the same locked step as the check above, so two callers cannot both
        // get it. The request is recorded before the worker starts, because PumpLineMessages drops
        // a reply whose request it does not find.
        it->second.call = id;
        s.calls[id] = c;
        s.requests[request] = {line, id};
        *call = id;
    }
    // A bad number is not returned as an error: the caller gets a request id, and the failure
    // comes as its LINE_REPLY.
    if (!DialableNumber(number)) {
        QueueReply(line, request, LINEERR_INVALADDRESS);
        return int32_t(request);
    }
    c->worker = std::thread(PlaceCall, c, id, request, device, number);
    return int32_t(request);
}

int32_t lineDrop(HCALL call, const char*, uint32_t) {
    State& s = state();
    std::shared_ptr<Call> c;
    uint32_t request;
    win32::HANDLE port;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.calls.find(call);
        if (it == s.calls.end()) return LINEERR_INVALCALLHANDLE;
        c = it->second;
        request = NextId(s);
        s.requests[request] = {c->line, call};
        port = c->port;
    }
    c->cancel = true;
    // Drops DTR where the device has it and closes the descriptor.
    if (port) win32::HangUpCommDevice(port);
    // IDLE is queued ahead of the reply. The call stays in the table and keeps the line taken
    // until lineDeallocateCall, which joins the worker and closes the handle.
    QueueCallState(c->line, call, LINECALLSTATE_IDLE);
    QueueReply(c->line, request, 0);
    return int32_t(request);
}

int32_t lineDeallocateCall(HCALL call) {
    State& s = state();
    std::shared_ptr<Call> c;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.calls.find(call);
        if (it == s.calls.end()) return LINEERR_INVALCALLHANDLE;
        c = it->second;
        // Once out of the table, the call handle is refused by the other functions, and with the
        // line's current call cleared, states still queued for it are dropped at the pump. Only
        // then is the worker stopped.
        s.calls.erase(it);
        // Its requests end with it: their replies are no longer awaited.
        std::erase_if(s.requests, [&](const auto& r) { return r.second.call == call; });
        auto l = s.lines.find(c->line);
        if (l != s.lines.end() && l->second.call == call) l->second.call = 0;
    }
    EndCall(c);
    return 0;
}

int32_t lineGetID(HLINE line, uint32_t, HCALL call, uint32_t select, VARSTRING* id, const char* device_class) {
    State& s = state();
    if (!IsDataModem(device_class)) return LINEERR_INVALDEVICECLASS;
    if (select != LINECALLSELECT_CALL) return LINEERR_OPERATIONUNAVAIL;
    win32::HANDLE port;
    std::string tty;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.calls.find(call);
        if (it == s.calls.end() || (line && it->second->line != line)) return LINEERR_INVALCALLHANDLE;
        port = it->second->port;
        tty = s.devices[it->second->device_id].tty;
    }
    // The port is 0 until the worker has opened the tty, so a caller that does not wait for the
    // LINE_REPLY can fail here.
    if (!port) return LINEERR_OPERATIONFAILED;
    if (!id) return LINEERR_INVALPOINTER;
    // Holds 4 bytes of handle, then the path and its NUL: "/dev/ttyS0" makes 4 + 10 + 1 = 15
    // bytes, 39 with the header.
    std::vector<uint8_t> data(4 + tty.size() + 1, 0);
    std::memcpy(data.data() + 4, tty.c_str(), tty.size());
    // The handle is duplicated only if the answer fits; otherwise a caller asking just for the
    // size would leave open a handle it never received.
    if (id->dwTotalSize >= sizeof(VARSTRING) + data.size()) {
        win32::HANDLE dup = win32::DuplicateHandleOf(port);
        if (!dup) return LINEERR_OPERATIONFAILED;
        std::memcpy(data.data(), &dup, 4);
    }
    return FillVarString(id, data.data(), uint32_t(data.size()), STRINGFORMAT_BINARY);
}

int32_t lineGetDevConfig(uint32_t device_id, VARSTRING* config, const char* device_class) {
    {
        std::lock_guard<std::mutex> g(state().mu);
        if (device_id >= state().devices.size()) return LINEERR_BADDEVICEID;
    }
    if (!IsDataModem(device_class)) return LINEERR_INVALDEVICECLASS;
    std::vector<uint8_t> blob = LoadDeviceConfig(device_id).value_or(FormatModemConfig(ModemConfig{}));
    return FillVarString(config, blob.data(), uint32_t(blob.size()), STRINGFORMAT_BINARY);
}

int32_t lineSetDevConfig(uint32_t device_id, const void* config, uint32_t size, const char* device_class) {
    {
        std::lock_guard<std::mutex> g(state().mu);
        if (device_id >= state().devices.size()) return LINEERR_BADDEVICEID;
    }
    if (!IsDataModem(device_class)) return LINEERR_INVALDEVICECLASS;
    if (!config && size) return LINEERR_INVALPOINTER;
    // LoadDeviceConfig reads no further than 4096 bytes, so a larger blob would come back cut. The
    // bytes are stored as given; ParseModemConfig deals with bad values when a call uses them.
    if (size > 4096) return LINEERR_OPERATIONFAILED;
    std::span<const uint8_t> blob(static_cast<const uint8_t*>(config), size);
    return StoreDeviceConfig(device_id, blob) ? 0 : LINEERR_OPERATIONFAILED;
}

int32_t lineConfigDialogEdit(uint32_t device_id, uint32_t owner_window, const char* device_class,
                             const void* config_in, uint32_t size, VARSTRING* config_out) {
    ConfigDialog dialog;
    {
        std::lock_guard<std::mutex> g(state().mu);
        if (device_id >= state().devices.size()) return LINEERR_BADDEVICEID;
        // Copied so that it runs without the lock: a dialog can wait for the user while other
        // threads go on using the layer.
        dialog = state().dialog;
    }
    if (!IsDataModem(device_class)) return LINEERR_INVALDEVICECLASS;
    if ((!config_in && size) || !config_out) return LINEERR_INVALPOINTER;
    if (!dialog) return LINEERR_OPERATIONUNAVAIL;
    std::span<const uint8_t> in(static_cast<const uint8_t*>(config_in), size);
    std::vector<uint8_t> out;
    if (!dialog(device_id, owner_window, in, out)) out.assign(in.begin(), in.end());  // cancelled: unchanged
    return FillVarString(config_out, out.data(), uint32_t(out.size()), STRINGFORMAT_BINARY);
}

int PumpLineMessages() {
    State& s = state();
    size_t budget;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.initialised || std::this_thread::get_id() != s.owner) return 0;
        budget = s.queue.size();  // what a callback queues waits for the next pump
    }
    int delivered = 0;
    for (; budget > 0; --budget) {
        Message m;
        LINECALLBACK cb;
        uintptr_t instance;
        {
            std::lock_guard<std::mutex> g(s.mu);
            // A callback may close its line and purge the messages counted in the budget: if the
            // first of three does so, the pump ends here after one.
            if (s.queue.empty()) break;
            m = s.queue.front();
            s.queue.pop_front();
            auto l = s.lines.find(m.line);
            if (l == s.lines.end()) continue;
            if (m.message == LINE_CALLSTATE && l->second.call != m.call) continue;
            if (m.message == LINE_REPLY) {
                auto r = s.requests.find(uint32_t(m.p1));
                if (r == s.requests.end() || r->second.line != m.line) continue;
                // Erased before the callback runs, so a request is answered at most once.
                s.requests.erase(r);
            }
            cb = s.callback;
            instance = l->second.instance;
        }
        // Made without the lock, so the callback can itself place, drop or close calls.
        cb(m.call, m.message, instance, m.p1, m.p2, m.p3);
        ++delivered;
    }
    return delivered;
}

}  // namespace tapi
