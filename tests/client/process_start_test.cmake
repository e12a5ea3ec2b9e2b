add_dependencies(${KELTA_TEST_TARGET} kelta-client kelta-connect)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-e2e)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_CLIENT_BIN="$<TARGET_FILE:kelta-client>"
  KELTA_CONNECT_BIN="$<TARGET_FILE:kelta-connect>")
