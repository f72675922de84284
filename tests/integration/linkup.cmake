# The dialer program on a daemon of its own: its interface on every way out.
quenlo_test(linkup_test linkup_test.cpp LIBS wsock32 quenlo_win32)
target_compile_definitions(linkup_test PRIVATE
  ZELK_NT_PATH="$<TARGET_FILE:zelk_nt>"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>"
  LINKUP_PATH="$<TARGET_FILE:linkup>")
add_dependencies(linkup_test linkup zelk_nt zelk_client)
