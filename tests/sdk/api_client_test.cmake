target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-test-stub)
# The exit-time case starts this program afresh for each of its runs, and an instrumented
# program starts several times slower: its bound grows with the sanitizer builds.
set(kelta_exit_case KeltaClientAtExit.ProgramEndingDuringRequestsEndsCleanly)
if(KELTA_SANITIZE OR KELTA_TSAN)
  set(kelta_exit_timeout 480)
else()
  set(kelta_exit_timeout 120)
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${KELTA_TEST_TARGET}_exit_timeout.cmake
  "list(FIND ${KELTA_TEST_TARGET}_TESTS ${kelta_exit_case} found)\n"
  "if(found GREATER -1)\n"
  "  set_tests_properties(${kelta_exit_case} PROPERTIES TIMEOUT ${kelta_exit_timeout})\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/${KELTA_TEST_TARGET}_exit_timeout.cmake)
