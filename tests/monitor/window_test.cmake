add_dependencies(${KELTA_TEST_TARGET} kelta-monitor-page-demo)
target_compile_definitions(${KELTA_TEST_TARGET} PRIVATE
  KELTA_MONITOR_PAGE_DEMO="$<TARGET_FILE:kelta-monitor-page-demo>")
set(KELTA_TEST_DRIVES_X_INPUT ON)
