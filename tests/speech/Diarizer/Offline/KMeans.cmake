# Speaker-count bounds and k-means, checked against scikit-learn's Lloyd iterations.
include(${TESSAPHON_ROOT}/tests/fixtures/clustering_oracles.cmake)
tessaphon_test(kmeans_clustering_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KMeansClusteringTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_clustering_oracles)
