include(${CMAKE_CURRENT_LIST_DIR}/EouModels.cmake)
tessaphon_test(asr_streaming_eou_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EouAsrManagerTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EouStreamTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EouTestSupport.cpp
  LIBS tessaphon_asr_streaming tessaphon_platform_log nlohmann_json::nlohmann_json
  FIXTURES fixture_eou_models)
