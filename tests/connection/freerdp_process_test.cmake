# The launcher in a program of its own, copied next to fake clients by the test, and the
# build's cipher values for decrypting the session record with the openssl tool.
add_executable(connection_freerdp_driver ${CMAKE_CURRENT_SOURCE_DIR}/connection/freerdp_driver.cpp)
kelta_target_defaults(connection_freerdp_driver)
target_link_libraries(connection_freerdp_driver PRIVATE kelta-connection)
add_dependencies(${KELTA_TEST_TARGET} connection_freerdp_driver)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connection kelta-cipher-keys)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_FREERDP_DRIVER="$<TARGET_FILE:connection_freerdp_driver>")
