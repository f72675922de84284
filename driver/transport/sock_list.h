// The ordered list of every live socket, with a checksum of its entries that
// is verified after each change, and the socket status record of NETSTAT.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

class TSocket;

class TSocketList {
public:
    static constexpr std::int32_t MAX = 256;
    // Entries only administrators may take, so that they can always see and
    // end the sockets of a process that took all the others.
    static constexpr std::int32_t RESERVED = 16;

    std::int32_t count = 0;
    std::uint32_t checksum = 0;
    TSocket* entries[MAX] = {};

    void INIT();
    void INSERT(std::int32_t index, TSocket* socket);
    bool DELETE(TSocket* socket);
    bool VERIFY() const;
    void DUMP(bool all) const;
    // Destroys every entry without closing it (module stop).
    void DONE();

    std::int32_t INDEX_OF(const TSocket* socket) const;  // -1 when not listed
    // Another socket may be listed for a caller who administers the stack or not.
    bool ROOM(bool administrator) const { return count < (administrator ? MAX : MAX - RESERVED); }
};

namespace SOCK_IP {

extern TSocketList SOCKETS;
// Re-entry detector of INSERT and DELETE.
extern std::atomic<std::uint16_t> LIST_BUSY;

void CHECKSOCKETS(const char* text);
// The walkers' report of a nil entry (positions without blanks).
void NULL_ENTRY(std::int32_t position, std::int32_t count);

// The socket status record, 65 bytes, little-endian.
constexpr std::size_t NETSTAT_SIZE = 65;
// Under the socket lock: the record of the socket at index (from 0); -1 past the end.
std::int32_t NETSTAT(std::int32_t index, std::span<std::uint8_t, NETSTAT_SIZE> entry);

// TCP's part of the record (bytes queued to send, state); TCP installs it.
using TcpStatusHook = void (*)(const TSocket& socket, std::uint32_t& queued, std::uint8_t& state);
extern TcpStatusHook TCP_STATUS;

}  // namespace SOCK_IP
