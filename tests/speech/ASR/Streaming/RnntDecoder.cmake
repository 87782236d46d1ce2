include(${CMAKE_CURRENT_LIST_DIR}/EouModels.cmake)
tessaphon_test(asr_streaming_rnnt_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RnntDecoderTests.cpp ${CMAKE_CURRENT_LIST_DIR}/TokenizerTests.cpp
  LIBS tessaphon_asr_streaming
  FIXTURES fixture_eou_models)
