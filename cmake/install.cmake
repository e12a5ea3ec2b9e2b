# What `cmake --install` (and `make install`) puts under the prefix: the two programs and the
# USB-redirection library they load, all in the component "kelta". Translations, pictures
# and the icon are compiled in and the fonts are the system's, so nothing else is read at run
# time. Every file installed is listed in the build folder's install_manifest.txt, which the
# `uninstall` target removes.
install(TARGETS kelta-client kelta-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelta)
# Their run path: the build tree's becomes the installed tree's own, relative to the programs.
foreach(program kelta-client kelta-connect)
  install(CODE "file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
  OLD_RPATH \"${KELTA_PROGRAM_BUILD_RPATH}\" NEW_RPATH \"${KELTA_INSTALL_RPATH}\")" COMPONENT kelta)
endforeach()
install(TARGETS spice-usbredir LIBRARY DESTINATION ${KELTA_INSTALL_PRIVATE_LIBDIR} NAMELINK_SKIP COMPONENT kelta)
install(TARGETS kelta-network-nm kelta-connect-window-module LIBRARY DESTINATION ${KELTA_INSTALL_PRIVATE_LIBDIR} COMPONENT kelta)

# The layout tool stand-in: the display page runs it as /usr/bin/screensetting, so it is
# installed only when the prefix puts it at that path, and only when the path is free or
# holds an older stand-in; another program there is never touched.
install(CODE "set(kelta_screensetting_built \"$<TARGET_FILE:screensetting>\")
set(kelta_screensetting_path \"/usr/bin/screensetting\")
set(kelta_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(kelta_strip \"${CMAKE_STRIP}\")" COMPONENT kelta)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_screensetting.cmake COMPONENT kelta)

# `make run` and `make install`: the programs and what they load or start, not the tests.
add_custom_target(kelta-programs DEPENDS kelta-client kelta-connect spice-usbredir kelta-network-nm
  kelta-connect-window-module
  screensetting)

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DKELTA_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  COMMENT "Removing the files listed in install_manifest.txt"
  VERBATIM)
