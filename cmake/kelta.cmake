# Shared helpers for the project's targets.

# kelta_target_defaults(<target>): warnings and include layout for our own code.
function(kelta_target_defaults target)
  target_compile_options(${target} PRIVATE ${KELTA_WARNINGS})
endfunction()

# kelta_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, every case registered
# with CTest (each case runs in a process of its own, so process-wide state starts fresh).
function(kelta_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  kelta_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kelta-test-support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# kelta_test_resource_lock(<target> <lock>...): the cases of a kelta_test executable hold the
# CTest resource locks named, so they never run beside another case holding one of them. Call
# it once from the test's hook; the file it writes is read after the discovered test list,
# which it amends.
function(kelta_test_resource_lock target)
  string(JOIN "_" name ${ARGN})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}_lock.cmake)
  file(WRITE ${file}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kelta_program(<target>): one of the two programs: built into the shared output folder, with
# the run path of the installed tree.
function(kelta_program target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KELTA_RUNTIME_OUTPUT_DIR}
    INSTALL_RPATH "${KELTA_INSTALL_RPATH}")
endfunction()
