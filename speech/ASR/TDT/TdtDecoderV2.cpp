/*
 * Decodes version-2 models with the version-3 decoder, after setting the blank token id once at
 * construction.
 */
#include "speech/ASR/TDT/TdtDecoderV2.h"

namespace tessaphon {

namespace {
ASRConfig adaptedForVersion2(const ASRConfig& config) {
  if (config.tdtConfig.blankId == TdtDecoderV2::blankId) return config;
  TdtConfig tdt = config.tdtConfig;
  tdt.blankId = TdtDecoderV2::blankId;
  // A configuration with blank 8192 comes out with blank 1024 and its other decoder parameters as
  // given.
  return ASRConfig(config.sampleRate, std::move(tdt));
}
}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config_(adaptedForVersion2(config)) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(
    const ml::MLMultiArrayPtr& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
    const ml::MLModel& decoderModel, const ml::MLModel& jointModel, TdtDecoderState& decoderState,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset) const {
  // A new decoder per call loses nothing, because what must last between windows lives in
  // decoderState.
  TdtDecoderV3 decoder(config_);
  return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                   decoderModel, jointModel, decoderState, contextFrameAdjustment,
                                   isLastChunk, globalFrameOffset);
}

}  // namespace tessaphon
