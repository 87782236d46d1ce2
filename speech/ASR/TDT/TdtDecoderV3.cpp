/*
 * Decodes one window of encoder frames greedily into tokens with frame numbers and confidences.
 * The prediction network turns the last token into a decoder step; the joint model combines that
 * step with one encoder frame and answers with a token, a probability and a duration that moves
 * the position on. DecodingCall holds the tensors of one call and must be used in the order
 * runDecoder, prepare, runJointPrepared, since a joint run uses whichever step was prepared last.
 * decodeWithTimings takes the recurrent arrays, last token, cached output and time jump from
 * decoderState and writes them back, so a stream's windows must come in order with one state.
 */
#include "speech/ASR/TDT/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "platform/base/TextFormat.h"
#include "speech/ASR/ANEOptimizer.h"
#include "speech/ASR/TDT/EncoderFrameView.h"
#include "speech/ASR/TDT/ShapeText.h"

namespace tessaphon {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using ml::MLMultiArrayPtr;

// Must agree with the decoder model's output and the joint model's decoder step;
// populatePreparedDecoderProjection refuses other sizes.
constexpr std::int64_t kDecoderHiddenSize = 640;

// Tokens after which the prediction network has to see the token again at the start of the next
// call instead of reusing the cached output.
bool dropsCachedOutput(int token) { return token == 7883 || token == 7952 || token == 7948; }

// Feature names, made once: a lookup by name must not build a string on every prediction.
struct Names {
  std::string targets = "targets";
  std::string targetLength = "target_length";
  std::string hIn = "h_in";
  std::string cIn = "c_in";
  std::string hOut = "h_out";
  std::string cOut = "c_out";
  std::string decoder = "decoder";
  std::string encoderStep = "encoder_step";
  std::string decoderStep = "decoder_step";
  std::string tokenId = "token_id";
  std::string tokenProb = "token_prob";
  std::string duration = "duration";
};
const Names& names() {
  static const Names n;
  return n;
}

// The joint model's input: the two step arrays, rewritten in place before every joint
// prediction, so one provider serves every joint call of a decoding call.
class ReusableJointInput final : public ml::MLFeatureProvider {
 public:
  ReusableJointInput(MLMultiArrayPtr encoderStep, MLMultiArrayPtr decoderStep)
      : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
  ReusableJointInput() = delete;

  std::set<std::string> featureNames() const override {
    return {names().encoderStep, names().decoderStep};
  }
  std::optional<ml::MLFeatureValue> featureValue(const std::string& feature) const override {
    if (feature == names().encoderStep) return ml::MLFeatureValue(encoderStep_);
    if (feature == names().decoderStep) return ml::MLFeatureValue(decoderStep_);
    return std::nullopt;
  }

 private:
  const MLMultiArrayPtr encoderStep_;
  const MLMultiArrayPtr decoderStep_;
};

// The decoder model's four inputs over the arrays they name (the state's arrays are read where
// they are, so a state whose arrays were replaced is fed its current ones).
class DecoderInput final : public ml::MLFeatureProvider {
 public:
  DecoderInput(const MLMultiArrayPtr& targets, const MLMultiArrayPtr& targetLength,
               const MLMultiArrayPtr& hidden, const MLMultiArrayPtr& cell)
      : targets_(targets), targetLength_(targetLength), hidden_(hidden), cell_(cell) {}

  std::set<std::string> featureNames() const override {
    return {names().targets, names().targetLength, names().hIn, names().cIn};
  }
  std::optional<ml::MLFeatureValue> featureValue(const std::string& feature) const override {
    if (feature == names().targets) return ml::MLFeatureValue(targets_);
    if (feature == names().targetLength) return ml::MLFeatureValue(targetLength_);
    if (feature == names().hIn) return ml::MLFeatureValue(hidden_);
    if (feature == names().cIn) return ml::MLFeatureValue(cell_);
    return std::nullopt;
  }

 private:
  // These are references to the caller's pointers, not shared ownership, so the object may live no
  // longer than the tensors and the state it was made from. runDecoder makes a new one on its
  // stack for each prediction.
  const MLMultiArrayPtr& targets_;
  const MLMultiArrayPtr& targetLength_;
  const MLMultiArrayPtr& hidden_;
  const MLMultiArrayPtr& cell_;
};

struct JointDecision {
  int token = 0;
  float probability = 0;
  int duration = 0;
};

// The named multi-array of a provider, or processingFailed(errorMessage).
MLMultiArrayPtr extractFeatureValue(const ml::MLFeatureProvider& provider, const std::string& key,
                                    const char* errorMessage) {
  auto value = provider.featureValue(key);
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(errorMessage);
  return value->multiArrayValue();
}

// NaN and both infinities become 0, so one bad value cannot spoil the summed score. A value just
// over 1, such as 1.0001, becomes 1.
float clampProbability(float raw) {
  if (!std::isfinite(raw)) return 0;
  if (raw <= 0) return 0;
  if (raw > 1) return 1;
  return raw;
}

// The joint model answers with an index, not a number of frames: with bins {0, 2, 4}, index 2
// means four frames. An index outside the table throws instead of moving the position by an
// arbitrary amount.
int mapDurationBin(std::int32_t index, const std::vector<int>& durationBins) {
  if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size()) {
    throw ASRError::processingFailed("Duration bin index out of range: " + text::integer(index));
  }
  return durationBins[static_cast<std::size_t>(index)];
}

// The first element as a signed 32-bit integer, as the platform's number conversion gives it.
std::int32_t firstAsInt32(const MLMultiArray& array) {
  switch (array.dataType()) {
    case MLMultiArrayDataType::int32:
      return array.data<std::int32_t>()[array.storageOffset(0)];
    case MLMultiArrayDataType::int64:
      return static_cast<std::int32_t>(array.data<std::int64_t>()[array.storageOffset(0)]);
    default: {
      // Other element types go through double and lose their fraction, so 3.7 gives 3. The limits
      // lie one beyond the int32 range because the cast truncates towards zero: 2147483647.5 still
      // fits. Whatever does not fit, and NaN, gives 0, since casting it would be undefined
      // behaviour.
      const double v = array.valueAt(0);
      if (!std::isfinite(v) || v <= std::numeric_limits<std::int32_t>::min() - 1.0 ||
          v >= std::numeric_limits<std::int32_t>::max() + 1.0) {
        return 0;
      }
      return static_cast<std::int32_t>(v);
    }
  }
}

// Copies the decoder output's 640 values into the joint model's decoder step.
void populatePreparedDecoderProjection(const MLMultiArray& projection, MLMultiArray& decoderStep) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeListText(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                     text::integer(shape[0]));
  }
  if (projection.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                     ml::dataTypeName(projection.dataType()));
  }
  const auto& stepShape = decoderStep.shape();
  if (decoderStep.dataType() != MLMultiArrayDataType::float32 || stepShape.size() != 3 ||
      stepShape[0] != 1 || stepShape[1] != kDecoderHiddenSize || stepShape[2] != 1) {
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                     decoderStep.shapeString());
  }
  // Both [1, 1, 640] and [1, 640, 1] are accepted; the axis left over is time and must hold
  // exactly one step.
  int hiddenAxis = 0;
  if (shape[2] == kDecoderHiddenSize) {
    hiddenAxis = 2;
  } else if (shape[1] == kDecoderHiddenSize) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     shapeListText(shape));
  }
  const int timeAxis = hiddenAxis == 2 ? 1 : 2;
  if (shape[timeAxis] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                     shapeListText(shape));
  }
  // The step array is an aligned one whose hidden values may lie apart, so the stride is asked for
  // and not taken to be 1.
  const std::int32_t destinationStride =
      makeBlasIndex(decoderStep.strides()[1], "Decoder destination stride");

  const auto& strides = projection.strides();
  const std::int64_t hiddenStride = strides[hiddenAxis];
  std::int64_t base = 0;
  for (int axis : {0, timeAxis}) {
    if (strides[axis] < 0) base += strides[axis] * (shape[axis] - 1);
  }
  const std::int64_t first = base;
  // Offsets of the first and last value to be read. They are compared with the element count: for
  // 640 elements a stride of 1 ends at 639 and passes, while a stride of 2 would end at 1278 and
  // throws before anything is read.
  const std::int64_t last = base + (kDecoderHiddenSize - 1) * hiddenStride;
  const std::int64_t lowest = std::min(first, last);
  const std::int64_t highest = std::max(first, last);
  if (lowest < 0 || highest > projection.count() - 1) {
    throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
  }

  const float* source = projection.data<float>() + base;
  float* destination = decoderStep.data<float>();
  // With both sides contiguous one memcpy does it; the pointer test avoids a copy onto itself,
  // which memcpy does not allow.
  if (hiddenStride == 1 && destinationStride == 1) {
    if (source != destination) std::memcpy(destination, source, sizeof(float) * kDecoderHiddenSize);
    return;
  }
  const std::int32_t sourceStride = makeBlasIndex(hiddenStride, "Decoder projection stride");
  for (std::int64_t k = 0; k < kDecoderHiddenSize; ++k) {
    destination[k * destinationStride] = source[k * sourceStride];
  }
}

// True when the model declares the output with exactly this static shape and type: only then can
// a backing be handed to the runtime, which refuses a backing that its output does not fit.
bool declaresOutput(const ml::MLModel& model, const std::string& output, MLMultiArrayDataType type,
                    const std::vector<std::int64_t>& shape) {
  // The shape is compared as a whole, so a declared {1, 1} does not match {1, 1, 1} although both
  // hold one element.
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  auto it = outputs.find(output);
  return it != outputs.end() && it->second.type == ml::MLFeatureType::multiArray &&
         it->second.dataType == type && it->second.shape == shape;
}

// A backing for the decoder's "decoder" output when the model fixes its shape, so decoder runs
// write into one array instead of a new one each time; none when the shape is symbolic.
MLMultiArrayPtr decoderOutputBacking(const ml::MLModel& decoderModel) {
  const auto& outputs = decoderModel.modelDescription().outputDescriptionsByName;
  auto it = outputs.find(names().decoder);
  if (it == outputs.end() || it->second.type != ml::MLFeatureType::multiArray) return nullptr;
  for (auto size : it->second.shape) {
    if (size < 0) return nullptr;
  }
  return MLMultiArray::make(it->second.shape, it->second.dataType);
}

// Everything one decoding call works with: the working tensors, made once after the start
// checks and reused by every step, and the option slots the backings go into.
class DecodingCall {
 public:
  // The configuration, the view, both models and the state are kept by reference and the options
  // by pointer, so all of them must outlive this object.
  DecodingCall(const TdtConfig& config, const EncoderFrameView& view, const ml::MLModel& decoder,
               const ml::MLModel& joint, ml::MLPredictionOptions& options, TdtDecoderState& working)
      : config_(config),
        view_(view),
        decoderModel_(decoder),
        jointModel_(joint),
        working_(working) {
    targets_ = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    targetLength_ = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    encoderStep_ =
        ANEOptimizer::createANEAlignedArray({1, view.hiddenSize, 1}, MLMultiArrayDataType::float32);
    decoderStep_ = ANEOptimizer::createANEAlignedArray({1, kDecoderHiddenSize, 1},
                                                       MLMultiArrayDataType::float32);
    jointInput_.emplace(encoderStep_, decoderStep_);
    tokenIdBacking_ = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    tokenProbBacking_ = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    durationBacking_ = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    // Each decoder run is fed a single token, so the length is set once and stays 1.
    targetLength_->data<std::int32_t>()[0] = 1;

    if (encoderStep_->strides().size() < 2) {
      throw ASRError::processingFailed("Encoder step array reports too few strides");
    }
    encoderStepData_ = encoderStep_->data<float>();
    encoderStepStride_ = encoderStep_->strides()[1];

    // Every runDecoder that uses this backing overwrites the previous output, so a returned array
    // is good only until the next run. The backing is new for each decoding call, which keeps an
    // output cached in the state by an earlier call from being overwritten while this one still
    // reads it.
    decoderBacking_ = decoderOutputBacking(decoder);
    const std::vector<std::int64_t> decisionShape = {1, 1, 1};
    // An output declared with another shape or type is left without a backing. The result is
    // fetched by name either way, so runJointPrepared reads bound and unbound outputs alike.
    bindTokenId_ =
        declaresOutput(joint, names().tokenId, MLMultiArrayDataType::int32, decisionShape);
    bindTokenProb_ =
        declaresOutput(joint, names().tokenProb, MLMultiArrayDataType::float32, decisionShape);
    bindDuration_ =
        declaresOutput(joint, names().duration, MLMultiArrayDataType::int32, decisionShape);

    auto& backings = options.outputBackings;
    // One options object serves both models. All six slots are created here and addressed by
    // pointer, so a step assigns arrays without looking up names. Clearing the map or erasing a
    // slot during the call would leave these pointers dangling.
    backings.clear();
    hOut_ = &backings[names().hOut];
    cOut_ = &backings[names().cOut];
    decoderOut_ = &backings[names().decoder];
    tokenIdOut_ = &backings[names().tokenId];
    tokenProbOut_ = &backings[names().tokenProb];
    durationOut_ = &backings[names().duration];
    options_ = &options;
  }

  // Runs the prediction network on `token`: the new recurrent state is written over the state's
  // own arrays, and the result is its "decoder" output.
  MLMultiArrayPtr runDecoder(int token) {
    targets_->data<std::int32_t>()[0] = static_cast<std::int32_t>(token);
    DecoderInput input(targets_, targetLength_, working_.hiddenState, working_.cellState);
    *hOut_ = working_.hiddenState;
    *cOut_ = working_.cellState;
    *decoderOut_ = decoderBacking_;
    // These slots may still hold the joint model's backings from the step before; the decoder has
    // no such outputs, so they are emptied. runJointPrepared does the same with the decoder's
    // slots.
    tokenIdOut_->reset();
    tokenProbOut_->reset();
    durationOut_->reset();
    decoderModel_.prediction(input, *options_, decoderResult_);
    // If the runtime answered with arrays other than the bound ones, the state now points to
    // those, and the next run is fed them.
    working_.update(decoderResult_);
    return extractFeatureValue(decoderResult_, names().decoder, "Invalid decoder output");
  }

  void prepare(const MLMultiArray& decoderOutput) {
    populatePreparedDecoderProjection(decoderOutput, *decoderStep_);
  }

  // One joint decision at encoder frame `frame` with the prepared decoder step.
  JointDecision runJointPrepared(std::int64_t frame) {
    // Only the encoder half of the input changes here. The decoder half stays as prepare() left
    // it, which lets the caller step over blanks without running the prediction network.
    view_.copyFrame(frame, encoderStepData_, encoderStepStride_);
    ANEOptimizer::prefetchToNeuralEngine(*encoderStep_);
    ANEOptimizer::prefetchToNeuralEngine(*decoderStep_);
    hOut_->reset();
    cOut_->reset();
    decoderOut_->reset();
    *tokenIdOut_ = bindTokenId_ ? tokenIdBacking_ : nullptr;
    *tokenProbOut_ = bindTokenProb_ ? tokenProbBacking_ : nullptr;
    *durationOut_ = bindDuration_ ? durationBacking_ : nullptr;
    jointModel_.prediction(*jointInput_, *options_, jointResult_);

    auto token = extractFeatureValue(jointResult_, names().tokenId,
                                     "Joint decision output missing token_id");
    auto probability = extractFeatureValue(jointResult_, names().tokenProb,
                                           "Joint decision output missing token_prob");
    auto duration = extractFeatureValue(jointResult_, names().duration,
                                        "Joint decision output missing duration");
    // Only element 0 of each output is read below, so a larger tensor would be cut down without
    // notice.
    if (token->count() != 1 || probability->count() != 1 || duration->count() != 1) {
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    // The decision holds plain copies because the next joint run may write over the same output
    // arrays.
    JointDecision decision;
    decision.token = firstAsInt32(*token);
    decision.probability = clampProbability(static_cast<float>(probability->valueAt(0)));
    decision.duration = mapDurationBin(firstAsInt32(*duration), config_.durationBins);
    return decision;
  }

 private:
  const TdtConfig& config_;
  const EncoderFrameView& view_;
  const ml::MLModel& decoderModel_;
  const ml::MLModel& jointModel_;
  TdtDecoderState& working_;

  MLMultiArrayPtr targets_, targetLength_, encoderStep_, decoderStep_;
  // Optional because it can only be built once the two step arrays exist, in the constructor's
  // body.
  std::optional<ReusableJointInput> jointInput_;
  MLMultiArrayPtr tokenIdBacking_, tokenProbBacking_, durationBacking_, decoderBacking_;
  bool bindTokenId_ = false, bindTokenProb_ = false, bindDuration_ = false;
  float* encoderStepData_ = nullptr;
  std::int64_t encoderStepStride_ = 1;

  ml::MLPredictionOptions* options_ = nullptr;
  MLMultiArrayPtr *hOut_ = nullptr, *cOut_ = nullptr, *decoderOut_ = nullptr;
  MLMultiArrayPtr *tokenIdOut_ = nullptr, *tokenProbOut_ = nullptr, *durationOut_ = nullptr;
  ml::MLPredictionResult decoderResult_;
  ml::MLPredictionResult jointResult_;
};

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(
    const ml::MLMultiArrayPtr& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
    const ml::MLModel& decoderModel, const ml::MLModel& jointModel, TdtDecoderState& decoderState,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset) {
  const TdtConfig& tdt = config_.tdtConfig;
  const int blank = tdt.blankId;
  const int T = encoderSequenceLength;

  // Fewer than two frames decode to nothing, and decoderState keeps the time jump and cached
  // output it came with.
  if (T < 2) return TdtHypothesis(decoderState);
  if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output");
  const EncoderFrameView view(encoderOutput, T);

  TdtHypothesis hypothesis(decoderState);
  hypothesis.lastToken = decoderState.lastToken;
  // E is the end of the frames that hold audio: with 188 encoder frames of which 120 are real, the
  // main loop stops at 120.
  const int E = std::min(actualAudioFrames, T);

  int t = 0;
  // Without a time jump the window starts at the context adjustment. Otherwise the overshoot of
  // the last window is added: a jump of 3 with an adjustment of 25 starts at frame 28. A negative
  // sum starts at 0.
  if (!decoderState.timeJump) {
    t = contextFrameAdjustment;
  } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
    // A window that ended exactly at its end resumes past the context frames of the next one.
    t = 25;
  } else {
    t = std::max(0, *decoderState.timeJump + contextFrameAdjustment);
  }
  // The position already lies past the audio, so there is no frame to look at and decoderState is
  // left as it was.
  if (t >= E) return TdtHypothesis(decoderState);

  TdtDecoderState& working = *hypothesis.decState;
  // predictionOptions_ belongs to the decoder object and is refilled by every call, so two calls
  // on one decoder must not overlap.
  DecodingCall call(tdt, view, decoderModel, jointModel, predictionOptions_, working);

  // Emissions are bounded by the token cap plus the flush: reserve once so a step never grows
  // the lists.
  const std::size_t expected =
      static_cast<std::size_t>(std::clamp(tdt.maxTokensPerChunk, 0, 4096)) +
      static_cast<std::size_t>(std::clamp(tdt.maxSymbolsPerStep, 0, 256));
  // With the defaults this makes room for 150 + 10 = 160 tokens. The clamps keep a negative
  // setting from turning into a huge size_t.
  hypothesis.ySequence.reserve(expected);
  hypothesis.timestamps.reserve(expected);
  hypothesis.tokenConfidences.reserve(expected);

  std::optional<int> lastToken = decoderState.lastToken;
  MLMultiArrayPtr cached;
  if (!lastToken) {
    // No token has been emitted yet, so an output cached here came from feeding blank and can be
    // used again. If there is none, the network is run on blank from zeroed arrays and the output
    // is kept for a next call that still has no token.
    if (decoderState.predictorOutput) {
      cached = decoderState.predictorOutput;
    } else {
      // Zero the recurrent state in place: the state keeps its own array objects.
      const TdtDecoderState zeroed = TdtDecoderState::make();
      copyData(*decoderState.hiddenState, *zeroed.hiddenState);
      copyData(*decoderState.cellState, *zeroed.cellState);
      cached = call.runDecoder(blank);
      decoderState.predictorOutput = cached;
    }
  } else {
    // May be null, after a last chunk or after one of the tokens in dropsCachedOutput; the first
    // step of the loop then feeds the last token to the network again.
    cached = decoderState.predictorOutput;
  }

  auto feedToken = [&] { return lastToken.value_or(blank); };
  // Records a token with its frame counted from the start of the stream: frame 12 with an offset
  // of 375 is stored as 387. Each call must be followed by runDecoder on the same token, or the
  // cached output would no longer belong to lastToken.
  auto emit = [&](int token, int frame, float probability) {
    hypothesis.ySequence.push_back(token);
    hypothesis.timestamps.push_back(frame + globalFrameOffset);
    hypothesis.tokenConfidences.push_back(probability);
    hypothesis.score += probability;
    lastToken = token;
    hypothesis.lastToken = token;
  };

  int lastEmissionFrame = -1;
  int emissionsAtFrame = 0;
  int tokensThisCall = 0;
  int position = t;  // P: the last next-position computed
  // Every path that comes back here leaves t below E, so the loop ends through its breaks: at the
  // end of the audio or at the token cap.
  while (t < E) {
    const MLMultiArrayPtr output = cached ? cached : call.runDecoder(feedToken());
    call.prepare(*output);
    JointDecision decision = call.runJointPrepared(std::min(t, E - 1));
    int d = decision.duration;
    // Suppose E is 100 and token A comes at frame 10 with duration 0. It is emitted and t stays
    // 10. If token B follows at frame 10, again with 0, its duration is raised to 1, so B is
    // emitted at 10 and the search goes on at 11.
    if (d == 0) {
      // A blank always moves on; a token moves on only when it repeats the frame of the last
      // emission, so a frame's first token may be followed by more at the same frame.
      if (decision.token == blank || (t == lastEmissionFrame && emissionsAtFrame >= 1)) {
        d = 1;
      }
    }
    int n = t + d;
    // A token whose duration reaches the end of the audio is not emitted; its frame is recorded in
    // unemittedFrame. The position may lie beyond E, and that surplus becomes the time jump.
    if (n >= E) {
      if (decision.token != blank) hypothesis.unemittedFrame = t;
      t = n;
      position = n;
      break;
    }
    bool endOfWindow = false;
    // A blank does not change the prediction network's state, so the prepared step is used again
    // and only the encoder frame moves. Raising a blank's zero duration to 1 guarantees that this
    // loop ends.
    while (decision.token == blank) {
      t = n;
      decision = call.runJointPrepared(std::min(t, E - 1));
      d = decision.duration;
      if (decision.token == blank && d == 0) d = 1;
      n = t + d;
      if (n >= E) {
        if (decision.token != blank) hypothesis.unemittedFrame = t;
        t = n;
        position = n;
        endOfWindow = true;
        break;
      }
    }
    if (endOfWindow) break;

    position = n;
    // With the default cap of 150, token 151 is decided but not emitted. The position then usually
    // lies before E, which makes the time jump negative.
    if (++tokensThisCall > tdt.maxTokensPerChunk) {
      hypothesis.unemittedFrame = t;
      break;
    }
    emit(decision.token, t, decision.probability);
    // The network sees the token at once, so the next joint decision, the recurrent arrays and the
    // cached output all belong to the token just emitted.
    cached = call.runDecoder(decision.token);
    decoderState.predictorOutput = cached;

    bool forceAdvance = false;
    if (t == lastEmissionFrame) {
      ++emissionsAtFrame;
      if (emissionsAtFrame >= tdt.maxSymbolsPerStep) {
        forceAdvance = true;
      } else {
        t = n;
      }
    } else if (tdt.maxSymbolsPerStep <= 1) {
      forceAdvance = true;
    } else {
      emissionsAtFrame = 1;
      lastEmissionFrame = t;
      t = n;
    }
    if (forceAdvance) {
      // Goes one frame past n: with a limit of 2, a second token at frame 10 whose duration was
      // raised to 1 has n = 11, so t becomes 12. The minimum keeps t inside the audio; should it
      // stay on the last frame, the token cap still ends the loop.
      t = std::min(E - 1, n + 1);
      emissionsAtFrame = 0;
      lastEmissionFrame = -1;
    }
  }

  if (isLastChunk) {
    // Flush: look at the window's last frames again so that a final token is not lost.
    hypothesis.unemittedFrame.reset();
    // position is used and not t, because a forced advance moves t without changing position.
    t = position;
    int feed = feedToken();
    int blankRun = 0;
    const std::int64_t N = view.count;
    // Stops after maxSymbolsPerStep steps or a run of consecutiveBlankLimit blanks. With the
    // defaults, five blanks at the start end it halfway. The token cap of the main loop does not
    // count here.
    for (int k = 0; k < tdt.maxSymbolsPerStep && blankRun < tdt.consecutiveBlankLimit; ++k) {
      // The steps take turns between the current position, the last audio frame and the one before
      // it, each held within the view. With E and N at 100 and a position of 102, the frames are
      // 99, 99, 98, then 99 again.
      const std::int64_t candidates[3] = {
          std::min<std::int64_t>(N - 1, t),
          std::min<std::int64_t>(N - 1, E - 1),
          std::min<std::int64_t>(N - 1, std::max(0, E - 2)),
      };
      const std::int64_t frame = candidates[k % 3];
      const MLMultiArrayPtr output = cached ? cached : call.runDecoder(feed);
      call.prepare(*output);
      const JointDecision decision = call.runJointPrepared(frame);
      int d = decision.duration;
      if (decision.token == blank) {
        ++blankRun;
      } else {
        // The recorded frame follows t, not the candidate looked at, so flush tokens do not go
        // back in time among themselves.
        emit(decision.token, std::min(E - 1, t), decision.probability);
        cached = call.runDecoder(decision.token);
        decoderState.predictorOutput = cached;
        feed = decision.token;
        blankRun = 0;
      }
      // Even a token with duration 0 moves on here, and t stops at E.
      d = std::max(d, 1);
      t = std::min(E, t + d);
    }
    cached.reset();
    // Drops the cached output but leaves lastToken, so a further call with this state feeds that
    // token to the network again.
    decoderState.finalizeLastChunk();
  }

  // A prediction may have put other array objects into the working state, so the pointers are
  // handed back and not only the contents.
  decoderState.hiddenState = working.hiddenState;
  decoderState.cellState = working.cellState;
  decoderState.lastToken = lastToken;
  if (lastToken && dropsCachedOutput(*lastToken)) decoderState.predictorOutput.reset();
  if (isLastChunk) {
    decoderState.timeJump.reset();
  } else {
    // Says where the next window resumes: ending at position 103 with E at 100 gives 3. A last
    // chunk clears it, so the following call starts from its context adjustment alone.
    decoderState.timeJump = position - E;
  }
  return hypothesis;
}

}  // namespace tessaphon
