# kelta-connect with Debian's FreeRDP 3 client against the real RDP server.
add_dependencies(${KELTA_TEST_TARGET} kelta-connect)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-rdp-server)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>")
kelta_test_resource_lock(${KELTA_TEST_TARGET} rdp_server)
