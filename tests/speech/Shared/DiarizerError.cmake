tessaphon_test(diarizer_error_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiarizerErrorTest.cpp
  LIBS tessaphon_diarizer_errors)
