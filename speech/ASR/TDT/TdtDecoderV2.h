#pragma once

#include "speech/ASR/TDT/TdtDecoderV3.h"

namespace tessaphon {

// The decoder for version-2 models: the same algorithm with blank 1024.
class TdtDecoderV2 {
 public:
  static constexpr int blankId = 1024;

  // Keeps `config` when its blank is already 1024, else a copy that differs only in the blank.
  explicit TdtDecoderV2(const ASRConfig& config);

  // As TdtDecoderV3::decodeWithTimings, with a version-3 decoder made from the adapted
  // configuration.
  TdtHypothesis decodeWithTimings(const ml::MLMultiArrayPtr& encoderOutput,
                                  int encoderSequenceLength, int actualAudioFrames,
                                  const ml::MLModel& decoderModel, const ml::MLModel& jointModel,
                                  TdtDecoderState& decoderState, int contextFrameAdjustment,
                                  bool isLastChunk, int globalFrameOffset) const;

  const ASRConfig& config() const { return config_; }

 private:
  ASRConfig config_;
};

}  // namespace tessaphon
