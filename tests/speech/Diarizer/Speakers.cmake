tessaphon_test(diarizer_speaker_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SpeakerTypesTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SpeakerUtilitiesTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SpeakerManagerTests.cpp
  LIBS tessaphon_diarizer tessaphon_platform_log)
tessaphon_test(diarizer_speaker_concurrency_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeakerManagerConcurrencyTests.cpp
  LIBS tessaphon_diarizer tessaphon_platform_log)
