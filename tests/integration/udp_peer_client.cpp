/*
 * Each call here acts on a socket that Open has switched to non-blocking mode, which lets Receive
 * poll with its own deadline instead of hanging in the stack. Failures are read from the Winsock
 * last error, so LastError belongs directly after the call that failed.
 */
#include "tests/integration/udp_peer_client.h"

#include <cstring>
#include <thread>

#include "tests/integration/winsock_helpers.h"
#include "winsock/winsock.h"

namespace udp_client {

namespace ws = wsock32;

using quenlo_test::In;
using quenlo_test::Sa;

std::uint32_t Open(int type, int protocol) {
    ws::SOCKET s = ws::socket(ws::AF_INET, type, protocol);
    if (s == ws::INVALID_SOCKET) return 0;
    ws::u_long on = 1;
    if (ws::ioctlsocket(s, static_cast<long>(ws::FIONBIO), &on) != 0) {
        ws::closesocket(s);
        return 0;
    }
    return static_cast<std::uint32_t>(s);
}

int Bind(std::uint32_t s, const char* address, std::uint16_t port) {
    ws::sockaddr_in a = In(address, port);
    return ws::bind(s, Sa(a), sizeof a) == 0 ? 0 : ws::WSAGetLastError();
}

int SendTo(std::uint32_t s, const Bytes& data, const char* address, std::uint16_t port) {
    ws::sockaddr_in to = In(address, port);
    // Zero is a valid count for an empty datagram, so only negative results mean failure.
    int n = ws::sendto(s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0, Sa(to),
                       sizeof to);
    return n >= 0 ? n : -ws::WSAGetLastError();
}

bool Receive(std::uint32_t s, Bytes& data, From* from, std::chrono::milliseconds limit) {
    std::vector<char> buf(9000);
    const auto end = std::chrono::steady_clock::now() + limit;
    // The first attempt precedes the deadline check, so even a zero limit picks up a waiting
    // datagram.
    do {
        ws::sockaddr_in sender{};
        int len = sizeof sender;
        int n = ws::recvfrom(s, buf.data(), static_cast<int>(buf.size()), 0, Sa(sender), &len);
        if (n >= 0) {
            data.assign(buf.begin(), buf.begin() + n);
            if (from) {
                from->address = ws::inet_ntoa(sender.sin_addr);
                // Copied without ntohs, the bytes stay in network order: port 6000 gives 0x17,
                // 0x70.
                std::memcpy(from->port, &sender.sin_port, 2);
            }
            return true;
        }
        // Any error but "nothing yet" ends the wait early.
        if (ws::WSAGetLastError() != ws::WSAEWOULDBLOCK) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

void Close(std::uint32_t s) { ws::closesocket(s); }

int LastError() { return ws::WSAGetLastError(); }

}  // namespace udp_client
