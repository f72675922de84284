/*
 * Checks the socket-set helpers and the last-error accessor: a set drops duplicates and additions
 * beyond 64 entries, and SOCKERROR returns whatever WSASetLastError stored.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "client/common/win_sock.h"

namespace {

TEST(WinSockHelpers, FdSetKeepsSocketsOnceAndAtMost64) {
    win_sock::fd_set set;
    // A garbage count proves that FD_ZERO itself resets it.
    set.fd_count = 99;
    (win_sock::FD_ZERO)(set);
    EXPECT_EQ(set.fd_count, 0u);
    (win_sock::FD_SET)(set, 7);
    (win_sock::FD_SET)(set, 7);
    EXPECT_EQ(set.fd_count, 1u);
    // 100 to 162 gives 63 sockets, which with 7 make exactly 64.
    for (win_sock::SOCKET s = 100; s < 163; ++s) (win_sock::FD_SET)(set, s);
    ASSERT_EQ(set.fd_count, 64u);
    const win_sock::fd_set full = set;
    (win_sock::FD_SET)(set, 500);  // a 65th is ignored
    EXPECT_EQ(set.fd_count, 64u);
    EXPECT_EQ(std::memcmp(&set, &full, sizeof set), 0);
    EXPECT_EQ(set.fd_array[0], 7u);
    EXPECT_EQ(set.fd_array[63], 162u);
}

TEST(WinSockHelpers, SockErrorIsTheLastError) {
    wsock32::WSASetLastError(wsock32::WSAENOTSOCK);
    EXPECT_EQ(win_sock::SOCKERROR(), 10038);
    wsock32::WSASetLastError(0);
    EXPECT_EQ(win_sock::SOCKERROR(), 0);
}

}  // namespace
