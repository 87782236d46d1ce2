tessaphon_test(asr_progress_emitter_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgressEmitterTests.cpp
  LIBS tessaphon_asr)
