# The cipher's keys and initialisation vectors are deployment settings: the shared pair must
# match the management server, the link pair the stream client. Both programs link this one
# library, so they always carry the same values. No value is kept in the repository; a build
# that is not given one gets a random value, made once per build directory and kept in the
# cache so that re-configuring does not change it.

set(_kelta_cipher_settings
  "KELTA_SHARED_AES_KEY\;32\;SHARED_AES_KEY"
  "KELTA_SHARED_AES_IV\;16\;SHARED_AES_IV"
  "KELTA_DEEPLINK_AES_KEY\;32\;DEEPLINK_AES_KEY"
  "KELTA_DEEPLINK_AES_IV\;16\;DEEPLINK_AES_IV")

set(_kelta_cipher_generated "")
set(_kelta_cipher_definitions "")
foreach(_setting IN LISTS _kelta_cipher_settings)
  list(GET _setting 0 _var)
  list(GET _setting 1 _bytes)
  list(GET _setting 2 _name)
  math(EXPR _digits "${_bytes} * 2")

  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    file(READ /dev/urandom _random LIMIT ${_bytes} HEX)
    set(${_var} "${_random}" CACHE STRING
        "${_digits} hexadecimal digits (generated at random for this build directory)" FORCE)
    mark_as_advanced(${_var})
    set(${_var}_GENERATED "${_random}" CACHE INTERNAL "")
  endif()
  # The value came from this build directory's generator as long as nobody replaced it.
  if(DEFINED ${_var}_GENERATED AND "${${_var}}" STREQUAL "${${_var}_GENERATED}")
    list(APPEND _kelta_cipher_generated ${_var})
  endif()

  string(LENGTH "${${_var}}" _length)
  if(NOT _length EQUAL _digits OR NOT "${${_var}}" MATCHES "^[0-9a-fA-F]+$")
    # The value itself is not printed: it is a key.
    message(FATAL_ERROR "${_var} must be exactly ${_digits} hexadecimal digits")
  endif()

  string(TOLOWER "${${_var}}" _hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " _list "${_hex}")
  string(REGEX REPLACE ", $" "" _list "${_list}")
  string(APPEND _kelta_cipher_definitions
    "inline constexpr std::array<unsigned char, ${_bytes}> ${_name}{${_list}};\n")
endforeach()

if(_kelta_cipher_generated)
  list(JOIN _kelta_cipher_generated ", " _names)
  message(WARNING "Random cipher values were generated for this build directory (${_names}). "
    "A deployment must set KELTA_SHARED_AES_KEY and KELTA_SHARED_AES_IV to the management "
    "server's values and KELTA_DEEPLINK_AES_KEY and KELTA_DEEPLINK_AES_IV to the stream "
    "client's values; otherwise passwords from the server and links to the stream client "
    "cannot be read.")
endif()

# A directory of its own, outside the library's public include path: only the cipher's source
# (and its test, through the kelta-cipher-keys target) sees the values.
set(_kelta_cipher_dir ${CMAKE_CURRENT_BINARY_DIR}/cipher_keys)
file(CONFIGURE OUTPUT ${_kelta_cipher_dir}/kelta/sdk/cipher/keys.hpp CONTENT
"// Generated at configure time from the build's cipher settings. Do not distribute.
#pragma once

#include <array>

namespace kelta_cipher::keys {
@_kelta_cipher_definitions@}  // namespace kelta_cipher::keys
" @ONLY)

add_library(kelta-cipher-keys INTERFACE)
target_include_directories(kelta-cipher-keys INTERFACE ${_kelta_cipher_dir})
target_link_libraries(kelta-sdk PRIVATE kelta-cipher-keys)
