target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_CMAKE="${CMAKE_COMMAND}" KELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KELTA_BINARY_DIR="${PROJECT_BINARY_DIR}"
  KELTA_UNINSTALL_SCRIPT="${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake")
add_dependencies(${KELTA_TEST_TARGET} kelta-programs)
# Installing the component writes the build folder's install_manifest_kelta.txt, as the
# package test does.
kelta_test_resource_lock(${KELTA_TEST_TARGET} install_manifest)
