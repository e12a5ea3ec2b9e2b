# The launcher in a program of its own, copied next to fake clients by the test, and the
# build's cipher values for decrypting the session record with the openssl tool.
add_executable(connection_freerdp_driver ${CMAKE_CURRENT_SOURCE_DIR}/connection/freerdp_driver.cpp)
kelta_target_defaults(connection_freerdp_driver)
target_link_libraries(connection_freerdp_driver PRIVATE kelta-connection)
add_dependencies(${KELTA_TEST_TARGET} connection_freerdp_driver)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connection kelta-cipher-keys)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_FREERDP_DRIVER="$<TARGET_FILE:connection_freerdp_driver>")

# The real client needs about a second to give up on a closed port, and its result only
# counts when it has ended within the launcher's three-second look: run those cases alone
# so a loaded machine does not push them past it. The file is read after the discovered
# test list, which it amends.
set(_kelta_freerdp_serial ${CMAKE_CURRENT_BINARY_DIR}/${KELTA_TEST_TARGET}_serial.cmake)
file(WRITE ${_kelta_freerdp_serial}
  "set_tests_properties(RealFreeRdp2.TheFreeRdp2SyntaxParsesAndTheConnectionFails\n"
  "  RealFreeRdp2.AFreeRdp3RequestOnlyFindsFreeRdp2AndItsSyntaxDoesNotParse\n"
  "  RealFreeRdp3.TheFreeRdp3SyntaxParsesAndTheConnectionFails\n"
  "  PROPERTIES RUN_SERIAL TRUE)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_kelta_freerdp_serial})
