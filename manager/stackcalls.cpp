/*
 * Hands each call straight to the client library; only KillSocket adds a Winsock session of its
 * own around the call.
 */
#include "manager/stackcalls.h"

#include "winsock/extensions.h"
#include "winsock/winsock.h"

namespace man1 {

void WinsockStack::SetTraceSettings(std::uint16_t word) { wsock32::SetTraceSettings(word); }

int WinsockStack::gettracedata(char* buffer, int max) { return wsock32::gettracedata(buffer, max); }

int WinsockStack::netstat(int index, NetstatEntry& entry) {
    // The two sizes are declared separately; if they differed, the library could write past the
    // entry.
    static_assert(kNetstatEntrySize == wsock32::kNetstatEntrySize);
    return wsock32::netstat(index, entry.data());
}

int WinsockStack::KillSocket(std::int32_t descriptor) {
    wsock32::WSADATA data;
    const int started = wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data);
    // WSAStartup returns its error directly, and a failed start needs no cleanup.
    if (started != 0) return started;
    // The error is read before the cleanup, which makes calls of its own.
    const int error = wsock32::closesocket(static_cast<wsock32::SOCKET>(descriptor)) == 0 ? 0 : wsock32::WSAGetLastError();
    wsock32::WSACleanup();
    return error;
}

}  // namespace man1
