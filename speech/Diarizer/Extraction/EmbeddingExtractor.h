#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Turns one 10 s window of 16 kHz audio and one activity mask per local speaker into one
// 256-value speaker embedding per mask, running the embedding model once per active mask.
class EmbeddingExtractor {
 public:
  // The window the model takes (10 s at 16 kHz) and the length of its embeddings.
  static constexpr std::int64_t windowSamples = 160000;
  static constexpr std::size_t embeddingSize = 256;

  explicit EmbeddingExtractor(ml::MLModelPtr embeddingModel);

  // One embedding per mask, in mask order, as the model returns it (not normalised). Audio
  // shorter than the window is repeated to fill it, audio longer than the window is cut at
  // 160000 samples; each mask is cut to the share that covers the real audio and repeated the
  // same way. A mask whose sum is below minActivityThreshold gets 256 zeros without a model run.
  // Throws DiarizerError::processingFailed for masks of unequal length,
  // embeddingExtractionFailed when the model answers no "embedding" float tensor of at least 256
  // values, memoryAllocationFailed, or the runtime's prediction error.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

  const ml::MLModelPtr& wespeakerModel() const { return wespeakerModel_; }

 private:
  ml::MLModelPtr wespeakerModel_;
  AppLogger logger_{"EmbeddingExtractor"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace tessaphon
