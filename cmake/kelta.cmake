# Shared helpers for the project's targets.

# kelta_target_defaults(<target>): warnings and include layout for our own code.
function(kelta_target_defaults target)
  target_compile_options(${target} PRIVATE ${KELTA_WARNINGS})
endfunction()

# kelta_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, every case registered
# with CTest (each case runs in a process of its own, so process-wide state starts fresh). Its
# main is the test support's (kelta-test-main), which settles the work ahead before the end.
function(kelta_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  kelta_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kelta-test-support kelta-test-main GTest::gtest GTest::gmock)
  if(TARGET kelta-test-headers)
    target_precompile_headers(${name} REUSE_FROM kelta-test-headers)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
endfunction()

# kelta_test_resource_lock(<target> <lock>...): the cases of a kelta_test executable hold the
# CTest resource locks named, so they never run beside another case holding one of them. Call
# it once per target, with every lock: the file it writes is read after the discovered test
# list, which it amends, and a second call would replace the first one's locks.
function(kelta_test_resource_lock target)
  string(JOIN "_" name ${ARGN})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}_lock.cmake)
  file(WRITE ${file}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kelta_folder_test(<stem> [NAME <target>] [LIBS ...] [PROGRAMS ...] [DEPENDS ...] [DEFINES ...]
#                   [LOCKS ...]):
# the test <stem>.cpp of the calling tests/ folder as one kelta_test executable, named
# <folder>_<stem> after the folder's last component unless NAME gives the name. LIBS are linked
# besides kelta-sdk. PROGRAMS are programs the cases start: built before it, each one's path
# in KELTA_<NAME>_BIN (kelta-stub-server: KELTA_STUB_SERVER_BIN). DEPENDS are other targets
# built before it, DEFINES compile definitions (generator expressions allowed), LOCKS the
# CTest resource locks its cases hold (see tests/CMakeLists.txt).
function(kelta_folder_test stem)
  cmake_parse_arguments(KFT "" "NAME" "LIBS;PROGRAMS;DEPENDS;DEFINES;LOCKS" ${ARGN})
  if(KFT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kelta_folder_test(${stem}): unknown arguments ${KFT_UNPARSED_ARGUMENTS}")
  endif()
  if(KFT_NAME)
    set(target ${KFT_NAME})
  else()
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${folder}_${stem})
  endif()
  kelta_test(${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp LIBS kelta-sdk)
  if(KFT_LIBS)
    target_link_libraries(${target} PRIVATE ${KFT_LIBS})
  endif()
  foreach(program ${KFT_PROGRAMS})
    string(REGEX REPLACE "^kelta-" "" macro ${program})
    string(TOUPPER ${macro} macro)
    string(REPLACE "-" "_" macro ${macro})
    list(APPEND KFT_DEPENDS ${program})
    list(APPEND KFT_DEFINES KELTA_${macro}_BIN="$<TARGET_FILE:${program}>")
  endforeach()
  if(KFT_DEPENDS)
    add_dependencies(${target} ${KFT_DEPENDS})
  endif()
  if(KFT_DEFINES)
    target_compile_definitions(${target} PRIVATE ${KFT_DEFINES})
  endif()
  if(KFT_LOCKS)
    kelta_test_resource_lock(${target} ${KFT_LOCKS})
  endif()
endfunction()

# kelta_program(<target>): one of the two programs: built into the shared output folder, with
# the build tree's run path, which its install step changes into the installed tree's
# (KELTA_PROGRAM_BUILD_RPATH in the top-level CMakeLists.txt).
function(kelta_program target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KELTA_RUNTIME_OUTPUT_DIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${KELTA_PROGRAM_BUILD_RPATH}")
endfunction()
