tessaphon_test(diarizer_records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DiarizerTypesTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VDSPOperationsTests.cpp
  LIBS tessaphon_diarizer)
