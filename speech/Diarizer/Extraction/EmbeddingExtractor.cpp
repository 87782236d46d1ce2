/*
 * Runs the embedding model once for each sufficiently active speaker mask over one shared audio
 * window. The window is copied and repeated to full length once, before the loop; each pass then
 * rewrites only the mask tensor, predicts, and copies 256 values out. Skipped masks still add a
 * zero vector, so result k always belongs to mask k. Both input tensors are shared by all passes,
 * so the passes of a call have to run one after another.
 */
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {

namespace {

// Repeats the first `filled` values of `row` until `length` values are filled, doubling the
// filled part with each block copy.
void repeatToFill(float* row, std::size_t filled, std::size_t length) {
  // With nothing to repeat, count would be 0 on each pass and the loop below would never end.
  if (filled == 0) return;
  while (filled < length) {
    // Taking at most `filled` values keeps source and target from overlapping, as memcpy requires.
    // For 3 values and a length of 10 the filled part grows 3, 6, 10.
    const std::size_t count = std::min(length - filled, filled);
    std::memcpy(row + filled, row, count * sizeof(float));
    filled += count;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(ml::MLModelPtr embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) {
  std::vector<std::vector<float>> embeddings;
  if (masks.empty()) return embeddings;
  const std::size_t maskLength = masks.front().size();
  for (const auto& mask : masks) {
    // The mask tensor is sized by the first mask; a longer one would overrun it.
    if (mask.size() != maskLength) {
      throw DiarizerError::processingFailed("Masks of unequal length: " +
                                            std::to_string(maskLength) + " and " +
                                            std::to_string(mask.size()) + " frames");
    }
  }
  // Longer audio would not fit the window row; its mask share would exceed the mask.
  const std::span<const float> window =
      audio.first(std::min<std::size_t>(audio.size(), static_cast<std::size_t>(windowSamples)));

  const auto frames = static_cast<std::int64_t>(maskLength);
  auto waveform =
      memoryOptimizer_.createAlignedArray({3, windowSamples}, ml::MLMultiArrayDataType::float32);
  auto maskTensor =
      memoryOptimizer_.createAlignedArray({3, frames}, ml::MLMultiArrayDataType::float32);

  memoryOptimizer_.optimizedCopy(window, *waveform, 0);
  repeatToFill(waveform->data<float>(), window.size(), static_cast<std::size_t>(windowSamples));

  // Mask frames that cover real audio, rounded to nearest: 5 frames and 80000 samples give (400000
  // + 80000) / 160000 = 3. Because the window is at most windowSamples long, the share never
  // exceeds the mask length.
  const auto share = static_cast<std::size_t>(
      (frames * static_cast<std::int64_t>(window.size()) + windowSamples / 2) / windowSamples);

  // Built once and passed to each prediction, so its feature values must refer to the same arrays,
  // not to copies: the loop changes the mask only through maskTensor.
  const ZeroCopyDiarizerFeatureProvider input({{"waveform", ml::MLFeatureValue(waveform)},
                                               {"mask", ml::MLFeatureValue(maskTensor)}});
  embeddings.reserve(masks.size());
  for (const auto& mask : masks) {
    float activity = 0;
    for (float v : mask) activity += v;
    // The sum covers the whole mask, including frames past the share used below. A sum equal to
    // the threshold runs the model, and so does a NaN sum, since the comparison is then false.
    if (minActivityThreshold > activity) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    // Row 0 carries the mask; rows 1 and 2 stay zero. Padded strides keep rows apart.
    float* rows = maskTensor->data<float>();
    // Clearing comes first because the tensor still holds the previous mask. If the share is 0,
    // nothing is copied or repeated and row 0 stays zero.
    std::fill_n(rows, maskTensor->extentBytes() / sizeof(float), 0.0f);
    std::copy_n(mask.begin(), share, rows);
    repeatToFill(rows, share, maskLength);

    prefetchToNeuralEngine(*waveform);
    prefetchToNeuralEngine(*maskTensor);
    auto output = wespeakerModel_->prediction(input, ml::MLPredictionOptions{});

    const auto value = output->featureValue("embedding");
    const ml::MLMultiArrayPtr result = value ? value->multiArrayValue() : nullptr;
    // Checked before any read, as the loops below take 256 values without looking at the count. A
    // larger output passes, and its first 256 values are used.
    if (!result || result->dataType() != ml::MLMultiArrayDataType::float32 ||
        result->count() < static_cast<std::int64_t>(embeddingSize)) {
      logger_.error(result ? "Embedding output holds " + result->shapeString() + " " +
                                 ml::dataTypeName(result->dataType()) + " values, not 256 floats"
                           : std::string("Embedding model answered no \"embedding\" output"));
      throw DiarizerError::embeddingExtractionFailed();
    }
    std::vector<float> embedding(embeddingSize);
    // If the view is refused, the values are read from the output array itself. That loop starts
    // again at 0, so nothing from a partly finished first loop remains.
    try {
      auto view = memoryOptimizer_.createZeroCopyView(
          result, {static_cast<std::int64_t>(embeddingSize)}, 0);
      for (std::size_t i = 0; i < embeddingSize; ++i) {
        embedding[i] = static_cast<float>(view->valueAt(static_cast<std::int64_t>(i)));
      }
    } catch (const DiarizerError&) {
      for (std::size_t i = 0; i < embeddingSize; ++i) {
        embedding[i] = static_cast<float>(result->valueAt(static_cast<std::int64_t>(i)));
      }
    }
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace tessaphon
