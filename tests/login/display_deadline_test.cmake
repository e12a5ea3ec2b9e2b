target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-login kelta-test-stub)
add_dependencies(${KELTA_TEST_TARGET} screensetting)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_SCREENSETTING_BIN="$<TARGET_FILE:screensetting>")
