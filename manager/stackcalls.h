// What the trace page and the socket page ask of the stack, each call one of
// the client library's exports; tests put a fake of their own in its place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace man1 {

// The socket status record as the stack writes it.
inline constexpr std::size_t kNetstatEntrySize = 65;
using NetstatEntry = std::array<std::uint8_t, kNetstatEntrySize>;

class StackCalls {
public:
    virtual ~StackCalls() = default;
    // The whole trace word.
    virtual void SetTraceSettings(std::uint16_t word) = 0;
    // One block of trace text into buffer (at most max bytes): its length,
    // 0 when none waits, below 0 when the request failed.
    virtual int gettracedata(char* buffer, int max) = 0;
    // 0 or more: the entry of the socket at index (from 0); below 0: past the last.
    virtual int netstat(int index, NetstatEntry& entry) = 0;
    // Closes a socket of any process: 0, or the Winsock error that refused it.
    // May block as long as the socket's owner asked a close to linger.
    virtual int KillSocket(std::int32_t descriptor) = 0;
};

// The calls through the client library.
class WinsockStack final : public StackCalls {
public:
    void SetTraceSettings(std::uint16_t word) override;
    int gettracedata(char* buffer, int max) override;
    int netstat(int index, NetstatEntry& entry) override;
    int KillSocket(std::int32_t descriptor) override;
};

}  // namespace man1
