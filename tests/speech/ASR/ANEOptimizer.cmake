tessaphon_test(asr_ane_optimizer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ANEOptimizerTests.cpp
  LIBS tessaphon_asr)
