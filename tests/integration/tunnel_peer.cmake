# A tunnel interface of the stack against a raw peer in a test namespace over
# TAP (the daemon runs there through tap.cmake's zelk_nt_in_netns wrapper).
quenlo_test(tunnel_peer_test tunnel_peer_test.cpp LIBS wsock32)
target_compile_definitions(tunnel_peer_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(tunnel_peer_test zelk_nt zelk_client)
