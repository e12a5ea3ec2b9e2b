add_dependencies(${KELTA_TEST_TARGET} kelta-client kelta-stub-server)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-e2e)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_CLIENT_BIN="$<TARGET_FILE:kelta-client>"
  KELTA_STUB_SERVER_BIN="$<TARGET_FILE:kelta-stub-server>")
# Its cases type and click into real windows with xdotool: one at a time, since a machine
# loaded with several of them at once drops synthetic keystrokes.
kelta_test_resource_lock(${KELTA_TEST_TARGET} x_input)
