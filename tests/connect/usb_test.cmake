# The scripted libspice-usbredir double (shared with the USB-redirection tests) and the
# socket client the fake RDP client runs.
if(NOT TARGET usbredir-probe)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/usbredir/double ${CMAKE_CURRENT_BINARY_DIR}/usbredir-double)
endif()
if(NOT TARGET connect_ipc_peer)
  add_executable(connect_ipc_peer ${CMAKE_CURRENT_SOURCE_DIR}/connect/ipc_peer.cpp)
  kelta_target_defaults(connect_ipc_peer)
endif()
add_dependencies(${KELTA_TEST_TARGET} kelta-connect spice-usbredir-double connect_ipc_peer)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>"
  KELTA_USBREDIR_DOUBLE_DIR="$<TARGET_FILE_DIR:spice-usbredir-double>"
  KELTA_IPC_PEER="$<TARGET_FILE:connect_ipc_peer>")
