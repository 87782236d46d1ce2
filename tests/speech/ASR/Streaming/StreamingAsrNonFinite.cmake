include(${CMAKE_CURRENT_LIST_DIR}/StreamingAsrTestSupport.cmake)
tessaphon_test(streaming_asr_non_finite_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamingAsrNonFiniteTests.cpp
  LIBS tessaphon_streaming_asr_test_support)
