#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// The time grid of segmentation frames: frame f starts at start + f x step seconds. The frame
// duration is carried for callers and not used for times.
struct SlidingWindow {
  double start = 0;
  double duration = 0;
  double step = 0;

  double time(std::int64_t frame) const { return start + static_cast<double>(frame) * step; }
};

// Runs the powerset segmentation model on one window of 16 kHz audio and decodes its per-frame
// class scores into the 0/1 activity of three local speakers per frame.
class SegmentationProcessor {
 public:
  // batch x frames x 3 values of 0.0 or 1.0.
  using Segmentation = std::vector<std::vector<std::vector<float>>>;

  struct Result {
    Segmentation segments;
    ml::MLFeatureProviderPtr output;  // the model's outputs, for callers that want them
  };

  // Gives the model the first min(size, chunkSize) samples, zero-padded to chunkSize. Throws
  // DiarizerError::memoryAllocationFailed, the runtime's prediction error, or processingFailed
  // when the output lacks "segments" ("Missing segments output from segmentation model") or is
  // not a float tensor of [batch, frames, classes] with a batch, or a frame's top class is
  // outside the seven powerset classes.
  Result getSegments(std::span<const float> audioChunk, const ml::MLModel& segmentationModel,
                     std::int64_t chunkSize);

  // Decodes [batch][frame][class] scores: the highest score of every frame (the first of equal
  // ones; NaN never wins) names the speakers that are active. A frame without scores stays
  // inactive. Throws processingFailed for a class above 6.
  static Segmentation powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);

 private:
  AppLogger logger_{"Segmentation"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace tessaphon
