include(${TESSAPHON_ROOT}/tests/fixtures/offline_diarizer_models.cmake)

# Embedding extraction on the fixture models: model contract, masks, overlap handling, batches,
# frame ranges and failures.
tessaphon_test(offline_embedding_extractor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineEmbeddingExtractorTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_offline_diarizer_models)
