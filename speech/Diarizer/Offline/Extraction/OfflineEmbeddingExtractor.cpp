/*
 * Computes an embedding and its PLDA projection for each local speaker that is active in a
 * segmentation window. The constructor checks both models and fixes the input shapes; the
 * streaming extractEmbeddings then cuts one audio window per chunk and collects them for the
 * filter bank. flushFbankBatch passes the features on to processChunk, which builds a mask per
 * speaker and runs the embedding model, and flushPending projects the embeddings and appends the
 * results. Each call keeps its progress in its own Run, while the models and the buffer pool are
 * shared by all calls. The other two overloads feed the streaming one.
 */
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/net/HttpSession.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineProfileLog.h"
#include "speech/Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {

namespace {

using Clock = std::chrono::steady_clock;

// These names must match the feature names inside the models; the constructor looks them up and
// refuses a model without them.
constexpr const char* kFbankInput = "audio";
constexpr const char* kFbankOutput = "fbank_features";
// The same text as the filter-bank output, but here it names the input of the embedding model.
constexpr const char* kFbankFeature = "fbank_features";
constexpr const char* kWeightInput = "weights";
constexpr const char* kEmbeddingOutput = "embedding";
// Exactly representable as a double, unlike the largest int64, which would round up to it. The
// range tests against it are therefore strict.
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// For the log only: {1, 1, 160000} reads as 1×1×160000, and an empty shape as an empty string.
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += "\u00d7";
    out += text::integer(shape[i]);
  }
  return out;
}

// The pointer leads into the map and is valid only as long as the map is. A missing name gives
// null.
const ml::MLFeatureDescription* find(const std::map<std::string, ml::MLFeatureDescription>& map,
                                     const std::string& name) {
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// A model output read as floats in logical order, whatever its element type or layout.
std::vector<float> floatsOf(const ml::MLMultiArray& array) {
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  // A dense float32 array is one contiguous block in logical order and can be copied whole;
  // anything else is converted element by element.
  if (array.dataType() == ml::MLMultiArrayDataType::float32 && array.isDense()) {
    std::copy_n(array.data<float>(), values.size(), values.begin());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<float>(array.valueAt(static_cast<std::int64_t>(i)));
    }
  }
  return values;
}

}  // namespace

// Everything one extraction call keeps; nothing of it outlives the call.
struct OfflineEmbeddingExtractor::Run {
  Run(const StreamingAudioSampleSource& source, std::stop_token stop)
      : source(source), stop(std::move(stop)) {}

  const StreamingAudioSampleSource& source;
  // Handed on to the PLDA transform, so that a stop request can reach it too.
  std::stop_token stop;
  std::int64_t sampleCount = 0;
  // Scratch samples of the current window, refilled for each chunk.
  std::vector<float> window;
  // Parallel to batchInfos: the same index means the same window in both. They are filled together
  // and cleared together.
  std::vector<ml::MLMultiArrayPtr> batchArrays;
  std::vector<ChunkBatchInfo> batchInfos;
  // Parallel to pendingRecords: the embedding and the record of one mask share an index until
  // flushPending joins them.
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<Pending> pendingRecords;
  std::vector<TimedEmbedding> results;

  // The counters and times from here on serve writeSummary alone and do not influence the results.
  std::int64_t windows = 0;
  std::int64_t maskEvaluations = 0;
  // A mask that is fully evaluated ends up either here or in emptyMasks. fallbackMasks is counted
  // in addition to these two.
  std::int64_t validMasks = 0;
  std::int64_t fallbackMasks = 0;
  std::int64_t emptyMasks = 0;
  // Sum of the mask weights, not a number of frames: two frames at 0.5 add 1.
  double activeFrames = 0;
  std::int64_t fbankBatches = 0;
  std::int64_t projected = 0;
  std::int64_t pldaBatches = 0;
  Clock::duration fbankTime{};
  Clock::duration maskTime{};
  Clock::duration resampleTime{};
  Clock::duration embeddingTime{};
  Clock::duration pldaTime{};
};

// Reads the length of the last axis from a model's shape. {1, 160000} gives 160000, {589, 0} gives
// 589, and {1, -1} or an absent shape gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(
    const std::optional<std::vector<std::int64_t>>& shape, std::int64_t fallback) {
  if (!shape || shape->empty()) return fallback;
  const auto& sizes = *shape;
  if (sizes.back() >= 1) return sizes.back();
  // An open last size says nothing about the count; the size before it is another axis.
  if (sizes.back() < 0) return fallback;
  // Reached only when the last size is 0.
  if (sizes.size() >= 2 && sizes[sizes.size() - 2] >= 1) return sizes[sizes.size() - 2];
  return fallback;
}

// 0 stands for an unknown number of axes; defaultShape then goes by its minimum.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(
    const std::optional<std::vector<std::int64_t>>& shape) {
  return shape ? static_cast<std::int64_t>(shape->size()) : 0;
}

// Ones on every axis but the last. A hint of 4 with a minimum of 3 and a last size of 160000 gives
// {1, 1, 1, 160000}; a hint of 0 with a minimum of 2 and 589 gives {1, 589}.
std::vector<std::int64_t> OfflineEmbeddingExtractor::defaultShape(std::int64_t dimensionHint,
                                                                  std::int64_t minimumCount,
                                                                  std::int64_t lastDimension) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>({1, dimensionHint, minimumCount}));
  std::vector<std::int64_t> shape(n, 1);
  shape.back() = std::max<std::int64_t>(1, lastDimension);
  return shape;
}

// An index past the end takes the last value, and an empty list gives 1.
std::int64_t OfflineEmbeddingExtractor::fallbackValue(const std::vector<std::int64_t>& values,
                                                      std::size_t index) {
  if (values.empty()) return 1;
  return index < values.size() ? values[index] : values.back();
}

// Replaces sizes below 1, with which no array can be laid out for input, by those of the fallback.
// {-1, 1, -1} with the fallback {1, 1, 160000} becomes {1, 1, 160000}; an empty shape takes over
// the fallback as a whole.
std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(
    const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& fallback) {
  std::vector<std::int64_t> out;
  if (shape.empty()) {
    for (auto v : fallback) out.push_back(std::max<std::int64_t>(1, v));
    return out;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    out.push_back(shape[i] >= 1 ? shape[i] : std::max<std::int64_t>(1, fallbackValue(fallback, i)));
  }
  return out;
}

// Everything the later steps rely on is checked here, so an unsuitable model fails at construction
// and not in the middle of a recording.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(ml::MLModelPtr fbankModel,
                                                     ml::MLModelPtr embeddingModel,
                                                     PLDATransform pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Logs and always throws. The code after a call may therefore use the pointer that was just
  // tested.
  const auto refuse = [&](const std::string& message) {
    logger_.error(message);
    throw OfflineDiarizationError::modelNotLoaded(message);
  };
  if (!fbankModel_ || !embeddingModel_) refuse("Offline embedding models are missing");
  samplesPerWindow_ = config_.samplesPerWindow();
  // The window length later becomes an unsigned buffer size, where a negative value would turn
  // into a huge one.
  if (samplesPerWindow_ < 0) {
    throw OfflineDiarizationError::invalidConfiguration(
        "a window of " + text::integer(samplesPerWindow_) + " samples is negative");
  }

  const auto& fbank = fbankModel_->modelDescription();
  const auto* audio = find(fbank.inputDescriptionsByName, kFbankInput);
  if (!audio || audio->type != ml::MLFeatureType::multiArray) {
    refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  // The smaller of the model's input length and the configured window, and at least 1. A model
  // taking 160000 samples with a window of 80000 gives 80000; a model with an open length takes
  // the window.
  audioSampleCount_ = std::max<std::int64_t>(
      1, std::min(resolveElementCount(audio->shape, samplesPerWindow_), samplesPerWindow_));
  // The sizes the model states are kept; only open or zero axes are filled in, with at least three
  // axes when it states no shape.
  fbankInputShape_ = sanitizedShape(
      audio->shape, defaultShape(dimensionHint(audio->shape), 3, audioSampleCount_));

  const auto* features = find(fbank.outputDescriptionsByName, kFbankOutput);
  if (!features || features->type != ml::MLFeatureType::multiArray) {
    refuse("FBANK model missing `fbank_features` multiarray output");
  }
  const auto& embedding = embeddingModel_->modelDescription();
  const auto* featureInput = find(embedding.inputDescriptionsByName, kFbankFeature);
  if (!featureInput || featureInput->type != ml::MLFeatureType::multiArray) {
    refuse("Embedding model missing `fbank_features` multiarray input");
  }
  const auto* weights = find(embedding.inputDescriptionsByName, kWeightInput);
  if (!weights || weights->type != ml::MLFeatureType::multiArray) {
    refuse("Embedding model missing `weights` multiarray input");
  }
  // 589 is used only when the model leaves the length of its weights input open.
  weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights->shape, 589));
  weightInputShape_ = sanitizedShape(
      weights->shape, defaultShape(dimensionHint(weights->shape), 2, weightFrameCount_));
  // One limit for both the filter-bank batches and the PLDA batches, held between 1 and 32: a
  // configured 0 gives 1 and 100 gives 32.
  modelBatchLimit_ = std::max<std::int64_t>(1, std::min(config_.embedding.batchSize, 32));
  // Only the presence of the output is tested here. Whether it holds an array is found out in
  // runEmbeddingModel.
  if (!find(embedding.outputDescriptionsByName, kEmbeddingOutput)) {
    refuse("Embedding model missing `embedding` multiarray output");
  }

  logger_.debug(std::string("Offline embedding configured with FBANK input ") + kFbankInput +
                "[" + shapeText(fbankInputShape_) + "] \u2192 " + kFbankOutput +
                "; embedding consumes " + kFbankFeature + " + " + kWeightInput + "[" +
                shapeText(weightInputShape_) + "] (frames=" + text::integer(weightFrameCount_) +
                "), maxBatch=" + text::integer(modelBatchLimit_) + ", output=" + kEmbeddingOutput);
}

// Output i belongs to input i. flushFbankBatch relies on this order to pair features with their
// windows, so a missing result is an error and is not skipped.
std::vector<ml::MLMultiArrayPtr> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<ml::MLMultiArrayPtr>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<ml::MLFeatureProviderPtr> providers;
  providers.reserve(audioArrays.size());
  for (const auto& array : audioArrays) {
    prefetchToNeuralEngine(*array);
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        ml::MLFeatureDictionary{{kFbankInput, ml::MLFeatureValue(array)}}));
  }
  const auto results = fbankModel_->predictions(ml::MLArrayBatchProvider(std::move(providers)));
  if (results.size() != audioArrays.size()) {
    throw OfflineDiarizationError::processingFailed(
        "FBANK batch produced " + text::integer(static_cast<std::int64_t>(results.size())) +
        " outputs for " + text::integer(static_cast<std::int64_t>(audioArrays.size())) +
        " inputs");
  }
  std::vector<ml::MLMultiArrayPtr> features;
  features.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A null result is treated like one that lacks the output.
    const auto value = results[i] ? results[i]->featureValue(kFbankOutput) : std::nullopt;
    if (!value || !value->multiArrayValue()) {
      throw OfflineDiarizationError::processingFailed(
          std::string("FBANK model missing ") + kFbankOutput + " output at batch index " +
          text::integer(static_cast<std::int64_t>(i)));
    }
    features.push_back(value->multiArrayValue());
  }
  return features;
}

// A batch of one, used by the warm-up.
ml::MLMultiArrayPtr OfflineEmbeddingExtractor::runFbankModel(
    const ml::MLMultiArrayPtr& audioArray) const {
  auto features = runFbankBatch({audioArray});
  if (features.empty()) {
    throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  }
  return features.front();
}

// Samples that the window does not fill stay zero, so a short last window is padded with silence.
ml::MLMultiArrayPtr OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk,
                                                                 std::int64_t length) const {
  ml::MLMultiArrayPtr array;
  // Whatever goes wrong while the array is created is reported to the caller as an allocation
  // failure.
  try {
    array = ANEMemoryUtils::createAlignedArray(fbankInputShape_, ml::MLMultiArrayDataType::float32,
                                               /*zeroClear=*/true);
  } catch (const std::exception&) {
    throw DiarizerError::memoryAllocationFailed();
  }
  // Bounded by what the model takes, what the recording supplied and what the array holds.
  const std::int64_t count = std::min({audioSampleCount_, length, array->count()});
  if (count > 0) std::copy_n(chunk, count, array->data<float>());
  return array;
}

// Values are placed through storageOffset because an aligned array may have padding between its
// rows, so that a logical index is not always the position in memory.
ml::MLMultiArrayPtr OfflineEmbeddingExtractor::prepareWeightsInput(
    const std::vector<float>& weights) const {
  auto array = memoryOptimizer_->createAlignedArray(weightInputShape_,
                                                    ml::MLMultiArrayDataType::float32);
  // Surplus weights are dropped. processChunk resamples to weightFrameCount_ beforehand, so its
  // masks already have that length.
  const std::int64_t count = std::min(
      {static_cast<std::int64_t>(weights.size()), weightFrameCount_, array->count()});
  // The mask runs along the last axis; a padded layout keeps it in the first row.
  for (std::int64_t i = 0; i < count; ++i) array->data<float>()[array->storageOffset(i)] = weights[static_cast<std::size_t>(i)];
  return array;
}

// Runs one mask against the features of one window. The returned vector is a copy and does not
// depend on the model's output array.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(
    const ml::MLMultiArrayPtr& fbankFeatures, const ml::MLMultiArrayPtr& weightsArray) const {
  prefetchToNeuralEngine(*fbankFeatures);
  prefetchToNeuralEngine(*weightsArray);
  const ZeroCopyDiarizerFeatureProvider input({{kFbankFeature, ml::MLFeatureValue(fbankFeatures)},
                                               {kWeightInput, ml::MLFeatureValue(weightsArray)}});
  const auto output = embeddingModel_->prediction(input);
  const auto value = output->featureValue(kEmbeddingOutput);
  if (!value || !value->multiArrayValue()) {
    throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") +
                                                    kEmbeddingOutput + " output");
  }
  return floatsOf(*value->multiArrayValue());
}

// Sends one placeholder input through both models before the timed work, so that set-up done on a
// first prediction is not charged to a real window. The result is discarded. A failure is only
// logged, and the extraction goes on.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  try {
    auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape_,
                                                      ml::MLMultiArrayDataType::float32);
    const auto features = runFbankModel(audio);
    const auto weights =
        prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f));
    (void)runEmbeddingModel(features, weights);
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") +
                  localizedDescription(error));
  }
}

// Rounds up, so that the frames cover the minimum duration: 1 s with frames of 0.3 s gives
// ceil(3.33) = 4. The result is at least 1, also for a frame duration that is not above 0.
std::int64_t OfflineEmbeddingExtractor::requiredMinFrames(double frameDuration) const {
  if (!(frameDuration > 0)) return 1;
  const double quotient = std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration);
  // The negated test also refuses NaN and infinity, whose conversion to an integer would be
  // undefined.
  if (!(quotient < kInt64Limit && quotient > -kInt64Limit)) {
    throw OfflineDiarizationError::invalidConfiguration(
        "embedding.minSegmentDuration of " +
        text::platformDouble(config_.embedding.minSegmentDurationSeconds) +
        " s is not a representable number of frames of " + text::platformDouble(frameDuration) +
        " s");
  }
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
}

// Runs the collected windows through the filter bank and then processes them in the order in which
// they arrived. An empty batch returns at once, so the last call at the end of the stream needs no
// test.
void OfflineEmbeddingExtractor::flushFbankBatch(Run& run) const {
  if (run.batchArrays.empty()) return;
  const auto start = Clock::now();
  const auto features = runFbankBatch(run.batchArrays);
  run.fbankTime += Clock::now() - start;
  run.fbankBatches += 1;
  if (features.size() != run.batchInfos.size()) {
    throw OfflineDiarizationError::processingFailed(
        "FBANK batch produced mismatched output count (" +
        text::integer(static_cast<std::int64_t>(features.size())) + " vs " +
        text::integer(static_cast<std::int64_t>(run.batchInfos.size())) + ")");
  }
  for (std::size_t i = 0; i < run.batchInfos.size(); ++i) {
    processChunk(run, run.batchInfos[i], features[i]);
  }
  // Cleared only after the last window was processed, because processChunk reads the infos in
  // place.
  run.batchArrays.clear();
  run.batchInfos.clear();
}

// Goes through the local speakers of one window. Each gets a mask, preferably without the frames
// where others speak too; masks that carry weight are resampled and embedded, then queued for the
// PLDA projection. The filter-bank features are the same for all speakers of the window, and only
// the weights differ.
void OfflineEmbeddingExtractor::processChunk(Run& run, const ChunkBatchInfo& info,
                                             const ml::MLMultiArrayPtr& fbankFeatures) const {
  const auto& weights = info.speakerWeights;
  const std::size_t frames = weights.rows();
  const std::size_t speakers = weights.columns();
  if (frames == 0 || speakers == 0) return;
  // Compared below with a sum of weights, so frames of low activation count only in part.
  const auto required = static_cast<float>(requiredMinFrames(info.frameDuration));

  std::vector<bool> overlapped;
  if (config_.embedding.excludeOverlap) {
    overlapped.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      int active = 0;
      // The row {0.9, 0.4, 0} has two speakers above the threshold and counts as overlapped; {0.9,
      // 0.0005, 0} does not.
      for (float w : weights[f]) active += w > 0.001f ? 1 : 0;
      overlapped[f] = active >= 2;
    }
  }

  const auto framesI = static_cast<std::int64_t>(frames);
  const auto speakersI = static_cast<std::int64_t>(speakers);
  // Both sizes are part of the key, so windows of different shapes do not ask for the same buffer.
  auto rowMajor = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_row_major_" + text::integer(framesI) + "_" + text::integer(speakersI),
      {framesI, speakersI}, ml::MLMultiArrayDataType::float32);
  auto transposed = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_transposed_" + text::integer(speakersI) + "_" + text::integer(framesI),
      {speakersI, framesI}, ml::MLMultiArrayDataType::float32);
  float* rm = rowMajor->data<float>();
  float* tr = transposed->data<float>();
  // Rows are addressed by stride and not by width, since a pooled array may be padded.
  const std::int64_t rmStride = rowMajor->strides()[0];
  const std::int64_t trStride = transposed->strides()[0];
  for (std::size_t f = 0; f < frames; ++f) {
    std::copy(weights[f].begin(), weights[f].end(), rm + static_cast<std::int64_t>(f) * rmStride);
  }
  // After the transposition the weights of one speaker lie next to each other, which lets the mask
  // below be a plain span.
  for (std::size_t s = 0; s < speakers; ++s) {
    for (std::size_t f = 0; f < frames; ++f) {
      tr[static_cast<std::int64_t>(s) * trStride + static_cast<std::int64_t>(f)] =
          rm[static_cast<std::int64_t>(f) * rmStride + static_cast<std::int64_t>(s)];
    }
  }

  std::vector<float> clean(frames);
  for (std::size_t s = 0; s < speakers; ++s) {
    run.maskEvaluations += 1;
    auto maskStart = Clock::now();
    const std::span<const float> mask(tr + static_cast<std::int64_t>(s) * trStride, frames);
    const float maskSum = VDSPOperations::sum(mask);
    // A speaker who is silent in this window leaves here, before a model is run for it.
    if (maskSum <= 0) {
      run.emptyMasks += 1;
      run.maskTime += Clock::now() - maskStart;
      continue;
    }
    // The buffer is shared by all speakers of the window, so it is overwritten in full each time.
    std::copy(mask.begin(), mask.end(), clean.begin());
    if (config_.embedding.excludeOverlap) {
      for (std::size_t f = 0; f < frames; ++f) {
        if (overlapped[f]) clean[f] = 0;
      }
    }
    const float cleanSum = VDSPOperations::sum(clean);
    std::vector<float> selected;
    float selectedSum;
    // Too little speech without overlap falls back to the whole mask. With 4 frames required, a
    // mask of sum 10 whose clean part sums to 2 is used whole; with a clean part of 6 only that
    // part is used.
    if (cleanSum < required) {
      run.fallbackMasks += 1;
      // Copied, because the record keeps the mask after the view into the pooled buffer is gone.
      selected.assign(mask.begin(), mask.end());
      selectedSum = maskSum;
    } else {
      selected = clean;
      selectedSum = cleanSum;
    }
    run.maskTime += Clock::now() - maskStart;

    const auto resampleStart = Clock::now();
    if (selectedSum <= 0) {
      run.emptyMasks += 1;
      continue;
    }
    // The segmentation and the embedding model may divide a window into different numbers of
    // frames; this converts from the first to the second.
    const auto resampled = WeightInterpolation::resample(selected, weightFrameCount_);
    const float resampledSum = resampled.empty() ? 0.0f : VDSPOperations::sum(resampled);
    run.resampleTime += Clock::now() - resampleStart;
    // A short burst can vanish in the resampling. The model is not run on a mask without weight.
    if (resampledSum <= 0) {
      run.emptyMasks += 1;
      continue;
    }

    const auto embeddingStart = Clock::now();
    const auto weightsArray = prepareWeightsInput(resampled);
    auto embedding = runEmbeddingModel(fbankFeatures, weightsArray);
    run.embeddingTime += Clock::now() - embeddingStart;

    // First and last frame above the threshold, both inclusive; -1 means that none was found yet.
    // Active frames 3, 4 and 9 give 3 to 9, and the pause between them is not recorded.
    std::int64_t startFrame = 0;
    std::int64_t endFrame = -1;
    for (std::size_t f = 0; f < frames; ++f) {
      if (selected[f] > 0.001f) {
        if (endFrame < 0) startFrame = static_cast<std::int64_t>(f);
        endFrame = static_cast<std::int64_t>(f);
      }
    }
    // A positive sum can consist of weights that are all at or below the threshold. The range is
    // then the single frame 0.
    if (endFrame < 0) endFrame = startFrame;
    run.validMasks += 1;
    run.activeFrames += selectedSum;

    run.pendingEmbeddings.push_back(std::move(embedding));
    // The end frame is inclusive, hence the + 1. With an offset of 10 s and frames of 0.5 s,
    // frames 3 to 9 run from 11.5 s to 15 s.
    run.pendingRecords.push_back(Pending{
        info.chunkIndex, static_cast<std::int64_t>(s), startFrame, endFrame, std::move(selected),
        info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame),
        info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1)});
    // The queue grows by one and is emptied at the limit, so the equality cannot be stepped over.
    // A flush may fall between two speakers of the same window.
    if (static_cast<std::int64_t>(run.pendingEmbeddings.size()) == modelBatchLimit_) {
      flushPending(run);
    }
  }
}

// Projects the queued embeddings and turns each into a result. Queue order is kept, so the results
// follow the order of the chunks and, within a chunk, that of the speakers.
void OfflineEmbeddingExtractor::flushPending(Run& run) const {
  if (run.pendingEmbeddings.empty()) return;
  const auto start = Clock::now();
  auto rows = pldaTransform_.transform(run.pendingEmbeddings, run.stop);
  run.pldaTime += Clock::now() - start;
  run.projected += static_cast<std::int64_t>(rows.size());
  run.pldaBatches += 1;
  // Must hold before the loop, which uses one index for rows, records and embeddings and moves
  // their contents out.
  if (rows.size() != run.pendingRecords.size()) {
    throw OfflineDiarizationError::processingFailed(
        "PldaRho batch size mismatch (expected " +
        text::integer(static_cast<std::int64_t>(run.pendingRecords.size())) + ", got " +
        text::integer(static_cast<std::int64_t>(rows.size())) + ")");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& record = run.pendingRecords[i];
    run.results.push_back(TimedEmbedding{record.chunkIndex, record.speakerIndex,
                                         record.startFrame, record.endFrame,
                                         std::move(record.frameWeights), record.startTime,
                                         record.endTime, std::move(run.pendingEmbeddings[i]),
                                         std::move(rows[i])});
  }
  run.pendingEmbeddings.clear();
  run.pendingRecords.clear();
}

// The main loop: pulls chunks until the stream ends, cuts the matching audio and flushes whenever
// a batch is full. Errors and cancellation leave by exception, and the results gathered so far are
// dropped with the Run.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& audioSource, ChunkStream segmentationStream,
    std::stop_token stop) const {
  Run run(audioSource, stop);
  run.sampleCount = audioSource.sampleCount();
  run.window.assign(static_cast<std::size_t>(samplesPerWindow_), 0.0f);
  const double window = config_.segmentation.windowDurationSeconds;
  const double sampleRate = static_cast<double>(config_.segmentation.sampleRate);

  performEmbeddingWarmup();

  while (true) {
    if (stop.stop_requested()) throw net::CancellationError();
    auto next = segmentationStream.next();
    if (!next) break;
    // Tested again, so that a stop requested while waiting for the chunk takes effect before the
    // chunk is used.
    if (stop.stop_requested()) throw net::CancellationError();
    SegmentationChunk& chunk = *next;
    const std::size_t frames = chunk.speakerWeights.rows();
    if (frames == 0) continue;
    // Without a usable duration the window is divided evenly: 10 s over 500 rows gives 0.02 s per
    // frame.
    const double frameDuration =
        chunk.frameDuration > 0 ? chunk.frameDuration : window / static_cast<double>(frames);
    // An offset that is NaN or infinite is replaced by the position the chunk would have if the
    // windows did not overlap.
    const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                              ? chunk.chunkOffsetSeconds
                              : window * static_cast<double>(chunk.chunkIndex);
    const double startSample = std::round(offset * sampleRate);
    if (!(startSample < kInt64Limit && startSample > -kInt64Limit)) {
      throw OfflineDiarizationError::processingFailed(
          "Chunk " + text::integer(chunk.chunkIndex) + " starts at " +
          text::platformDouble(offset) + " s, which is no representable sample position");
    }
    // A start before the recording moves to 0. One behind its end becomes sampleCount, which
    // leaves an empty range that is skipped below.
    const std::int64_t start =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(startSample), 0, run.sampleCount);
    // Taking the minimum with the remaining samples first keeps the addition from overflowing. At
    // 16000 Hz with windows of 160000 samples, a chunk at 5 s of a recording of 200000 samples
    // runs from 80000 to 200000.
    const std::int64_t end = std::min(run.sampleCount, start + std::min(samplesPerWindow_, run.sampleCount - start));
    if (end - start <= 0) continue;

    // Removes the samples of the previous window, which a shorter one would not overwrite
    // completely.
    std::fill(run.window.begin(), run.window.end(), 0.0f);
    audioSource.copySamples(run.window.data(), start, samplesPerWindow_);
    run.batchArrays.push_back(prepareFbankInput(run.window.data(), end - start));
    run.windows += 1;
    // The weights are moved out of the chunk, which is not used after this. The record times are
    // later derived from this offset and not from the clamped start sample.
    run.batchInfos.push_back(
        ChunkBatchInfo{chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
    if (static_cast<std::int64_t>(run.batchArrays.size()) == modelBatchLimit_) flushFbankBatch(run);
  }
  // The order matters: the last filter-bank batch can still queue embeddings, which flushPending
  // then projects. The other way round they would be missing from the results.
  flushFbankBatch(run);
  flushPending(run);
  writeSummary(run);
  // Moved explicitly, because a member of a local object is otherwise copied on return.
  return std::move(run.results);
}

// Averages are taken over valid masks, windows or evaluations, depending on the stage. The timing
// line goes to the logger and to standard error, and is left out when no work was done.
void OfflineEmbeddingExtractor::writeSummary(const Run& run) const {
  if (run.validMasks == 0) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " +
                  text::integer(static_cast<std::int64_t>(run.results.size())) +
                  " (meanActiveFrames=" +
                  text::fixed(run.activeFrames / static_cast<double>(run.validMasks), 2) +
                  ", fallbackMasks=" + text::integer(run.fallbackMasks) +
                  ", emptyMasks=" + text::integer(run.emptyMasks) + ")");
  }
  if (run.windows == 0 && run.maskEvaluations == 0 && run.projected == 0) return;
  // A stage that never ran shows 0 and avoids a division by zero: 120 ms over 4 windows gives 30,
  // over none 0.
  const auto per = [](double total, std::int64_t count) {
    return count == 0 ? 0.0 : total / static_cast<double>(count);
  };
  const double fbank = milliseconds(run.fbankTime);
  const double mask = milliseconds(run.maskTime);
  const double resample = milliseconds(run.resampleTime);
  const double embedding = milliseconds(run.embeddingTime);
  const double plda = milliseconds(run.pldaTime);
  const std::string line =
      "Embedding timings: fbankTotal=" + text::fixed(fbank, 2) + "ms (perWindow=" +
      text::fixed(per(fbank, run.windows), 2) + "ms), maskPrepTotal=" + text::fixed(mask, 2) +
      "ms (perEval=" + text::fixed(per(mask, run.maskEvaluations), 2) + "ms), resampleTotal=" +
      text::fixed(resample, 2) + "ms (perValid=" + text::fixed(per(resample, run.validMasks), 2) +
      "ms), embeddingTotal=" + text::fixed(embedding, 2) + "ms (perValid=" +
      text::fixed(per(embedding, run.validMasks), 2) + "ms), pldaTotal=" + text::fixed(plda, 2) +
      "ms (perValid=" + text::fixed(per(plda, run.validMasks), 2) + "ms), batches(fbank=" +
      text::integer(run.fbankBatches) + ", plda=" + text::integer(run.pldaBatches) + ")";
  logger_.debug(line);
  emitOfflineProfileLog(line);
}

// Replays a finished segmentation through the streaming overload, so both ways share the same
// batching and the same fallbacks.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& audioSource, const SegmentationOutput& segmentation,
    std::stop_token stop) const {
  auto [stream, continuation] = ChunkStream::makeStream();
  for (std::int64_t b = 0; b < segmentation.numChunks; ++b) {
    const auto i = static_cast<std::size_t>(b);
    // Skipped chunks leave a gap in the numbering. The others keep their own index, so the
    // embeddings still point to the right chunk of the segmentation.
    if (i >= segmentation.speakerWeights.size() || segmentation.speakerWeights[i].empty()) continue;
    // The same rule as OfflineReconstruction::chunkStartTime, which keeps embeddings and segments
    // on one timeline.
    const double offset = i < segmentation.chunkOffsets.size()
                              ? segmentation.chunkOffsets[i]
                              : config_.segmentation.windowDurationSeconds * static_cast<double>(b);
    continuation.yield(SegmentationChunk{
        b, offset, segmentation.frameDuration,
        i < segmentation.logProbs.size() ? segmentation.logProbs[i] : FrameMatrix(),
        segmentation.speakerWeights[i]});
  }
  // Must come before the call below: its loop runs until the stream reports its end, and nothing
  // is added after that.
  continuation.finish();
  return extractEmbeddings(audioSource, std::move(stream), stop);
}

// The source only borrows the samples, so the vector has to stay unchanged until the call returns.
// This form takes no stop token from the caller.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation) const {
  // Read in place, as the manager reads a caller's samples: a long recording is not copied.
  return extractEmbeddings(BorrowedAudioSampleSource(audio), segmentation);
}

}  // namespace tessaphon
