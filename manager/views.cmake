# The manager's trace and socket pages, its dialogs and its About and Help.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The pages' logic, without Qt.
add_library(quenlo_mgr_trace STATIC
  ${CMAKE_CURRENT_LIST_DIR}/stackcalls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracefile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracelog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockettable.cpp
)
target_link_libraries(quenlo_mgr_trace PUBLIC quenlo_client_common)
quenlo_layer(quenlo_mgr_trace PUBLIC mgrtrace
  manager/stackcalls.h manager/tracefile.h manager/tracelog.h manager/sockettable.h)

add_library(quenlo_mgr_views STATIC
  ${CMAKE_CURRENT_LIST_DIR}/managerviews.cpp
  ${CMAKE_CURRENT_LIST_DIR}/managerviews.h
  ${CMAKE_CURRENT_LIST_DIR}/man4.cpp
  ${CMAKE_CURRENT_LIST_DIR}/man4.h
  ${CMAKE_CURRENT_LIST_DIR}/man5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/man5.h
  ${CMAKE_CURRENT_LIST_DIR}/aboutbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netguide.qrc
)
set_target_properties(quenlo_mgr_views PROPERTIES AUTOMOC ON AUTORCC ON)
target_link_libraries(quenlo_mgr_views PUBLIC quenlo_mgr_trace quenlo_newprofile quenlo_formstyle quenlo_textview Qt6::Widgets)
quenlo_layer(quenlo_mgr_views PUBLIC mgrviews
  manager/managerviews.h manager/man4.h manager/man5.h manager/aboutbox.h)

quenlo_layer_check(quenlo_mgr_trace manager/tracelog.h OK)
quenlo_layer_check(quenlo_mgr_trace manager/managerviews.h REFUSED)
quenlo_layer_check(quenlo_mgr_trace driver/net/net_ip.h REFUSED)
quenlo_layer_check(quenlo_newprofile manager/tracelog.h REFUSED)
quenlo_layer_check(quenlo_mgr_views client/common/viewercontrol.h OK)
