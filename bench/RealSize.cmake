# The recognisers and diarizers on random-weight networks of the real models' size; the networks
# are generated at benchmark time by bench/real_size/run.sh, so the program only builds here.
if(TARGET tessaphon_asr_streaming AND TARGET tessaphon_diarizer AND TARGET tessaphon_offline_diarizer)
  add_executable(real_size_bench ${CMAKE_CURRENT_LIST_DIR}/real_size/real_size_bench.cpp)
  target_link_libraries(real_size_bench PRIVATE tessaphon_asr_streaming tessaphon_diarizer
    tessaphon_offline_diarizer tessaphon_platform_log benchmark::benchmark)
endif()
