// The manager's diagnostic jobs (ping, trace route, DNS query) and what they
// share: the job record, stopping a job, the message pump and blocking hook
// used around lookups, and the host-name lookups both ways.
//
// A job runs on a thread of its own and never touches a widget: it reports
// through the record's StatusProc and UtilOutput, both of which the page
// binds to code that hands the text to the window's thread, and it ends by
// posting its done message through the window hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "client/common/textfile.h"
#include "driver/services/shortstring.h"

namespace tcputils {

using HWND = std::uint32_t;
using UINT = std::uint32_t;

inline constexpr UINT WM_PINGDONE = 0x7EA;
inline constexpr UINT WM_TRACEDONE = 0x7EB;
inline constexpr UINT WM_DIGDONE = 0x7EC;

// Job states.
inline constexpr std::uint8_t kJobSetUp = 0;
inline constexpr std::uint8_t kJobRunning = 1;
inline constexpr std::uint8_t kJobStopRequested = 2;
inline constexpr std::uint8_t kJobFinished = 3;

// Ping data bytes: the echo must fit the 8272-byte receive buffer.
inline constexpr std::int32_t kMaxPingData = 8264;
inline constexpr std::size_t kIcmpBuffer = 8272;

using StatusProcType = std::function<void(const ShortString& text)>;

struct TUtilJob {
    // 0 set up, 1 running, 2 stop requested, 3 finished. The window thread
    // and the job both change it, so every change is atomic.
    std::atomic<std::uint8_t> State{kJobSetUp};
    StatusProcType StatusProc;  // called on the job thread
    HWND Window = 0;            // receives the done message
    UINT DoneMessage = 0;
    ShortString Host;
    // Ping: milliseconds between echoes and data bytes.
    std::int32_t Interval = 0;
    std::int32_t DataSize = 0;
    // Trace route: seconds to wait per hop and the number of hops.
    std::int32_t WaitTime = 0;
    std::int32_t Hops = 0;
    // DNS query.
    ShortString ResourceType;
    ShortString DnsServer;
    ShortString DomainList;
};

// Set by StopJob, cleared only by the starter before a job's thread begins,
// so that a stop made before the job's first step is not lost.
extern std::atomic<bool> UTIL_JOB_CANCEL;
// Every result line of a job; the manager binds it to its utilities view.
extern TextFiles::TextFile UtilOutput;

// What the jobs need of the window system. PostDone is called on the job
// thread (default: a posted window message with both parameters 0); Pump
// dispatches the messages waiting for the calling thread (default: none).
struct TWindowHooks {
    std::function<void(HWND window, UINT message)> PostDone;
    std::function<void()> Pump;
};
void SetWindowHooks(TWindowHooks hooks);

void PumpMessages();
// The Winsock blocking hook of a job's lookups and waits: pumps messages and
// cancels the blocking call once a stop was asked for.
int BlockingHook();

// Window thread: the record is filled; State := 0, the cancel flag cleared,
// the thread created with the record.
using JobRoutine = void (*)(TUtilJob* job);
std::thread StartJob(TUtilJob& job, JobRoutine routine);
// Asks the job to stop: State 0 or 1 becomes 2 and UTIL_JOB_CANCEL is set.
void RequestStop(TUtilJob& job);
// RequestStop, then pumps the window thread's messages until State is 3.
void StopJob(TUtilJob& job);

void PingThread(TUtilJob* job);
void TraceThread(TUtilJob* job);
void DigThread(TUtilJob* job);

void PingJob(TUtilJob& job);
void TraceRouteJob(TUtilJob& job);
void DigJob(TUtilJob& job);

bool IsNumericAddress(const ShortString& text);  // digits and "." only
bool IsIPv6Literal(const ShortString& text);     // hex digits and ":" only
// IPv4 address in network order. A text that is neither a valid dotted
// address nor a name that resolves, and an empty text, give false.
bool LookupHost(const ShortString& text, const StatusProcType& status, std::uint32_t& address);
bool LookupHost6(const ShortString& text, const StatusProcType& status, std::uint8_t (&address)[16]);
void ReverseLookup(std::uint32_t address, ShortString& name);
void ReverseLookup6(const std::uint8_t (&address)[16], ShortString& name);
void RateText(ShortString& text, double rate);

// Data bytes of an echo for the size typed: 0..8264.
std::int32_t PingDataSize(std::int32_t typed);
// Milliseconds between echoes for the interval typed: at least 1.
std::int32_t PingInterval(std::int32_t typed);

// The loss of a ping run in percent, 6 wide with 2 decimals; nothing sent
// is no loss.
ShortString LossPercent(std::int64_t sent, std::int64_t received);

// The query type of a type word; 1 (A) for a word not known.
std::uint16_t QueryType(const ShortString& word);

namespace detail {
// The shared beginning and end of every job. Begin gives false when the job
// ended there already (a stop came first, or Winsock did not start).
bool BeginJob(TUtilJob& job);
// State 0 -> 1; false when a stop came first.
bool EnterRunning(TUtilJob& job);
// State := 3, the done message, then WSACleanup (when Winsock was started).
void EndJob(TUtilJob& job, bool winsock_started = true);
void Status(const TUtilJob& job, const ShortString& text);
void Line(std::string_view text);
void Text(std::string_view text);  // without a line end
}  // namespace detail

}  // namespace tcputils
