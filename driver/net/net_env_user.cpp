// The packet modules' environment in the dialer's user-mode build: the C heap,
// the dialer's lock object as the packet lock, the client clock, no trace and
// no notifications.
#include <cstdlib>

#include "client/common/msclock.h"
#include "client/common/win32_sem.h"
#include "driver/net/net_env.h"

namespace NET_ENV {
namespace {
// Re-entrant, as the driver's packet lock is: a pool operation may run inside
// NET_PKT::LOCK. One for the program's life, so a pool used outside the
// module's start and stop (a test's own) locks the same one.
win32_sem::LOCK_OBJECT pkt_lock;
}  // namespace

void* ALLOC(std::size_t size) { return std::malloc(size); }
void FREE(void* block, std::size_t) { std::free(block); }

std::uint32_t MSECS() { return msclock::MSECS(); }
std::uint32_t FUTURE(std::int32_t ms) { return msclock::FUTURE(static_cast<std::uint32_t>(ms)); }
std::uint32_t FUTURE_SECS(std::int32_t seconds) { return msclock::FUTURE_SECS(seconds); }
bool ELAPSED(std::uint32_t deadline) { return msclock::ELAPSED(deadline); }

bool PKT_LOCK_INIT() { return true; }
void PKT_LOCK_DONE() {}
void PKT_ENTER() { pkt_lock.ENTER(); }
void PKT_LEAVE() { pkt_lock.LEAVE(); }

bool TRACING(std::uint16_t) { return false; }
void TRACE_LINE(std::string_view) {}

void POST_MESSAGE(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

// No interface table here: the ARP cache checks the interface's own addresses itself.
bool IS_BROADCAST(std::uint32_t address) { return address == 0xFFFFFFFFu; }
bool IS_LOCAL(std::uint32_t address) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return bytes[0] == 127;
}

}  // namespace NET_ENV
