# The end-of-utterance recogniser on its scripted fixture models: the log-mel front end per
# second of audio, and the whole recogniser's real-time factor per chunk size with the share of
# the time spent outside the model calls.
if(TARGET tessaphon_asr_streaming AND EXISTS ${TESSAPHON_ROOT}/speech/ASR/Streaming/StreamingEouAsrManager.h)
  include(${TESSAPHON_ROOT}/tests/speech/ASR/Streaming/EouModels.cmake)
  add_executable(streaming_eou_bench ${CMAKE_CURRENT_LIST_DIR}/streaming_eou_bench.cpp)
  target_link_libraries(streaming_eou_bench PRIVATE tessaphon_asr_streaming benchmark::benchmark)
  target_compile_definitions(streaming_eou_bench PRIVATE
    TESSAPHON_FIXTURE_DIR="${TESSAPHON_FIXTURE_DIR}")
  add_dependencies(streaming_eou_bench fixture_eou_models)
endif()
