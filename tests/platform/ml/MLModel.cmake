tessaphon_fixture(NAME fixture_ml_models SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/ml_models.py
  OUTPUTS ml_add.mlmodelc/model.onnx ml_types.mlmodelc/model.onnx ml_dynamic.mlmodelc/model.onnx
          ml_padded.mlmodelc/model.onnx ml_recurrent.mlmodelc/model.onnx)
tessaphon_test(platform_ml_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLMultiArrayTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MLModelTests.cpp
  LIBS tessaphon_platform_ml
  FIXTURES fixture_ml_models)
