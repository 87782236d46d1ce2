# Configuration records, presets, aliases, derived sizes, validation and the offline errors.
tessaphon_test(offline_diarizer_config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineDiarizerConfigTests.cpp
  LIBS tessaphon_offline_diarizer)
