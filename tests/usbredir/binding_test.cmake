if(NOT TARGET usbredir-probe)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/usbredir/double ${CMAKE_CURRENT_BINARY_DIR}/usbredir-double)
endif()
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-usbredir nlohmann_json::nlohmann_json)
add_dependencies(${KELTA_TEST_TARGET} usbredir-probe spice-usbredir-double spice-usbredir-standin)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_USBREDIR_PROBE="$<TARGET_FILE:usbredir-probe>"
  KELTA_USBREDIR_DOUBLE_DIR="$<TARGET_FILE_DIR:spice-usbredir-double>"
  KELTA_USBREDIR_STANDIN_DIR="$<TARGET_FILE_DIR:spice-usbredir-standin>")
