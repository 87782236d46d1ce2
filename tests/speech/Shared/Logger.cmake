tessaphon_test(shared_logger_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppLoggerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogConsoleTest.cpp
  LIBS tessaphon_shared tessaphon_platform_log)
