include(${CMAKE_CURRENT_LIST_DIR}/AsrRecogniserFixture.cmake)
tessaphon_test(asr_manager_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AsrManagerTests.cpp
  LIBS tessaphon_asr_fixture)
