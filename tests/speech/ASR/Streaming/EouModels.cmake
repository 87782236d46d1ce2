# Scripted end-of-utterance models (encoder, decoder, joint, vocabulary) for the decoder, the
# recogniser and its benchmark.
include_guard(GLOBAL)
set(_eou_outputs eou/decoder_multistep.mlmodelc/model.onnx eou/joint_int64.mlmodelc/model.onnx)
foreach(sub 160ms 320ms 1600ms missing_output)
  foreach(m streaming_encoder decoder joint_decision)
    list(APPEND _eou_outputs eou/${sub}/${m}.mlmodelc/model.onnx)
  endforeach()
  list(APPEND _eou_outputs eou/${sub}/vocab.json)
endforeach()
tessaphon_fixture(NAME fixture_eou_models SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/eou_models.py
  OUTPUTS ${_eou_outputs})
