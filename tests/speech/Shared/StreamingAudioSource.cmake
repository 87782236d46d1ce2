tessaphon_test(shared_streaming_audio_source_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamingAudioSourceTest.cpp
  LIBS tessaphon_shared tessaphon_platform_log)
