# kelta_screensetting_is_standin(<file> <out>): whether <file> is our layout tool stand-in,
# which carries a marker; another program at its path is never replaced or removed.
function(kelta_screensetting_is_standin file out)
  file(STRINGS "${file}" marker LIMIT_COUNT 1 REGEX "kelta-screensetting-stand-in")
  if(marker)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
