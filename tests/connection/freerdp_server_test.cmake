# The real RDP server and the launcher's driver program (built for the process tests). The
# cases start real clients against one server each and count on the launcher's three-second
# look: one at a time, beside no other case that holds the lock.
add_dependencies(${KELTA_TEST_TARGET} connection_freerdp_driver)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-rdp-server kelta-sdk nlohmann_json::nlohmann_json)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_FREERDP_DRIVER="$<TARGET_FILE:connection_freerdp_driver>")
kelta_test_resource_lock(${KELTA_TEST_TARGET} rdp_server)
