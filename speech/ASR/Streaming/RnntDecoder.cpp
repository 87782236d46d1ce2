/*
 * Turns encoder frames into token ids by greedy search: for each frame it runs the prediction
 * network on the last token, hands the result and the frame to the joint network and takes the id
 * that network picks. decode() goes through decodeWithEOU(), which wraps the loop in
 * decodeFrames(). hState_, cState_ and lastToken_ form one state: it advances when a token is
 * emitted, survives between calls and goes back to its starting value when a call throws.
 * resetState() begins a new hypothesis.
 */
#include "speech/ASR/Streaming/RnntDecoder.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/base/TextFormat.h"
#include "speech/ASR/ASRTypes.h"

namespace tessaphon {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using ml::MLMultiArrayPtr;

const std::string kTargets = "targets";
const std::string kTargetLength = "target_length";
const std::string kHIn = "h_in";
const std::string kCIn = "c_in";
const std::string kDecoder = "decoder";
const std::string kHOut = "h_out";
const std::string kCOut = "c_out";
const std::string kEncoderStep = "encoder_step";
const std::string kDecoderStep = "decoder_step";
const std::string kTokenId = "token_id";

// Treats a missing output and an output that is no array alike: both throw, with the model and
// feature named, so callers can dereference the result without a test.
MLMultiArrayPtr requireArray(const ml::MLFeatureProvider& output, const std::string& name,
                             const char* model) {
  auto value = output.featureValue(name);
  if (!value || !value->multiArrayValue()) {
    throw ASRError::processingFailed(std::string("The ") + model + " model gave no array \"" +
                                     name + "\"");
  }
  return value->multiArrayValue();
}

// Element 0 of the joint network's answer as a 32-bit integer, whichever integer type the model
// chose for it.
std::int32_t firstTokenId(const MLMultiArray& tokenIds) {
  if (tokenIds.count() < 1) throw ASRError::processingFailed("The joint model gave no token id");
  // Logical element 0 need not be the first in storage, so the typed reads below go through its
  // offset.
  const std::int64_t at = tokenIds.storageOffset(0);
  switch (tokenIds.dataType()) {
    case MLMultiArrayDataType::int32:
      return tokenIds.data<std::int32_t>()[at];
    case MLMultiArrayDataType::int64: {
      const std::int64_t id = tokenIds.data<std::int64_t>()[at];
      // Checked before narrowing, since a cast alone would turn 2^32 + 5 into the plausible token
      // 5.
      if (id < std::numeric_limits<std::int32_t>::min() ||
          id > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Token id out of range: " + text::integer(id));
      }
      return static_cast<std::int32_t>(id);
    }
    default: {
      const double id = tokenIds.valueAt(0);
      // NaN would pass both range comparisons, as each is false for it, so it is ruled out first.
      // A fraction is dropped by the cast: 3.9 becomes token 3.
      if (!std::isfinite(id) || id < std::numeric_limits<std::int32_t>::min() ||
          id > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Token id out of range: " + text::platformDouble(id));
      }
      return static_cast<std::int32_t>(id);
    }
  }
}

}  // namespace

RnntDecoder::RnntDecoder(ml::MLModelPtr decoderModel, ml::MLModelPtr jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
  hState_ = MLMultiArray::make({layers_, 1, hiddenSize_}, MLMultiArrayDataType::float32);
  cState_ = MLMultiArray::make({layers_, 1, hiddenSize_}, MLMultiArrayDataType::float32);
  // Needs both arrays in place, because it zeroes them element by element.
  resetState();
}

// Writes into the arrays held at the moment, which after decoding are the ones the prediction
// network returned. Anyone who kept a pointer from hState() or cState() sees the zeros too.
void RnntDecoder::resetState() {
  const std::int64_t count = hState_->count();
  for (const auto& state : {hState_, cState_}) {
    for (std::int64_t i = 0; i < count && i < state->count(); ++i) state->setValue(i, 0.0);
  }
  lastToken_ = blankId_;
}

// Copies one time step out of the first batch entry. The data must be float32 and `timeIndex`
// within the third dimension; decodeFrames() ensures both. Strides count elements: for a packed
// [1, 4, 10] array they are 40, 10 and 1, so step 3 reads elements 3, 13, 23 and 33.
MLMultiArrayPtr RnntDecoder::extractEncoderStep(const MLMultiArray& source, std::int64_t timeIndex,
                                                std::int64_t hiddenDim) const {
  auto step = MLMultiArray::make({1, hiddenDim, 1}, MLMultiArrayDataType::float32);
  const float* base = source.data<float>() + timeIndex * source.strides()[2];
  const std::int64_t stride = source.strides()[1];
  float* out = step->data<float>();
  for (std::int64_t i = 0; i < hiddenDim; ++i) out[i] = base[i * stride];
  return step;
}

// Keeps the last step along the third dimension, the one that follows all the others. In a packed
// [1, 640, 2] array this reads elements 1, 3, 5 and so on. Needs at least one step, or the base
// would lie before the data.
MLMultiArrayPtr RnntDecoder::sliceDecoderStep(const MLMultiArray& source) const {
  const std::int64_t hidden = source.shape()[1];
  const std::int64_t steps = source.shape()[2];
  auto step = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
  const float* base = source.data<float>() + (steps - 1) * source.strides()[2];
  const std::int64_t stride = source.strides()[1];
  float* out = step->data<float>();
  for (std::int64_t i = 0; i < hidden; ++i) out[i] = base[i * stride];
  return step;
}

// Feeds a single token per run; what came before it reaches the network only through `h` and `c`.
ml::MLFeatureProviderPtr RnntDecoder::prepareDecoderInput(std::int32_t lastToken,
                                                          const MLMultiArrayPtr& h,
                                                          const MLMultiArrayPtr& c) const {
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  targets->data<std::int32_t>()[0] = lastToken;
  auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  targetLength->data<std::int32_t>()[0] = 1;
  return std::make_shared<ml::MLDictionaryFeatureProvider>(ml::MLFeatureDictionary{
      {kTargets, targets}, {kTargetLength, targetLength}, {kHIn, h}, {kCIn, c}});
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArrayPtr& encoderOutput,
                                        std::int64_t /*timeOffset*/, std::int64_t skipFrames,
                                        std::optional<std::int64_t> validOutLen) {
  // A call that fails loses its tokens, so it must not leave the state of those tokens behind
  // either: the next call would continue a hypothesis nobody received. The state arrays are
  // replaced, never written, during a call, so keeping the pointers is a full snapshot.
  const State start{hState_, cState_, lastToken_};
  try {
    // A normal return keeps the advanced state, even when it stops on the end-of-utterance token:
    // tokens emitted earlier in the call remain part of the hypothesis.
    return decodeFrames(encoderOutput, skipFrames, validOutLen);
  } catch (...) {
    hState_ = start.h;
    cState_ = start.c;
    lastToken_ = start.lastToken;
    throw;
  }
}

std::vector<std::int64_t> RnntDecoder::decode(const MLMultiArrayPtr& encoderOutput,
                                              std::int64_t timeOffset, std::int64_t skipFrames,
                                              std::optional<std::int64_t> validOutLen) {
  return decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen).tokenIds;
}

DecodeResult RnntDecoder::decodeFrames(const MLMultiArrayPtr& encoderOutput,
                                       std::int64_t skipFrames,
                                       std::optional<std::int64_t> validOutLen) {
  if (!encoderOutput || encoderOutput->shape().size() < 3) {
    throw ASRError::processingFailed(
        "Encoder output must have rank 3 or more, got shape " +
        (encoderOutput ? encoderOutput->shapeString() : std::string("none")));
  }
  // The frames are read through a raw float pointer, so another element type would be misread
  // rather than converted.
  if (encoderOutput->dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed(std::string("Encoder output must be float32, got ") +
                                     ml::dataTypeName(encoderOutput->dataType()));
  }
  const std::int64_t frames = encoderOutput->shape()[2];
  const std::int64_t hidden = encoderOutput->shape()[1];
  // With T = 10, skipFrames = 2 and validOutLen = 8, frames 2 to 7 are decoded.
  const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;

  DecodeResult result;
  // An output without elements (a zero batch or trailing size) has no frame to read.
  if (skipFrames >= end || encoderOutput->count() == 0) return result;
  for (std::int64_t t = std::max<std::int64_t>(skipFrames, 0); t < end; ++t) {
    const auto encoderStep = extractEncoderStep(*encoderOutput, t, hidden);
    // The cap bounds the work per frame: after two emitted tokens the loop moves on without
    // waiting for a blank.
    for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep_; ++symbol) {
      const auto decoderOutput =
          decoderModel_->prediction(*prepareDecoderInput(lastToken_, hState_, cState_));
      auto decoderStep = requireArray(*decoderOutput, kDecoder, "decoder");
      // Only a rank 3 output with two or more steps is cut down; other shapes go to the joint
      // network unchanged.
      if (decoderStep->shape().size() == 3 && decoderStep->shape()[2] >= 2) {
        if (decoderStep->dataType() != MLMultiArrayDataType::float32 || decoderStep->count() == 0) {
          throw ASRError::processingFailed("Decoder output of shape " + decoderStep->shapeString() +
                                           " is no float32 prediction step");
        }
        decoderStep = sliceDecoderStep(*decoderStep);
      }
      const ml::MLDictionaryFeatureProvider jointInput(
          ml::MLFeatureDictionary{{kEncoderStep, encoderStep}, {kDecoderStep, decoderStep}});
      const auto jointOutput = jointModel_->prediction(jointInput);
      const std::int32_t id = firstTokenId(*requireArray(*jointOutput, kTokenId, "joint"));

      // Tested before anything is stored, so this id reaches neither the tokens nor the state. The
      // remaining frames of the chunk stay undecoded.
      if (id == eouId_) {
        result.eouDetected = true;
        return result;
      }
      // A blank consumes the frame but leaves the state alone, so the next frame starts from the
      // same token, h and c.
      if (id == blankId_) break;
      // Both arrays are looked up before either replaces the state.
      auto h = requireArray(*decoderOutput, kHOut, "decoder");
      auto c = requireArray(*decoderOutput, kCOut, "decoder");
      result.tokenIds.push_back(id);
      // The new h and c have taken in the previous last token, not `id`, which is fed in on the
      // next run. After a reset, the first run feeds blank; if it yields 5, the next run feeds 5
      // with the state that followed blank.
      lastToken_ = id;
      hState_ = std::move(h);
      cState_ = std::move(c);
    }
  }
  return result;
}

}  // namespace tessaphon
