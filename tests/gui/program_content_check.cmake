# Fails when a file of the toolkit names something of the program's own: one of its pictures
# (the files in the assets folder) or one of its screens (the client's screen folders).
#
#   cmake -DTOOLKIT=<gui folder> -DASSETS=<assets folder> -DCLIENT=<client folder> -P <this>
#
# A picture is named by its file name ("logo.png"), by its name as a text ("logo") or as an
# identifier ("Logo", "QuarvineLogo") outside comments; a screen by its folder's name before
# a word for a screen ("login screen", "VM card"), comments included. With -DSELF_TEST=ON the
# check is tried instead on texts that name each in every way, and on one that names none.

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/check_self_test.cmake)

foreach(var ASSETS CLIENT)
  if(NOT IS_DIRECTORY "${${var}}")
    message(FATAL_ERROR "${var}: no folder '${${var}}'")
  endif()
endforeach()

set(word_char "A-Za-z0-9_")
# What a screen is called in a sentence.
set(screen_words "screen|screens|window|page|pages|panel|dialog|form|menu|tab|card|cards|bar|widgets")

# The pictures: file name, name and identifier of each file in the assets folder.
file(GLOB_RECURSE asset_files RELATIVE "${ASSETS}" "${ASSETS}/*")
set(pictures "")
foreach(asset ${asset_files})
  get_filename_component(file_name "${asset}" NAME)
  get_filename_component(stem "${asset}" NAME_WE)
  string(REPLACE "_" ";" parts "${stem}")
  set(camel "")
  foreach(part ${parts})
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND camel "${first}${rest}")
  endforeach()
  list(APPEND pictures "${file_name}|${stem}|${camel}")
endforeach()
if(NOT pictures)
  message(FATAL_ERROR "no pictures in ${ASSETS}")
endif()

# The screens: every folder under the client's that builds a library of its own.
file(GLOB_RECURSE client_lists "${CLIENT}/*/CMakeLists.txt")
set(screens "")
foreach(list_file ${client_lists})
  get_filename_component(folder "${list_file}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  string(TOLOWER "${name}" name)
  list(APPEND screens "${name}")
endforeach()
if(NOT screens)
  message(FATAL_ERROR "no screen folders under ${CLIENT}")
endif()

# Appends to `out` one line per program name found in `text`.
function(program_names_in text out)
  set(found "")
  string(REGEX REPLACE "//[^\n]*" "" code "${text}")
  foreach(picture ${pictures})
    string(REPLACE "|" ";" forms "${picture}")
    list(GET forms 0 file_name)
    list(GET forms 1 stem)
    list(GET forms 2 camel)
    string(REPLACE "." "\\." file_pattern "${file_name}")
    if(text MATCHES "(^|[^${word_char}])${file_pattern}")
      list(APPEND found "the picture file ${file_name}")
    endif()
    if(code MATCHES "\"${stem}\"")
      list(APPEND found "the picture \"${stem}\"")
    endif()
    if(code MATCHES "(^|[^${word_char}])${camel}([^${word_char}]|$)")
      list(APPEND found "the picture ${camel}")
    endif()
  endforeach()
  string(TOLOWER "${text}" lower)
  foreach(screen ${screens})
    if(lower MATCHES "(^|[^${word_char}-])${screen}[ \n/*]+(${screen_words})([^${word_char}]|$)")
      list(APPEND found "the ${screen} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  list(GET pictures 0 picture)
  string(REPLACE "|" ";" forms "${picture}")
  list(GET forms 0 file_name)
  list(GET forms 1 stem)
  list(GET forms 2 camel)
  list(GET screens 0 screen)
  # No ";" in these: the list would cut them there.
  set(naming
    "KELTA_EMBED(sym, \"${file_name}\")"
    "auto icon = embedded_icon(\"${stem}\")"
    "enum class Picture { ${camel} = 0 }"
    "// ---- Widgets of the ${screen} screen ----"
    "/* the ${screen}\n   window */")
  set(clean
    "std::lock_guard lock(mutex); // a ${stem} of its own\nint ${stem}s_${camel}x = 0;\nImGuiWindowFlags_No${camel}; // the ${screen}s' screen")
  kelta_check_self_test(program_names_in "${clean}" ${naming})
  return()
endif()

if(NOT IS_DIRECTORY "${TOOLKIT}")
  message(FATAL_ERROR "TOOLKIT: no folder '${TOOLKIT}'")
endif()
file(GLOB_RECURSE toolkit_files RELATIVE "${TOOLKIT}" "${TOOLKIT}/*")
set(faults 0)
kelta_check_files(program_names_in "${TOOLKIT}" "${TOOLKIT}/" names faults ${toolkit_files})
if(faults GREATER 0)
  message(FATAL_ERROR "the toolkit names ${faults} thing(s) of the program: they belong in ${CLIENT}")
endif()
