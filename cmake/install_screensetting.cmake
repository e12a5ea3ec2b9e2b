# Install step of the layout tool stand-in (see install.cmake); runs with the variables set
# just before it.
include(${CMAKE_CURRENT_LIST_DIR}/screensetting_marker.cmake)
cmake_path(SET kelta_dest NORMALIZE "${CMAKE_INSTALL_PREFIX}/${kelta_bindir}/screensetting")
if(NOT kelta_dest STREQUAL kelta_screensetting_path)
  message(STATUS "Skipping screensetting: kelta-client runs ${kelta_screensetting_path}, "
                 "which is outside this prefix (make tools-install puts the stand-in there)")
  return()
endif()
set(kelta_staged "$ENV{DESTDIR}${kelta_dest}")
if(EXISTS "${kelta_staged}" OR IS_SYMLINK "${kelta_staged}")
  kelta_screensetting_is_standin("${kelta_staged}" kelta_standin)
  if(NOT kelta_standin)
    message(STATUS "Keeping ${kelta_staged}: it is another program than the stand-in")
    return()
  endif()
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${kelta_bindir}" TYPE PROGRAM
     FILES "${kelta_screensetting_built}")
# What install(TARGETS) does for the programs: no build-tree run path, and stripped on request.
file(RPATH_REMOVE FILE "${kelta_staged}")
if(CMAKE_INSTALL_DO_STRIP AND kelta_strip)
  execute_process(COMMAND "${kelta_strip}" "${kelta_staged}" RESULT_VARIABLE kelta_stripped)
  if(NOT kelta_stripped EQUAL 0)
    message(FATAL_ERROR "Could not strip ${kelta_staged}")
  endif()
endif()
