# The batch recogniser on the fixture models; needs the test tree's fixture and helpers.
if(TARGET tessaphon_asr_fixture)
  add_executable(asr_bench ${CMAKE_CURRENT_LIST_DIR}/asr_bench.cpp)
  target_link_libraries(asr_bench PRIVATE tessaphon_asr_fixture benchmark::benchmark)
endif()
