tessaphon_fixture(NAME fixture_ml_models SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/ml_models.py
  OUTPUTS ml_add.mlmodelc/model.onnx ml_types.mlmodelc/model.onnx ml_dynamic.mlmodelc/model.onnx
          ml_padded.mlmodelc/model.onnx ml_recurrent.mlmodelc/model.onnx)
add_executable(ml_load_probe ${CMAKE_CURRENT_LIST_DIR}/MlLoadProbe.cpp)
target_link_libraries(ml_load_probe PRIVATE tessaphon_platform_ml)
tessaphon_test(platform_ml_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLMultiArrayTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MLModelTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RuntimeTelemetryTests.cpp
  LIBS tessaphon_platform_ml
  FIXTURES fixture_ml_models ml_load_probe)
target_compile_definitions(platform_ml_tests PRIVATE
  TESSAPHON_ML_LOAD_PROBE="$<TARGET_FILE:ml_load_probe>")
