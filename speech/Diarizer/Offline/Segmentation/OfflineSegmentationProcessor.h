#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/log/Signposter.h"
#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/StreamingAudioSampleSource.h"

namespace tessaphon {

// The chunk handler's answer: keep delivering chunks, or deliver no more (segmentation itself
// goes on to the end of the recording).
enum class SegmentationChunkContinuation { proceed, stop };

// Runs the powerset segmentation model over a whole recording in overlapping windows, up to 32
// windows per model call, and turns each window into per-frame class log-probabilities and the
// activity of three local speakers. Each finished window goes to the chunk handler at once, so
// a consumer can start on it while later windows are still being segmented.
class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  // Windows per model call.
  static constexpr std::int64_t maxBatchWindows = 32;
  // Local speakers per window, and the classes of the powerset table.
  static constexpr std::size_t localSpeakers = 3;
  static constexpr std::size_t powersetClasses = 8;

  OfflineSegmentationProcessor();

  // Segments the whole source. The handler, when given, is called on this thread for each
  // window in order until it answers stop. Throws noSpeechDetected for an empty source,
  // processingFailed for an output the model contract does not allow, the configuration's error
  // for a window that has no sample count, DiarizerError from the tensor pool, the model's
  // PlatformError, and net::CancellationError when `stop` is requested (checked before each
  // call, before each prediction and after each call's decoding).
  SegmentationOutput process(const StreamingAudioSampleSource& audioSource,
                             const ml::MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config,
                             const ChunkHandler& chunkHandler = {},
                             std::stop_token stop = {}) const;

  const AppLogger& logger() const { return logger_; }

 private:
  AppLogger logger_;
  logging::Signposter signposter_;
  // Shared by copies of the processor: the pool keeps the input tensors between runs.
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  // Class -> local speakers it contains.
  static const std::array<std::vector<int>, powersetClasses>& powerset();
};

}  // namespace tessaphon
