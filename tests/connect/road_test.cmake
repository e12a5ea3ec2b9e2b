# The launcher's test driver (built for the launcher's own tests) stands in for kelta-client.
add_dependencies(${KELTA_TEST_TARGET} kelta-connect connection_freerdp_driver)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>"
  KELTA_FREERDP_DRIVER="$<TARGET_FILE:connection_freerdp_driver>")
