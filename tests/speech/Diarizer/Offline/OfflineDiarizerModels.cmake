include(${TESSAPHON_ROOT}/tests/fixtures/offline_diarizer_models.cmake)

# Loading the offline model set from a prepared cache, and the PLDA parameter file.
tessaphon_test(offline_diarizer_models_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineDiarizerModelsTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_offline_diarizer_models)
