add_dependencies(${KELTA_TEST_TARGET} kelta-connect)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>")
set(KELTA_TEST_DRIVES_X_INPUT ON)
