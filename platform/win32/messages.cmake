# The object namespace root, named mutexes and window messages across processes.
target_sources(quenlo_win32 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/namedmutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
)
