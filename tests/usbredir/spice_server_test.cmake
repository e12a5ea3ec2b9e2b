target_link_libraries(${KELTA_TEST_TARGET} PRIVATE kelta-usbredir)
if(KELTA_USBREDIR_LAYER STREQUAL "spice-client-glib")
  target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE KELTA_USBREDIR_REAL_LAYER=1)
endif()
