include(${TESSAPHON_ROOT}/tests/fixtures/offline_diarizer_models.cmake)

# Windowed segmentation on the fixture models: windows, batches, shift filling, outputs and their
# failures, chunk delivery.
tessaphon_test(offline_segmentation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineSegmentationTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_offline_diarizer_models)
