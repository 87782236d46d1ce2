# Helpers shared by the streaming recogniser's suites (and its benchmark).
include_guard(GLOBAL)
include(${TESSAPHON_ROOT}/tests/speech/ASR/AsrRecogniserFixture.cmake)
add_library(tessaphon_streaming_asr_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/StreamingAsrTestSupport.cpp)
target_link_libraries(tessaphon_streaming_asr_test_support
  PUBLIC tessaphon_asr_streaming tessaphon_asr_fixture)
