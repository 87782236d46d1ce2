tessaphon_test(asr_array_cache_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLArrayCacheTests.cpp
  LIBS tessaphon_asr)
