add_dependencies(${KELTA_TEST_TARGET} kelta-client kelta-stub-server)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-client-session)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_CLIENT_BIN="$<TARGET_FILE:kelta-client>"
  KELTA_STUB_SERVER_BIN="$<TARGET_FILE:kelta-stub-server>")
# The launcher writes the fixed file /tmp/spice, as the SPICE launch cases do.
kelta_test_resource_lock(${KELTA_TEST_TARGET} kelta_tmp_spice)
