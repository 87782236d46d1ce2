# The fixture recogniser repository (four compiled models and the vocabulary) and its variants,
# with the helpers that spell audio for it; shared by the recogniser's suites and its benchmark.
include_guard(GLOBAL)
tessaphon_fixture(NAME fixture_asr_recogniser
  SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/asr_recogniser.py
  OUTPUTS asr-recogniser/.stamp)
add_library(tessaphon_asr_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/AsrFixture.cpp)
target_link_libraries(tessaphon_asr_fixture PUBLIC tessaphon_asr tessaphon_test_support)
add_dependencies(tessaphon_asr_fixture fixture_asr_recogniser)
include(${TESSAPHON_ROOT}/tests/support/FakeHub.cmake)
target_link_libraries(tessaphon_asr_fixture PUBLIC tessaphon_fake_hub tessaphon_platform_log)
