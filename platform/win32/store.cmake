# The registry, profile files, program start and volume information.
target_sources(quenlo_win32 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/storefile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inifile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
)
