# The launcher's test driver (built for the launcher's own tests) stands in for kelta-client.
add_dependencies(${KELTA_TEST_TARGET} kelta-connect connection_freerdp_driver)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CONNECT_BINARY="$<TARGET_FILE:kelta-connect>"
  KELTA_FREERDP_DRIVER="$<TARGET_FILE:connection_freerdp_driver>")
# The installed-tree cases run the install rules of this build folder.
add_dependencies(${KELTA_TEST_TARGET} kelta-client spice-usbredir screensetting)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CMAKE="${CMAKE_COMMAND}"
  KELTA_BUILD_DIR="${PROJECT_BINARY_DIR}"
  KELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
kelta_test_resource_lock(${KELTA_TEST_TARGET} install_manifest)
