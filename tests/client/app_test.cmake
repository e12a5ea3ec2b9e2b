target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-client-core)
