tessaphon_test(asr_chunk_merge_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChunkMergeTests.cpp
  LIBS tessaphon_asr)
