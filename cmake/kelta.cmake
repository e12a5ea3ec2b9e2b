# Shared helpers for the project's targets.

# kelta_target_defaults(<target>): warnings and include layout for our own code.
function(kelta_target_defaults target)
  target_compile_options(${target} PRIVATE ${KELTA_WARNINGS})
endfunction()

# kelta_test(<name> SOURCES ... LIBS ...): one GoogleTest executable; kelta_discover_tests
# registers each of its cases with CTest (each case runs in a process of its own, so
# process-wide state starts fresh).
function(kelta_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  kelta_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kelta-test-support GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

# Registers every case of a kelta_test executable with CTest; extra arguments are CTest
# properties (name value ...) added to each case.
function(kelta_discover_tests name)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARGN})
endfunction()
