# IPv6 UDP and TCP sockets with the Linux kernel as the stack's peer over a TAP
# adapter (the daemon starts through tap.cmake's zelk_nt_in_netns wrapper).
quenlo_test(ipv6_sockets_test ipv6_sockets_test.cpp LIBS wsock32)
target_compile_definitions(ipv6_sockets_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(ipv6_sockets_test zelk_nt zelk_client)
