include(${TESSAPHON_ROOT}/tests/fixtures/tdt_models.cmake)
tessaphon_test(asr_tdt_decoder_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdtDecoderStateTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EncoderFrameViewTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/TdtDecoderTests.cpp
  LIBS tessaphon_asr
  FIXTURES fixture_tdt_models)
