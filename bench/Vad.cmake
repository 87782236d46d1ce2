# Voice activity detection on 10 minutes of speech: the manager against the bare runtime.
if(TARGET tessaphon_vad AND TARGET tessaphon_vad_model)
  add_executable(vad_bench ${CMAKE_CURRENT_LIST_DIR}/vad_bench.cpp)
  target_link_libraries(vad_bench PRIVATE tessaphon_vad benchmark::benchmark)
  target_compile_definitions(vad_bench PRIVATE TESSAPHON_VAD_MODEL_DIR="${TESSAPHON_VAD_MODEL_DIR}")
  add_dependencies(vad_bench tessaphon_vad_model)
endif()
