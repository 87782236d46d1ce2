#pragma once

#include "platform/ml/MLModel.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/TDT/TdtDecoderState.h"
#include "speech/ASR/TDT/TdtHypothesis.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Greedy token-and-duration decoding of one encoder window with the decoder (prediction network)
// and joint models. The caller's decoder state carries the recurrent state, the last token, a
// cached decoder output and a pending frame offset from one call to the next, which is what lets
// a stream be decoded window by window.
//
// A value serves one task at a time: its prediction options are rewritten before every
// prediction it makes.
class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config);

  // Decodes frames of `encoderOutput` ([1, 1024, T] or [1, T, 1024] float32) up to the smaller of
  // `actualAudioFrames` and `encoderSequenceLength`, starting from the state's pending offset plus
  // `contextFrameAdjustment`; every timestamp gets `globalFrameOffset` added. `decoderState` is
  // read and advanced in place. Failures are ASRError::processingFailed, or the model runtime's
  // PlatformError passed through.
  TdtHypothesis decodeWithTimings(const ml::MLMultiArrayPtr& encoderOutput,
                                  int encoderSequenceLength, int actualAudioFrames,
                                  const ml::MLModel& decoderModel, const ml::MLModel& jointModel,
                                  TdtDecoderState& decoderState, int contextFrameAdjustment,
                                  bool isLastChunk, int globalFrameOffset);

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }

 private:
  AppLogger logger_;
  ASRConfig config_;
  ml::MLPredictionOptions predictionOptions_;
};

}  // namespace tessaphon
