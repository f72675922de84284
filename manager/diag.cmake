# The diagnostic jobs (ping, trace route, DNS query) and the utilities page.
# The jobs and the page's settings are plain code over the client library, so
# they run and are tested without a window system; the page is the Qt layer.
add_library(quenlo_diag STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tcputils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcputils_ping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcputils_dig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utilsettings.cpp
)
target_link_libraries(quenlo_diag PUBLIC quenlo_dns quenlo_client_common quenlo_textfile quenlo_win32 wsock32)
quenlo_layer(quenlo_diag PUBLIC diag manager/tcputils.h manager/utilsettings.h)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(quenlo_utilpage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/utilpage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utilpage.h
)
set_target_properties(quenlo_utilpage PROPERTIES AUTOMOC ON)
target_link_libraries(quenlo_utilpage PUBLIC quenlo_diag quenlo_formstyle quenlo_textview Qt6::Widgets)
quenlo_layer(quenlo_utilpage PUBLIC utilpage manager/utilpage.h)

quenlo_layer_check(quenlo_diag manager/dnsmsg.h OK)
quenlo_layer_check(quenlo_diag manager/utilpage.h REFUSED)
quenlo_layer_check(quenlo_diag driver/net/net_ip.h REFUSED)
