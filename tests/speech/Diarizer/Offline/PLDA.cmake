# The PLDA transform on fixture projection models with exactly known outputs.
tessaphon_fixture(NAME fixture_plda_models SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/plda_models.py
  OUTPUTS plda_rho.mlmodelc/model.onnx plda_rho_float64.mlmodelc/model.onnx
          plda_rho_narrow.mlmodelc/model.onnx plda_rho_renamed.mlmodelc/model.onnx
          plda_rho_batch2.mlmodelc/model.onnx
          plda_rho_probe.mlmodelc/model.onnx)
tessaphon_test(plda_transform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PLDATransformTests.cpp
  LIBS tessaphon_offline_diarizer
  FIXTURES fixture_plda_models)
