include(${TESSAPHON_ROOT}/tests/fixtures/offline_diarizer_models.cmake)
include(${TESSAPHON_ROOT}/tests/support/FakeHub.cmake)

# The whole offline pipeline on the fixture models: recordings with known turns scored with
# md-eval, speaker-count bounds, the three inputs, the temporary file, the export, and the
# clustering rules of the manager.
tessaphon_test(offline_diarizer_manager_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineDiarizerManagerTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OfflineClusteringRulesTests.cpp
  LIBS tessaphon_offline_diarizer tessaphon_fake_hub nlohmann_json::nlohmann_json
  FIXTURES fixture_offline_diarizer_models)

# The sample-array entry reads the caller's samples in place; its own executable, since it
# replaces the global allocation functions.
tessaphon_test(offline_diarizer_in_place_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineDiarizerInPlaceTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_offline_diarizer_models)
