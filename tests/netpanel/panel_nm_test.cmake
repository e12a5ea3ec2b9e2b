target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-network-panel kelta-test-nm-mock)
