#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/MLModel.h"

namespace tessaphon {

// The tokens of one decoding call, without blank and end-of-utterance ids, and whether the call
// stopped on the end-of-utterance token.
struct DecodeResult {
  std::vector<std::int64_t> tokenIds;
  bool eouDetected = false;
};

// Greedy RNN-T decoding over a prediction network (one recurrent layer of 640 units) and a joint
// network that returns the chosen token id. The recurrent state and the last token carry over
// from call to call, so consecutive encoder chunks continue one hypothesis; the
// end-of-utterance token stops a call and leaves the state as it was.
//
// One caller at a time: the owner serialises its calls.
class RnntDecoder {
 public:
  static constexpr std::int32_t defaultBlankId = 1026;
  static constexpr std::int32_t defaultEouId = 1024;

  RnntDecoder(ml::MLModelPtr decoderModel, ml::MLModelPtr jointModel);

  // Zero state, last token blank.
  void resetState();

  // Decodes the frames of `encoderOutput` (float32 [1, H, T] or of higher rank, read through its
  // strides) from `skipFrames` up to T, or up to min(T, validOutLen) when that is given.
  // `timeOffset` has no effect. A failing prediction passes its error on, and leaves the state
  // as the call found it; an encoder output or model output the decoder cannot read is
  // ASRError::processingFailed.
  DecodeResult decodeWithEOU(const ml::MLMultiArrayPtr& encoderOutput, std::int64_t timeOffset,
                             std::int64_t skipFrames,
                             std::optional<std::int64_t> validOutLen = std::nullopt);
  // The same, the token ids only.
  std::vector<std::int64_t> decode(const ml::MLMultiArrayPtr& encoderOutput,
                                   std::int64_t timeOffset, std::int64_t skipFrames,
                                   std::optional<std::int64_t> validOutLen = std::nullopt);

  const ml::MLMultiArrayPtr& hState() const { return hState_; }
  const ml::MLMultiArrayPtr& cState() const { return cState_; }
  std::int32_t lastToken() const { return lastToken_; }
  std::int32_t blankId() const { return blankId_; }
  std::int32_t eouId() const { return eouId_; }
  std::int64_t maxSymbolsPerStep() const { return maxSymbolsPerStep_; }

 private:
  struct State {
    ml::MLMultiArrayPtr h;
    ml::MLMultiArrayPtr c;
    std::int32_t lastToken;
  };

  ml::MLMultiArrayPtr extractEncoderStep(const ml::MLMultiArray& source, std::int64_t timeIndex,
                                         std::int64_t hiddenDim) const;
  ml::MLMultiArrayPtr sliceDecoderStep(const ml::MLMultiArray& source) const;
  ml::MLFeatureProviderPtr prepareDecoderInput(std::int32_t lastToken, const ml::MLMultiArrayPtr& h,
                                               const ml::MLMultiArrayPtr& c) const;
  DecodeResult decodeFrames(const ml::MLMultiArrayPtr& encoderOutput, std::int64_t skipFrames,
                            std::optional<std::int64_t> validOutLen);

  ml::MLModelPtr decoderModel_;
  ml::MLModelPtr jointModel_;
  ml::MLMultiArrayPtr hState_;
  ml::MLMultiArrayPtr cState_;
  std::int32_t lastToken_ = defaultBlankId;
  std::int32_t blankId_ = defaultBlankId;
  std::int32_t eouId_ = defaultEouId;
  std::int64_t maxSymbolsPerStep_ = 2;
  std::int64_t hiddenSize_ = 640;
  std::int64_t layers_ = 1;
};

}  // namespace tessaphon
