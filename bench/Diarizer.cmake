# Online diarization: pipeline throughput on the fixture models with the share of time outside
# the model calls, and speaker assignment against databases of 100 to 10000 speakers.
if(TARGET tessaphon_diarizer AND COMMAND tessaphon_fixture)
  include(${TESSAPHON_ROOT}/tests/fixtures/diarizer_models.cmake)
  add_executable(diarizer_bench ${CMAKE_CURRENT_LIST_DIR}/diarizer_bench.cpp)
  target_link_libraries(diarizer_bench PRIVATE tessaphon_diarizer tessaphon_platform_log
    benchmark::benchmark)
  target_compile_definitions(diarizer_bench PRIVATE
    TESSAPHON_FIXTURE_DIR="${TESSAPHON_FIXTURE_DIR}")
  add_dependencies(diarizer_bench fixture_diarizer_models)
endif()
