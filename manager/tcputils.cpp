/*
 * Holds what the diagnostic jobs share: the handshake between the window's thread and a job's
 * thread, the host lookups, and the conversion of typed and measured values. StartJob resets State
 * and the cancel flag and starts the thread; the job then goes through BeginJob and EnterRunning
 * and finishes with EndJob. RequestStop works from the other side through two signals: State,
 * which the job checks between steps, and the one cancel flag, which BlockingHook reads to break
 * off a Winsock call in progress.
 */
#include "manager/tcputils.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "client/common/ipdef.h"
#include "client/common/strstuff.h"
#include "platform/win32/messages.h"
#include "winsock/winsock.h"

namespace tcputils {

std::atomic<bool> UTIL_JOB_CANCEL{false};
TextFiles::TextFile UtilOutput;

namespace {

std::mutex hooks_lock;
TWindowHooks hooks;

// Returns a copy so that the hooks run without the lock held: a hook may then call SetWindowHooks
// without a deadlock, and a replacement cannot destroy a function that is still running.
TWindowHooks CurrentHooks() {
    std::lock_guard<std::mutex> hold(hooks_lock);
    return hooks;
}

// Empty text passes, as no character is refused. Both address tests below therefore accept it, and
// LookupHost turns it away through its IPv6 test.
bool AllOf(const ShortString& text, bool (*allowed)(char)) {
    for (char c : text.view())
        if (!allowed(c)) return false;
    return true;
}

bool DigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }
bool HexOrColon(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// A NUL-terminated copy for the Winsock calls.
std::string CText(const ShortString& text) { return text.str(); }

// Runs a blocking lookup with the job's blocking hook installed.
template <typename F>
auto Hooked(F&& f) {
    wsock32::WSASetBlockingHook(&BlockingHook);
    auto result = f();
    wsock32::WSAUnhookBlockingHook();
    return result;
}

}  // namespace

void SetWindowHooks(TWindowHooks h) {
    std::lock_guard<std::mutex> hold(hooks_lock);
    hooks = std::move(h);
}

// Runs on the window's thread from StopJob and on a job's thread from BlockingHook, so the Pump
// hook must cope with both.
void PumpMessages() {
    TWindowHooks h = CurrentHooks();
    if (h.Pump) h.Pump();
}

int BlockingHook() {
    PumpMessages();
    if (UTIL_JOB_CANCEL.load()) wsock32::WSACancelBlockingCall();
    // Zero tells Winsock that no message was handled, so it goes on to check the blocking call
    // instead of calling the hook again at once.
    return 0;
}

std::thread StartJob(TUtilJob& job, JobRoutine routine) {
    // Both resets come before the thread exists; done later, they could wipe out a stop requested
    // in the meantime.
    job.State.store(kJobSetUp);
    UTIL_JOB_CANCEL.store(false);
    return std::thread(routine, &job);
}

void RequestStop(TUtilJob& job) {
    std::uint8_t s = job.State.load();
    // A failed exchange reloads s, so the loop ends once the job has finished by itself. A plain
    // store could put 2 over a final 3, and StopJob would then wait forever.
    while ((s == kJobSetUp || s == kJobRunning) && !job.State.compare_exchange_weak(s, kJobStopRequested)) {
    }
    UTIL_JOB_CANCEL.store(true);
}

void StopJob(TUtilJob& job) {
    RequestStop(job);
    // Only EndJob sets this state, so the record must belong to a job that was started; for one
    // that never was, the loop would not end.
    while (job.State.load() != kJobFinished) {
        // The job may be handing text to this very thread, so messages are dispatched during the
        // wait.
        PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PingThread(TUtilJob* job) { PingJob(*job); }
void TraceThread(TUtilJob* job) { TraceRouteJob(*job); }
void DigThread(TUtilJob* job) { DigJob(*job); }

bool IsNumericAddress(const ShortString& text) { return AllOf(text, DigitOrDot); }
bool IsIPv6Literal(const ShortString& text) { return AllOf(text, HexOrColon); }

bool LookupHost(const ShortString& text, const StatusProcType& status, std::uint32_t& address) {
    // A bare number, hex word or empty text is left to the IPv6 lookup.
    if (IsIPv6Literal(text)) return false;
    if (IsNumericAddress(text)) {
        const std::uint32_t a = wsock32::inet_addr(CText(text).c_str());
        // inet_addr's failure value is also the broadcast address.
        if (a == wsock32::INADDR_NONE && text.view() != "255.255.255.255") return false;
        address = a;
        return true;
    }
    if (status) status(ShortString("Looking up ") + text);
    const std::string name = CText(text);
    wsock32::hostent* h = Hooked([&] { return wsock32::gethostbyname2(name.c_str(), wsock32::AF_INET); });
    if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) return false;
    // The result belongs to Winsock and may be overwritten by the thread's next lookup, so it is
    // copied at once. The bytes stay in network order.
    std::memcpy(&address, h->h_addr_list[0], 4);
    return true;
}

bool LookupHost6(const ShortString& text, const StatusProcType& status, std::uint8_t (&address)[16]) {
    if (text.empty()) {
        detail::Line("unable to look up \"\"");
        return false;
    }
    if (IsIPv6Literal(text)) {
        const ipdef::IPV6_ADDR a = ipdef::STR_IP_V6(text);
        std::memcpy(address, a.data(), 16);
        return true;
    }
    if (status) status(ShortString("Looking up ") + text);
    const std::string name = CText(text);
    wsock32::hostent* h = Hooked([&] { return wsock32::gethostbyname2(name.c_str(), wsock32::AF_INET6); });
    // The length test keeps the copy below from reading 16 bytes out of a shorter address.
    if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr || h->h_length != 16) {
        detail::Line("unable to look up \"" + name + "\"");
        return false;
    }
    std::memcpy(address, h->h_addr_list[0], 16);
    return true;
}

void ReverseLookup(std::uint32_t address, ShortString& name) {
    wsock32::hostent* h = Hooked([&] {
        return wsock32::gethostbyaddr(reinterpret_cast<const char*>(&address), 4, wsock32::AF_INET);
    });
    name = h != nullptr && h->h_name != nullptr ? ShortString(h->h_name) : ShortString("<unknown>");
}

void ReverseLookup6(const std::uint8_t (&address)[16], ShortString& name) {
    wsock32::hostent* h = Hooked([&] {
        return wsock32::gethostbyaddr(reinterpret_cast<const char*>(address), 16, wsock32::AF_INET6);
    });
    name = h != nullptr && h->h_name != nullptr ? ShortString(h->h_name) : ShortString("<unknown>");
}

void RateText(ShortString& text, double rate) {
    const char* unit = " bps";
    if (rate >= 1000000.0) {
        rate /= 1000000.0;
        unit = " Mbps";
    } else if (rate >= 1000.0) {
        rate /= 1000.0;
        unit = " Kbps";
    }
    const ShortString number = strstuff::REAL_STR(rate, 3);
    // Five characters are kept, cutting rather than rounding: 56250 becomes 56.250 and shows as
    // "56.25 Kbps".
    text = ShortString(number.view().substr(0, 5)) + std::string_view(unit);
}

std::int32_t PingDataSize(std::int32_t typed) {
    if (typed < 0) return 0;
    return typed > kMaxPingData ? kMaxPingData : typed;
}

std::int32_t PingInterval(std::int32_t typed) { return typed < 1 ? 1 : typed; }

ShortString LossPercent(std::int64_t sent, std::int64_t received) {
    // The zero test avoids a division by zero. With 8 sent and 7 received the loss is 12.5, shown
    // as " 12.50".
    const double loss = sent == 0 ? 0.0 : (static_cast<double>(sent) - static_cast<double>(received)) * 100.0 /
                                              static_cast<double>(sent);
    return strstuff::RJUSTIFY(strstuff::REAL_STR(loss, 2), 6);
}

std::uint16_t QueryType(const ShortString& word) {
    static const ShortString kWords =
        "a ns md mf cname soa mb mg mr null wks ptr hinfo minfo mx txt aaaa axfr mailb maila any";
    // The position in the list is itself the type number for the first 16 words, so "mx", the
    // 15th, gives 15. The order must not change, and a new word belongs at the end with a case of
    // its own.
    const std::int32_t i = strstuff::WORD_INDEX(strstuff::LOWER(word), kWords);
    if (i >= 1 && i <= 16) return static_cast<std::uint16_t>(i);
    switch (i) {
    case 17:
        return 28;
    case 18:
        return 252;
    case 19:
        return 253;
    case 20:
        return 254;
    case 21:
        return 255;
    default:
        return 1;
    }
}

namespace detail {

bool BeginJob(TUtilJob& job) {
    // A stop that came before the job's first step ends it here.
    if (job.State.load() != kJobSetUp) {
        // EndJob runs even though nothing was started, because StopJob waits for its final state.
        // After a false result the caller must not call EndJob again, or the done message would go
        // out twice.
        EndJob(job, false);
        return false;
    }
    wsock32::WSADATA data;
    if (wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data) != 0) {
        EndJob(job, false);
        return false;
    }
    return true;
}

bool EnterRunning(TUtilJob& job) {
    std::uint8_t expected = kJobSetUp;
    // The strong form matters without a loop: a weak exchange may fail for no reason, and that
    // would be taken for a stop.
    return job.State.compare_exchange_strong(expected, kJobRunning);
}

void EndJob(TUtilJob& job, bool winsock_started) {
    // Once State is 3 the window thread may fill the record again.
    const HWND window = job.Window;
    const UINT message = job.DoneMessage;
    // This ends StopJob's wait, but not the thread, which still has the message and the cleanup to
    // do. From here on, only the copies taken above are used.
    job.State.store(kJobFinished);
    TWindowHooks h = CurrentHooks();
    if (h.PostDone) {
        h.PostDone(window, message);
    } else {
        win32::PostMessage(window, message, 0, 0);
    }
    if (winsock_started) wsock32::WSACleanup();
}

void Status(const TUtilJob& job, const ShortString& text) {
    // An empty StatusProc is allowed and the text is dropped; calling it would throw.
    if (job.StatusProc) job.StatusProc(text);
}

void Line(std::string_view text) { UtilOutput.WriteLn(text); }
void Text(std::string_view text) { UtilOutput.Write(text); }

}  // namespace detail

}  // namespace tcputils
