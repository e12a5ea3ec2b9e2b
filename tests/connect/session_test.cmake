# The fake client's "ipc1" start reaches the socket through this small client.
if(NOT TARGET connect_ipc_peer)
  add_executable(connect_ipc_peer ${CMAKE_CURRENT_SOURCE_DIR}/connect/ipc_peer.cpp)
  kelta_target_defaults(connect_ipc_peer)
endif()
add_dependencies(${KELTA_TEST_TARGET} kelta-connect connect_ipc_peer)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>"
  KELTA_IPC_PEER="$<TARGET_FILE:connect_ipc_peer>")
