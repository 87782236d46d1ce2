# Frame-weight resampling, checked against numpy.interp.
include(${TESSAPHON_ROOT}/tests/fixtures/clustering_oracles.cmake)
tessaphon_test(weight_interpolation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WeightInterpolationTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_clustering_oracles)
