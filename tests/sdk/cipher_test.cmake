# The test encrypts with the openssl tool under the build's own key values.
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-cipher-keys)
