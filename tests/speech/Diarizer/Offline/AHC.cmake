# Centroid linkage behind its plain entry and the agglomerative clustering over it, checked
# against fastcluster and scipy.
include(${TESSAPHON_ROOT}/tests/fixtures/clustering_oracles.cmake)
tessaphon_test(ahc_clustering_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FastClusterWrapperTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/AHCClusteringTests.cpp
  LIBS tessaphon_offline_diarizer tessaphon_fastcluster
  FIXTURES fixture_clustering_oracles)
