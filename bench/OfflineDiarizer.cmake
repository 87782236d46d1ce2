# The whole offline pipeline on the fixture models for 10 and 60 minute recordings read through
# the disk-backed sample source: time, peak memory against the size of the samples, and the
# share of each stage spent outside model calls.
if(TARGET tessaphon_offline_diarizer)
  include(${TESSAPHON_ROOT}/tests/fixtures/offline_diarizer_models.cmake)
  add_executable(offline_diarizer_bench ${CMAKE_CURRENT_LIST_DIR}/offline_diarizer_bench.cpp)
  target_link_libraries(offline_diarizer_bench PRIVATE tessaphon_offline_diarizer
    benchmark::benchmark)
  target_compile_definitions(offline_diarizer_bench PRIVATE
    TESSAPHON_FIXTURE_DIR="${TESSAPHON_FIXTURE_DIR}")
  add_dependencies(offline_diarizer_bench fixture_offline_diarizer_models)
endif()
