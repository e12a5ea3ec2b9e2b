# The probe driver runs the launcher in a process of its own; built for the tests only.
if(NOT TARGET kelta-launch-probe)
  add_executable(kelta-launch-probe ${CMAKE_CURRENT_SOURCE_DIR}/connection/launch_probe.cpp)
  kelta_target_defaults(kelta-launch-probe)
  target_link_libraries(kelta-launch-probe PRIVATE kelta-connection)
endif()
add_dependencies(${KELTA_TEST_TARGET} kelta-launch-probe)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_LAUNCH_PROBE="$<TARGET_FILE:kelta-launch-probe>")
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connection kelta-cipher-keys)
