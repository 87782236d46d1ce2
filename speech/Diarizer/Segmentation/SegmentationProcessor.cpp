/*
 * Segments a single window: the samples go into a zero-filled tensor, the model scores it, and the
 * scores become 0/1 speaker activity. getSegments copies the first batch entry into nested vectors
 * and passes them to powersetConversion, which needs no object state and can be called alone. The
 * model's raw output is returned beside the decoded result.
 */
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <string>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {

namespace {

// Local speakers of each powerset class, in model output order.
constexpr std::array<std::array<bool, 3>, 7> kClassSpeakers = {{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
}};

}  // namespace

SegmentationProcessor::Result SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const ml::MLModel& segmentationModel,
    std::int64_t chunkSize) {
  // A fresh array is made for each call, not taken from the pool, so no samples of an earlier
  // window can remain in the padding.
  auto audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize},
                                                   ml::MLMultiArrayDataType::float32);
  // The array starts zero-filled, so a short slice is zero-padded; a long one is cut.
  const std::size_t kept = std::min<std::size_t>(
      audioChunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)));
  // With a chunk size of 160000 and 100000 samples given, the last 60000 places keep their zeros.
  memoryOptimizer_.optimizedCopy(audioChunk.first(kept), *audio, 0);

  const ZeroCopyDiarizerFeatureProvider input({{"audio", ml::MLFeatureValue(audio)}});
  prefetchToNeuralEngine(*audio);
  auto output = segmentationModel.prediction(input, ml::MLPredictionOptions{});

  const auto value = output->featureValue("segments");
  const ml::MLMultiArrayPtr segments = value ? value->multiArrayValue() : nullptr;
  if (!segments) {
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  }
  const auto& shape = segments->shape();
  // Checked before the shape, the strides and the float pointer are used below, all of which rely
  // on these conditions.
  if (shape.size() < 3 || shape[0] < 1 ||
      segments->dataType() != ml::MLMultiArrayDataType::float32) {
    throw DiarizerError::processingFailed(
        "Segmentation output is not a float tensor of batch, frames and classes (got " +
        segments->shapeString() + ")");
  }
  const std::int64_t frames = shape[1];
  const std::int64_t classes = shape[2];

  // The first batch element, frame by frame, honouring the array's strides.
  const float* data = segments->data<float>();
  const auto& strides = segments->strides();
  std::vector<std::vector<std::vector<float>>> scores(1);
  scores[0].assign(static_cast<std::size_t>(frames),
                   std::vector<float>(static_cast<std::size_t>(classes)));
  for (std::int64_t f = 0; f < frames; ++f) {
    auto& row = scores[0][static_cast<std::size_t>(f)];
    for (std::int64_t c = 0; c < classes; ++c) {
      // Strides allow for padding between rows: for frame 2 and class 3, strides of 7 and 1 give
      // position 17, while a row stride of 8 gives 19.
      row[static_cast<std::size_t>(c)] = data[f * strides[1] + c * strides[2]];
    }
  }
  return Result{powersetConversion(scores), output};
}

SegmentationProcessor::Segmentation SegmentationProcessor::powersetConversion(
    const std::vector<std::vector<std::vector<float>>>& scores) {
  Segmentation out;
  out.reserve(scores.size());
  for (const auto& batch : scores) {
    // Frames start with all three speakers inactive, so decoding only has to set the active ones.
    std::vector<std::vector<float>> frames(batch.size(), std::vector<float>(3, 0.0f));
    for (std::size_t f = 0; f < batch.size(); ++f) {
      const auto& row = batch[f];
      if (row.empty()) continue;
      std::size_t best = 0;
      for (std::size_t c = 1; c < row.size(); ++c) {
        // Strictly greater, so the first maximum wins; a NaN best is replaced by any number.
        if (row[c] > row[best] || (row[best] != row[best] && row[c] == row[c])) best = c;
      }
      // The winner is checked, not the number of classes: a row with eight scores is accepted as
      // long as one of the first seven is highest.
      if (best >= kClassSpeakers.size()) {
        throw DiarizerError::processingFailed("Segmentation class " + std::to_string(best) +
                                              " is outside the powerset classes");
      }
      for (std::size_t k = 0; k < 3; ++k) {
        // A winning class 4 turns the frame into {1, 1, 0}. The scores themselves are dropped, so
        // the result carries no confidence.
        if (kClassSpeakers[best][k]) frames[f][k] = 1.0f;
      }
    }
    out.push_back(std::move(frames));
  }
  return out;
}

}  // namespace tessaphon
