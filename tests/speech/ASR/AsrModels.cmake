include(${CMAKE_CURRENT_LIST_DIR}/AsrRecogniserFixture.cmake)
tessaphon_test(asr_models_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AsrModelsTests.cpp
  LIBS tessaphon_asr_fixture)
