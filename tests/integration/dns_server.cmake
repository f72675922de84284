# The DNS codec against nsd in a namespace of the test's own. The namespace
# helpers come with the daemon's; this test starts no daemon.
quenlo_test(dns_server_test dns_server_test.cpp LIBS quenlo_dns)
target_compile_definitions(dns_server_test PRIVATE
  ZELK_NT_PATH="$<TARGET_FILE:zelk_nt>"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
