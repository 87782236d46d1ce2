# The audio converter and the WAV writer. Test audio is made at run time with sox and espeak-ng.
tessaphon_test(shared_audio_converter_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioConverterTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioWAVTests.cpp
  LIBS tessaphon_shared tessaphon_platform_audio tessaphon_platform_log)
