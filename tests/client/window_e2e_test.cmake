add_dependencies(${KELTA_TEST_TARGET} kelta-client)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_CLIENT_BIN="$<TARGET_FILE:kelta-client>")
set(KELTA_TEST_DRIVES_X_INPUT ON)
