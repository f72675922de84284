# The scrolling text view (Qt) with its ring of lines and text-file device.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
# The text-file device alone serves programs without Qt as well.
add_library(quenlo_textfile STATIC ${CMAKE_CURRENT_LIST_DIR}/textfile.cpp)
target_link_libraries(quenlo_textfile PUBLIC Threads::Threads)
add_library(quenlo_textview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/viewerlines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewercontrol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewercontrol.h
)
set_target_properties(quenlo_textview PROPERTIES AUTOMOC ON)
target_link_libraries(quenlo_textview PUBLIC Qt6::Widgets quenlo_textfile)

# The builders that give the forms' components their names, for both
# window programs.
add_library(quenlo_formstyle STATIC ${CMAKE_CURRENT_LIST_DIR}/formstyle.cpp)
target_link_libraries(quenlo_formstyle PUBLIC Qt6::Widgets)

# The new-profile prompt, which the manager and the dialer both show.
add_library(quenlo_newprofile STATIC ${CMAKE_CURRENT_LIST_DIR}/man3.cpp ${CMAKE_CURRENT_LIST_DIR}/man3.h)
set_target_properties(quenlo_newprofile PROPERTIES AUTOMOC ON)
target_link_libraries(quenlo_newprofile PUBLIC Qt6::Widgets)
