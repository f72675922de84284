# The dial engine against the running daemon: dial on demand.
quenlo_test(dialer_demand_test dialer_demand_test.cpp LIBS quenlo_dialer_engine quenlo_win32)
target_compile_definitions(dialer_demand_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(dialer_demand_test zelk_nt zelk_client)
