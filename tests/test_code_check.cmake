# Fails when a file of the programs' folders keeps something for the tests alone: a member,
# field or overload its comment says is there for tests, a stand-in screen, or the test support
# itself. What only the tests use belongs in tests/support; the tests look at the programs
# through what they offer anyway (the recorder, the frame dump, the log, the screen).
#
#   cmake -DROOT=<source folder> -P <this>
#
# With -DSELF_TEST=ON the check is tried instead on texts that keep each, and on one that keeps
# none.

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/check_self_test.cmake)
set(product_folders client connect gui connection sdk usbredir tools fonts i18n)

# Appends to `out` one line per thing kept for the tests in `text`.
function(test_code_in text out)
  set(found "")
  string(TOLOWER "${text}" lower)
  # Words that say a piece exists for the tests ("(for tests)", "for the tests and ...",
  # "test hook"); a seam's comment says what the programs put there, not who else does.
  if(lower MATCHES "(for (the )?tests|for testing|tests? only|only (for|by) (the )?tests|used by (the )?tests|test[_ ]hooks?)([^a-z0-9_]|$)")
    list(APPEND found "a piece kept \"${CMAKE_MATCH_1}\"")
  endif()
  # The shell's stand-ins for the real screens.
  if(lower MATCHES "placeholder[_ ]?(screens?|login|vm)" OR lower MATCHES "\\(placeholder\\)\"")
    list(APPEND found "a stand-in screen")
  endif()
  if(text MATCHES "#include [<\"](gtest|gmock|kelta/testing)/")
    list(APPEND found "the test support (${CMAKE_MATCH_1})")
  endif()
  # The toolkit without a window draws for the suite, the benchmarks and the fuzz harnesses.
  if(text MATCHES "target_link_libraries\\([^)]*[ \t\n]kelta-gui-headless[ \t\n)]")
    list(APPEND found "a link to kelta-gui-headless")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  # No ";" in these: the list would cut them there.
  set(keeping
    "  // What the last show() drew (for tests).\n  bool copyright_drawn = false"
    "  // Layout of the last frame, for the tests and the benchmark."
    "  // For tests: a clock of the caller's."
    "// Internal steps, public for the migration and for tests."
    "// Tests only: the store read again"
    "void set_frame_test_hook(std::function<void()> hook)"
    "ScreenFactory placeholder_screens(const Context& context)"
    "  begin_centre_window(\"Login (placeholder)\")"
    "class PlaceholderVm final : public VmScreen {"
    "#include \"kelta/testing/support.hpp\""
    "#include <gtest/gtest.h>"
    "target_link_libraries(kelta-vm PUBLIC kelta-gui\n  kelta-gui-headless)")
  set(clean
    "// The outside world as the launcher sees it, tests replace parts of it.\nint attests = 0\n// A value that looks like a placeholder is inserted as it stands.\nstd::string fill_placeholders(std::string_view text)\n// the contests' screens\n#include \"kelta/gui/testing_grid.hpp\"\ntarget_link_libraries(kelta-gui-headless PUBLIC kelta-gui)")
  kelta_check_self_test(test_code_in "${clean}" ${keeping})
  return()
endif()

if(NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "ROOT: no folder '${ROOT}'")
endif()
set(faults 0)
foreach(folder ${product_folders})
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    message(FATAL_ERROR "no folder '${ROOT}/${folder}'")
  endif()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp"
       "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.c" "${ROOT}/${folder}/CMakeLists.txt")
  kelta_check_files(test_code_in "${ROOT}" "" keeps faults ${files})
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "the programs keep ${faults} thing(s) for the tests: move them to tests/support, or let the tests look through what the programs offer")
endif()
