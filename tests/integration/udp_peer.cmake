# UDP and raw datagrams with the Linux kernel as the stack's peer over a TAP
# adapter; the daemon runs inside the test's namespace (zelk_nt_in_netns, made
# by tap.cmake).
quenlo_test(udp_peer_test udp_peer_test.cpp udp_peer_client.cpp LIBS wsock32)
target_compile_definitions(udp_peer_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(udp_peer_test zelk_nt zelk_client)
