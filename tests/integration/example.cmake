# The README's example program against a daemon with a TAP adapter.
quenlo_test(example_test example_test.cpp LIBS wsock32)
target_compile_definitions(example_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>"
  UDP_ECHO_PATH="$<TARGET_FILE:udp_echo>")
add_dependencies(example_test zelk_nt zelk_client udp_echo)
