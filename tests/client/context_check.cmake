# Fails when a file of kelta-client's screens and windows names a process-wide object that the
# context carries (the window's repaint schedule and focus, the API client slot, the run
# times, the store's configuration values, the program's context itself): a screen works with
# the context it was handed, and only Context::system() and the start-up that builds it name
# those objects.
#
#   cmake -DROOT=<source folder> -P <this>
#
# With -DSELF_TEST=ON the check is tried instead on texts that name each, and on one that
# names none.

cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/check_self_test.cmake)
# The one place the program's context is built, and the start-up that builds it.
set(builders client/src/context.cpp client/src/startup.cpp)

# Appends to `out` one line per process-wide part named in `text`.
function(process_wide_parts_in text out)
  set(found "")
  # Comments say what a part stands for; only code reaches one.
  string(REGEX REPLACE "//[^\n]*" "" code "${text}")
  foreach(part
      "kelta_gui::request_repaint" "request_repaint_after\\(" "repaint_scheduler\\(\\)"
      "[^._a-z]window_focused\\(\\)" "api_client_slot\\(\\)" "API_CLIENT" "HTTP_RUNTIME"
      "kelta_api::global_runtime" "kelta_api::http_runtime" "ClientConfig::from_store"
      "Context::system")
    if(code MATCHES "${part}")
      list(APPEND found "${CMAKE_MATCH_0}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  # No ";" in these: the list would cut them there.
  set(naming
    "  if (!c.repaint) c.repaint = [] { kelta_gui::request_repaint() }"
    "  kelta_gui::request_repaint_after(std::chrono::seconds(3))"
    "  kelta_gui::repaint_scheduler().hold_frames_until(end)"
    "  const bool focused = kelta_gui::window_focused()"
    "  auto client = kelta_api::get_api_client(kelta_api::api_client_slot())"
    "  std::shared_lock lock(API_CLIENT->mutex)"
    "  kelta_api::HTTP_RUNTIME->spawn(std::move(task))"
    "  return kelta_api::global_runtime()"
    "  kelta_api::http_runtime().spawn(std::move(task))"
    "  parts.config = ClientConfig::from_store()"
    "  parts.context = kelta_client::Context::system()")
  set(clean
    "// Asks the window's repaint (kelta_gui::request_repaint) through the context.\n  parts_.context.repaint()\n  context_.http_runtime().spawn(std::move(task))\n  const bool focused = context.focused()\n  if (flow_.context().window_focused()) return")
  kelta_check_self_test(process_wide_parts_in "${clean}" ${naming})
  return()
endif()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/client/*.cpp" "${ROOT}/client/*.hpp")
list(REMOVE_ITEM files ${builders})
set(faults 0)
kelta_check_files(process_wide_parts_in "${ROOT}" "" names faults ${files})
if(faults GREATER 0)
  message(FATAL_ERROR "kelta-client's screens name ${faults} process-wide part(s): take them from the context the screen was handed")
endif()
