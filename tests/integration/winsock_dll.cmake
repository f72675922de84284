# The client library's exports, look-ups and asynchronous delivery against a
# running daemon; Linux's python3 and the pump as peers.
quenlo_test(winsock_dll_test winsock_dll_test.cpp LIBS wsock32 quenlo_win32)
target_compile_definitions(winsock_dll_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>"
  EVPUMP_PATH="$<TARGET_FILE:evpump>"
  STAND_IN_DIALER_PATH="$<TARGET_FILE:stand_in_dialer>")
add_dependencies(winsock_dll_test zelk_nt zelk_client evpump stand_in_dialer)
