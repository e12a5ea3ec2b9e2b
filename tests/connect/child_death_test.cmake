# Every program the system starts is played by this reporter, under the name it is started by.
if(NOT TARGET connect_death_reporter)
  add_executable(connect_death_reporter ${CMAKE_CURRENT_SOURCE_DIR}/connect/death_reporter.cpp)
  kelta_target_defaults(connect_death_reporter)
endif()
add_dependencies(${KELTA_TEST_TARGET} connect_death_reporter)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connect-core kelta-network)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_DEATH_REPORTER="$<TARGET_FILE:connect_death_reporter>")
