tessaphon_test(shared_audio_stream_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioStreamTest.cpp
  LIBS tessaphon_shared)
