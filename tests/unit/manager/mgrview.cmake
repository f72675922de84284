# The manager's trace and socket pages and its dialogs: logic on a fake
# stack, widgets headless.
find_package(Qt6 REQUIRED COMPONENTS Test)
quenlo_test(mgrview_test
  ${CMAKE_CURRENT_LIST_DIR}/tracelog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockettable_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/managerviews_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../qt_environment.cpp
  LIBS quenlo_mgr_views Qt6::Test)
