tessaphon_test(asr_types_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ASRTypesTests.cpp
  LIBS tessaphon_asr)
