# The RDP launcher lives in the session launcher library.
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connection)
