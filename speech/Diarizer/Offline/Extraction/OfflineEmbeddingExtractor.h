#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/AsyncStream.h"
#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/StreamingAudioSampleSource.h"

namespace tessaphon {

// Turns the windowed segmentation of a recording into speaker embeddings: per window, filter-bank
// features of its audio (up to modelBatchLimit windows per batch prediction); per local speaker,
// a frame mask from the window's speaker weights (overlapped frames left out when there is
// enough clean speech), resampled to the embedding model's mask length; one embedding per mask,
// projected by the PLDA transform in groups of modelBatchLimit.
class OfflineEmbeddingExtractor {
 public:
  using ChunkStream = AsyncThrowingStream<SegmentationChunk>;

  // Reads the models' descriptions. A model without a feature the pipeline needs is logged and
  // refused with OfflineDiarizationError::modelNotLoaded carrying the logged text.
  OfflineEmbeddingExtractor(ml::MLModelPtr fbankModel, ml::MLModelPtr embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // Consumes the chunks until the stream ends and returns one embedding per usable local
  // speaker, windows in stream order and speakers ascending within a window. An error the stream
  // ends with is passed on; a stop request fails the next chunk with net::CancellationError.
  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                ChunkStream segmentationStream,
                                                std::stop_token stop = {}) const;
  // The same for the chunks of a finished segmentation (chunks without weights are skipped; a
  // chunk without an offset is placed at windowDurationSeconds x its index).
  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                const SegmentationOutput& segmentation) const;

  const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }
  std::int64_t audioSampleCount() const { return audioSampleCount_; }
  std::int64_t weightFrameCount() const { return weightFrameCount_; }
  std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
  const AppLogger& logger() const { return logger_; }

  // Shape rules over a model's input description (-1 marks a size the model leaves open).
  // The last size when it is at least 1; an open last size means `fallback`; else the size
  // before it when at least 1; else `fallback`. No description or no sizes give `fallback`.
  static std::int64_t resolveElementCount(const std::optional<std::vector<std::int64_t>>& shape,
                                          std::int64_t fallback);
  // The number of sizes of the description (0 without one).
  static std::int64_t dimensionHint(const std::optional<std::vector<std::int64_t>>& shape);
  // max(1, hint, minimumCount) sizes, all 1 but the last, which is max(1, lastDimension).
  static std::vector<std::int64_t> defaultShape(std::int64_t dimensionHint,
                                                std::int64_t minimumCount,
                                                std::int64_t lastDimension);
  // 1 for no values; the value at `index`; else the last value.
  static std::int64_t fallbackValue(const std::vector<std::int64_t>& values, std::size_t index);
  // Sizes of at least 1 kept; others (open sizes included) replaced by the fallback's size at
  // that position, at least 1. No sizes give the fallback, each at least 1.
  static std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& shape,
                                                  const std::vector<std::int64_t>& fallback);

 private:
  struct ChunkBatchInfo {
    std::int64_t chunkIndex;
    double chunkOffsetSeconds;
    double frameDuration;
    FrameMatrix speakerWeights;
  };
  struct Pending {
    std::int64_t chunkIndex;
    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    std::vector<float> frameWeights;
    double startTime;
    double endTime;
  };
  struct Run;

  std::vector<ml::MLMultiArrayPtr> runFbankBatch(const std::vector<ml::MLMultiArrayPtr>& audioArrays) const;
  ml::MLMultiArrayPtr runFbankModel(const ml::MLMultiArrayPtr& audioArray) const;
  ml::MLMultiArrayPtr prepareFbankInput(const float* chunk, std::int64_t length) const;
  ml::MLMultiArrayPtr prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<float> runEmbeddingModel(const ml::MLMultiArrayPtr& fbankFeatures,
                                       const ml::MLMultiArrayPtr& weightsArray) const;
  void performEmbeddingWarmup() const;
  void flushFbankBatch(Run& run) const;
  void processChunk(Run& run, const ChunkBatchInfo& info, const ml::MLMultiArrayPtr& fbankFeatures) const;
  std::int64_t requiredMinFrames(double frameDuration) const;
  void flushPending(Run& run) const;
  void writeSummary(const Run& run) const;

  ml::MLModelPtr fbankModel_;
  ml::MLModelPtr embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::int64_t samplesPerWindow_ = 0;
  std::vector<std::int64_t> fbankInputShape_;
  std::vector<std::int64_t> weightInputShape_;
  std::int64_t audioSampleCount_ = 1;
  std::int64_t weightFrameCount_ = 1;
  std::int64_t modelBatchLimit_ = 1;
};

}  // namespace tessaphon
