add_dependencies(${KELTA_TEST_TARGET} kelta-client kelta-connect kelta-stub-server)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-client-session kelta-test-rdp-server)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_CLIENT_BIN="$<TARGET_FILE:kelta-client>"
  KELTA_CONNECT_BIN="$<TARGET_FILE:kelta-connect>"
  KELTA_STUB_SERVER_BIN="$<TARGET_FILE:kelta-stub-server>")
# Its cases type into real windows with xdotool, and they count on the launcher's look at
# the client a few seconds after its start: one at a time, beside no other case that holds
# either lock.
# (A second kelta_test_resource_lock would replace the first lock, so both are set here.)
set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${KELTA_TEST_TARGET}_locks.cmake)
file(WRITE ${lock_file}
  "if(DEFINED ${KELTA_TEST_TARGET}_TESTS)\n"
  "  set_tests_properties(\${${KELTA_TEST_TARGET}_TESTS} PROPERTIES RESOURCE_LOCK \"x_input;rdp_server\")\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
