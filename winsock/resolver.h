// Host names and addresses: the hosts file first, then DNS over the stack's
// own UDP sockets to the DNS servers of the current profile, in slot order,
// each asked twice with a 2-second wait. A name without a dot that is not
// found is tried again with each name of the domain search list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wsock32::resolver {

struct Host {
    std::string name;
    std::vector<std::string> aliases;
    int family = 2;                               // 2 or 23
    std::vector<std::vector<std::uint8_t>> addresses;  // 4 or 16 bytes each
};

// 0 with the host, or the Winsock error: WSAHOST_NOT_FOUND (no such name),
// WSANO_DATA (the name has no address of the family), WSATRY_AGAIN (no
// server answered), WSAEINTR (the blocking call was cancelled),
// WSAEINVAL (a bad argument).
int ByName(const std::string& name, int family, Host* host);
int ByAddress(const std::vector<std::uint8_t>& address, int family, Host* host);

// The hosts file of the configuration folder, made with "localhost" for
// 127.0.0.1 and ::1 when missing.
std::string HostsPath();
// The line form of hosts, services and protocols files: first word, second
// word, the rest as aliases; "#" starts a comment.
std::vector<std::vector<std::string>> ReadTable(const std::string& path);
// The file of the configuration folder, written with `defaults` when missing.
std::string TablePath(const char* name, const char* defaults);

}  // namespace wsock32::resolver
