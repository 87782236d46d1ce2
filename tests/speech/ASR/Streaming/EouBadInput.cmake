include(${CMAKE_CURRENT_LIST_DIR}/EouModels.cmake)
tessaphon_test(asr_streaming_eou_bad_input_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EouBadInputTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EouTestSupport.cpp
  LIBS tessaphon_asr_streaming tessaphon_platform_log
  FIXTURES fixture_eou_models)
