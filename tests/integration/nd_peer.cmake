# Neighbour discovery and autoconfiguration against the Linux kernel and radvd
# over a TAP adapter; the daemon starts in the test's namespace through the
# wrapper tap.cmake generates.
quenlo_test(nd_peer_test nd_peer_test.cpp LIBS wsock32)
target_compile_definitions(nd_peer_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(nd_peer_test zelk_nt zelk_client)
