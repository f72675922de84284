/*
 * Fetches the socket layer's last error code for the client programs.
 */
#include "client/common/win_sock.h"

namespace win_sock {

std::int32_t SOCKERROR() { return wsock32::WSAGetLastError(); }

}  // namespace win_sock
