include(${CMAKE_CURRENT_LIST_DIR}/AsrRecogniserFixture.cmake)
tessaphon_test(asr_long_audio_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AsrLongAudioTests.cpp
  LIBS tessaphon_asr_fixture)
