# TCP against the Linux kernel over a TAP adapter, from client processes; the
# daemon runs in the test's namespace through tap.cmake's zelk_nt_in_netns.
quenlo_test(tcp_peer_test tcp_peer_test.cpp LIBS wsock32)
target_compile_definitions(tcp_peer_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(tcp_peer_test zelk_nt zelk_client)
