# Fixture segmentation and embedding models with predictable answers, shared by the model,
# segmentation, embedding and pipeline suites and by the diarizer benchmark.
include_guard(GLOBAL)
tessaphon_fixture(NAME fixture_diarizer_models
  SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/diarizer_models.py
  OUTPUTS
    diarizer/speaker-diarization-coreml/pyannote_segmentation.mlmodelc/model.onnx
    diarizer/speaker-diarization-coreml/wespeaker_v2.mlmodelc/model.onnx
    diarizer/variants/seg_no_segments.mlmodelc/model.onnx
    diarizer/variants/seg_eight_classes.mlmodelc/model.onnx
    diarizer/variants/seg_fixed_80000.mlmodelc/model.onnx
    diarizer/variants/emb_no_embedding.mlmodelc/model.onnx
    diarizer/variants/emb_norm5.mlmodelc/model.onnx
    diarizer/variants/emb_tiny_norm.mlmodelc/model.onnx
    diarizer/variants/emb_short_output.mlmodelc/model.onnx
    diarizer/variants/emb_nan_on_silence.mlmodelc/model.onnx)

# Frame rules of the pipeline on chosen segmentation matrices; no model.
tessaphon_test(diarizer_pipeline_step_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiarizerPipelineStepsTests.cpp
  LIBS tessaphon_diarizer)

# The models, segmentation, embeddings and the whole pipeline on the fixture models; turns are
# scored with NIST md-eval (Debian sctk).
include(${TESSAPHON_ROOT}/tests/support/FakeHub.cmake)
tessaphon_test(diarizer_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerModelsTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SegmentationProcessorTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EmbeddingExtractorTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerManagerTests.cpp
  LIBS tessaphon_diarizer tessaphon_platform_log tessaphon_fake_hub
  FIXTURES fixture_diarizer_models)
