# A small socket client the test starts under other user ids.
if(NOT TARGET connect_ipc_peer)
  add_executable(connect_ipc_peer ${CMAKE_CURRENT_SOURCE_DIR}/connect/ipc_peer.cpp)
  kelta_target_defaults(connect_ipc_peer)
endif()
add_dependencies(${KELTA_TEST_TARGET} connect_ipc_peer)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connect-core)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_IPC_PEER="$<TARGET_FILE:connect_ipc_peer>")
