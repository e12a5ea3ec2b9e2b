# libpng writes the test's own pictures.
if(NOT TARGET PkgConfig::PNG)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
endif()
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-client-core PkgConfig::PNG)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus")
