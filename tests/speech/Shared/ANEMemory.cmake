tessaphon_test(shared_ane_memory_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ANEMemoryTests.cpp
  LIBS tessaphon_shared)
