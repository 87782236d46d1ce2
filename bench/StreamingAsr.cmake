# The sliding-window streaming recogniser beside the batch recogniser, on the fixture models;
# needs the test tree's streaming helpers.
if(TARGET tessaphon_streaming_asr_test_support)
  add_executable(streaming_asr_bench ${CMAKE_CURRENT_LIST_DIR}/streaming_asr_bench.cpp)
  target_link_libraries(streaming_asr_bench PRIVATE tessaphon_streaming_asr_test_support
    benchmark::benchmark)
endif()
