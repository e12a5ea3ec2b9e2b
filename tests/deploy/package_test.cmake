add_dependencies(${KELTA_TEST_TARGET} kelta-programs kelta-stub-server)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-client-session)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_MAKE_DEB="${PROJECT_SOURCE_DIR}/scripts/make-deb.sh" KELTA_BINARY_DIR="${PROJECT_BINARY_DIR}"
  KELTA_STUB_SERVER_BIN="$<TARGET_FILE:kelta-stub-server>")
# The client's window is clicked with xdotool: one such case at a time. Installing the
# component writes the build folder's install_manifest_kelta.txt, as the install test does.
kelta_test_resource_lock(${KELTA_TEST_TARGET} x_input install_manifest)
