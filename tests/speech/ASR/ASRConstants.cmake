include(${CMAKE_CURRENT_LIST_DIR}/AsrRecogniserFixture.cmake)
tessaphon_test(asr_constants_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ASRConstantsTests.cpp
  LIBS tessaphon_asr_fixture)
