include(${TESSAPHON_ROOT}/tests/fixtures/diarizer_models.cmake)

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
