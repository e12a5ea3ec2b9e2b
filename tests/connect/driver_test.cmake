target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connect-core)
add_dependencies(${KELTA_TEST_TARGET} kelta-connect)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>")
