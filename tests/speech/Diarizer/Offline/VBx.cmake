# VBx refinement, checked against a float64 numpy transcription, and its speaker-count bounds.
include(${TESSAPHON_ROOT}/tests/fixtures/clustering_oracles.cmake)
tessaphon_test(vbx_clustering_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VBxClusteringTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_clustering_oracles)
