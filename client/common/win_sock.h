// The Winsock 1.1 declarations the client programs call through, and the
// fd_set and last-error helpers.
//
// The C library's headers define FD_ZERO and FD_SET as macros; where those
// are visible, call these with the name in parentheses: (win_sock::FD_SET)(set, s).
#pragma once

#include <cstdint>

#include "winsock/winsock.h"

namespace win_sock {

using wsock32::fd_set;
using wsock32::SOCKET;

// count := 0
inline void(FD_ZERO)(fd_set& set) { wsock32::FdZero(&set); }
// Adds the socket unless it is among the first count entries or 64 are held.
inline void(FD_SET)(fd_set& set, SOCKET socket) { wsock32::FdSet(socket, &set); }
// The calling thread's last Winsock error.
std::int32_t SOCKERROR();

}  // namespace win_sock
