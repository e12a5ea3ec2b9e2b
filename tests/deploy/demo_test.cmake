# The script finds the programs and the stub in the build folder.
add_dependencies(${KELTA_TEST_TARGET} kelta-programs kelta-stub-server)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-e2e kelta-test-rdp-server)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo.sh" KELTA_BINARY_DIR="${PROJECT_BINARY_DIR}")
# It clicks and types into the client's window with xdotool: one such case at a time.
kelta_test_resource_lock(${KELTA_TEST_TARGET} x_input)
