include(${CMAKE_CURRENT_LIST_DIR}/StreamingAsrTestSupport.cmake)
tessaphon_test(streaming_asr_manager_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamingAsrManagerTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StreamingAsrDenseTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StreamingWindowPiecesTests.cpp
  LIBS tessaphon_streaming_asr_test_support)
