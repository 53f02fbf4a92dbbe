# The window and the program; the window is a library so tests can drive it.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(tallivar_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MainFrm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnCfgFrm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ErrorHistory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventLogModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QtHandOver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QtHelpers.cpp)
set_target_properties(tallivar_gui PROPERTIES AUTOMOC ON)
target_link_libraries(tallivar_gui PUBLIC tallivar_core Qt6::Widgets)

add_executable(tallivar ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set_target_properties(tallivar PROPERTIES AUTOMOC ON)
target_link_libraries(tallivar PRIVATE tallivar_gui)
