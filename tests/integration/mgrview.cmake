# The manager's trace and socket pages on a running stack: with Linux as the
# peer in a namespace of the test's own (tap.cmake's zelk_nt_in_netns), and
# the refused kill on a daemon of the test's own.
find_package(Qt6 REQUIRED COMPONENTS Test)
quenlo_test(mgrview_peer_test mgrview_peer_test.cpp ${CMAKE_SOURCE_DIR}/tests/unit/qt_environment.cpp
  LIBS quenlo_mgr_views Qt6::Test)
target_compile_definitions(mgrview_peer_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(mgrview_peer_test zelk_nt zelk_client)

quenlo_test(mgrview_admin_test mgrview_admin_test.cpp LIBS quenlo_mgr_trace)
target_compile_definitions(mgrview_admin_test PRIVATE
  ZELK_NT_PATH="$<TARGET_FILE:zelk_nt>"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(mgrview_admin_test zelk_nt zelk_client)
