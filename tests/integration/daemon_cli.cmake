# The zelk_nt program itself: its command line, start checks and limits.
quenlo_test(daemon_cli_test daemon_cli_test.cpp LIBS wsock32)
target_compile_definitions(daemon_cli_test PRIVATE
  ZELK_NT_PATH="$<TARGET_FILE:zelk_nt>"
  ZELK_NT_POOL_FAULTS_PATH="$<TARGET_FILE:zelk_nt_pool_faults>"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>"
  ZELK_DEMO_PATH="$<TARGET_FILE:zelk_demo>")
add_dependencies(daemon_cli_test zelk_nt zelk_nt_pool_faults zelk_client zelk_demo)
