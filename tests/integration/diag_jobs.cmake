# The manager's ping, trace-route and DNS-query jobs through the daemon, in the
# test's namespace (tap.cmake's zelk_nt_in_netns), against Linux and nsd.
quenlo_test(diag_jobs_test diag_jobs_test.cpp LIBS quenlo_diag)
target_compile_definitions(diag_jobs_test PRIVATE
  ZELK_NT_PATH="${CMAKE_CURRENT_BINARY_DIR}/zelk_nt_in_netns"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(diag_jobs_test zelk_nt zelk_client)
