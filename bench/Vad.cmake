# Voice activity detection on 10 minutes of speech: the manager against the bare runtime, and the
# batched chunk model against the unrolled one it replaced and the network it wraps.
if(TARGET tessaphon_vad AND TARGET tessaphon_vad_model)
  # The unrolled wrapping, for the benchmark alone: the model store never sees it.
  set(vad_unrolled_dir ${CMAKE_CURRENT_BINARY_DIR}/vad-unrolled.mlmodelc)
  add_custom_command(
    OUTPUT ${vad_unrolled_dir}/model.onnx
    COMMAND ${TESSAPHON_PYTHON} ${TESSAPHON_ROOT}/tools/wrap_silero_vad.py --legacy
            --source ${TESSAPHON_SILERO_NETWORK} --out ${vad_unrolled_dir}
    DEPENDS ${TESSAPHON_ROOT}/tools/wrap_silero_vad.py ${TESSAPHON_SILERO_NETWORK}
    COMMENT "Wrapping the Silero VAD network the unrolled way, for the benchmark"
    VERBATIM)
  add_custom_target(vad_bench_unrolled_model DEPENDS ${vad_unrolled_dir}/model.onnx)

  add_executable(vad_bench ${CMAKE_CURRENT_LIST_DIR}/vad_bench.cpp)
  target_link_libraries(vad_bench PRIVATE tessaphon_vad benchmark::benchmark)
  target_compile_definitions(vad_bench PRIVATE
    TESSAPHON_VAD_MODEL_DIR="${TESSAPHON_VAD_MODEL_DIR}"
    TESSAPHON_VAD_LEGACY_MODEL="${vad_unrolled_dir}/model.onnx"
    TESSAPHON_SILERO_NETWORK="${TESSAPHON_SILERO_NETWORK}")
  add_dependencies(vad_bench tessaphon_vad_model vad_bench_unrolled_model)
endif()
