# The checks over source texts: `checker(text out)` sets `out` to what it finds in `text`.
# kelta_check_files runs it over each file after `faults_var` (named relative to `root`),
# prints a line "<shown><file>: <verb> <find>" for each find and adds their number to the
# variable named by `faults_var`.
function(kelta_check_files checker root shown verb faults_var)
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "no folder '${root}'")
  endif()
  set(count ${${faults_var}})
  foreach(name ${ARGN})
    file(READ "${root}/${name}" text)
    cmake_language(CALL ${checker} "${text}" found)
    foreach(what ${found})
      message("${shown}${name}: ${verb} ${what}")
      math(EXPR count "${count} + 1")
    endforeach()
  endforeach()
  set(${faults_var} ${count} PARENT_SCOPE)
endfunction()

# The self-test of a check over source texts: `checker(text out)` sets `out` to what it finds
# in `text`. It must find something in each text after `clean`, and nothing in `clean`.
function(kelta_check_self_test checker clean)
  foreach(text ${ARGN})
    cmake_language(CALL ${checker} "${text}" found)
    if(NOT found)
      message(SEND_ERROR "the check misses what it looks for in: ${text}")
    endif()
  endforeach()
  cmake_language(CALL ${checker} "${clean}" found)
  if(found)
    message(SEND_ERROR "the check finds ${found} in text that holds none: ${clean}")
  endif()
endfunction()
