# The description is read back with GLib's key-file reader, the one the viewer uses.
pkg_check_modules(KELTA_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-connection PkgConfig::KELTA_TEST_GLIB)
