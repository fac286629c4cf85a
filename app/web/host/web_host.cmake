# The web host: the support chats' web engine in a process of its own, which the app starts
# beside itself (by its fixed name) and which ends with the last chat. It links the engine and
# the channel's code alone (with the app's file finder), none of the app's libraries.
find_package(Qt6 6.4 REQUIRED COMPONENTS WebEngineWidgets WebChannel Network)
add_executable(tessik_web_host
  ${CMAKE_CURRENT_SOURCE_DIR}/web/host/web_host_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/web/host/web_host_bridge.h
  ${CMAKE_CURRENT_SOURCE_DIR}/web/web_engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/web/web_display.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/web/web_host_channel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/web/web_host_platform.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/app_module.cpp)
set_target_properties(tessik_web_host PROPERTIES AUTOMOC ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_include_directories(tessik_web_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tessik_web_host PRIVATE Qt6::WebEngineWidgets Qt6::WebChannel Qt6::Network
  nlohmann_json::nlohmann_json)
# The app finds the host beside itself: building the app builds it.
add_dependencies(tessik tessik_web_host)
