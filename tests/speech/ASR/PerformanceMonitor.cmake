tessaphon_test(asr_performance_monitor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PerformanceMonitorTest.cpp
  LIBS tessaphon_asr tessaphon_platform_log)
