# The Winsock calls of the client library against a real daemon, from client processes.
quenlo_test(sockets_client_test sockets_test.cpp sock_events_client_test.cpp LIBS wsock32)
target_compile_definitions(sockets_client_test PRIVATE
  ZELK_NT_PATH="$<TARGET_FILE:zelk_nt>"
  ZELK_CLIENT_PATH="$<TARGET_FILE:zelk_client>")
add_dependencies(sockets_client_test zelk_nt zelk_client)
