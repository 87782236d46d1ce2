# The log-mel front end against a float64 reference of the same definition made at build time.
set(_mel_cases one hop_fraction plain_empty plain_one plain_last_single plain_two chunk160 odd
    chunk320 chunk1600)
set(_mel_outputs mel_reference/cases.json)
foreach(c IN LISTS _mel_cases)
  list(APPEND _mel_outputs mel_reference/${c}.input.f32 mel_reference/${c}.flat.f64
       mel_reference/${c}.plain.f64)
endforeach()
tessaphon_fixture(NAME fixture_mel_reference SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/mel_reference.py
  OUTPUTS ${_mel_outputs})
tessaphon_test(asr_streaming_mel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MelSpectrogramTests.cpp
  LIBS tessaphon_asr_streaming nlohmann_json::nlohmann_json
  FIXTURES fixture_mel_reference)
