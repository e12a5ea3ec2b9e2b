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
