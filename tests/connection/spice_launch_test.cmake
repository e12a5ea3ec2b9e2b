include(${CMAKE_CURRENT_SOURCE_DIR}/connection/launch_test.cmake)
# These cases share the fixed file /tmp/spice: CTest runs them one at a time.
set(_lock_file ${CMAKE_CURRENT_BINARY_DIR}/${KELTA_TEST_TARGET}_lock.cmake)
file(WRITE ${_lock_file}
  "if(DEFINED ${KELTA_TEST_TARGET}_TESTS)\n"
  "  set_tests_properties(\${${KELTA_TEST_TARGET}_TESTS} PROPERTIES RESOURCE_LOCK kelta_tmp_spice)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_lock_file})
