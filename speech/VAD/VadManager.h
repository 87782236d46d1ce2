#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/VAD/VadSegmentationConfig.h"
#include "speech/VAD/VadStreamTypes.h"
#include "speech/VAD/VadTypes.h"

namespace tessaphon {

// Voice activity detection with the Silero model (unified 256 ms variant, v6.0.0): one speech
// probability per chunk of 4096 samples of 16 kHz mono audio, speech start and end events on
// streams, and padded speech segments of whole recordings.
//
// The manager keeps no recurrent state between calls: every chunk step takes the state it starts
// from and returns the one that follows, so any number of streams can share one manager. Calls
// may come from several threads; chunk steps run one at a time (they share the manager's input
// tensors), and a call that converts audio or runs many chunks lets other calls in between chunks.
class VadManager {
 public:
  static constexpr int chunkSize = 4096;
  static constexpr int sampleRate = 16000;

  // Loads the model through the model store from getDefaultBaseDirectory(), downloading it into
  // the cache when missing. Throws what loading throws (hub, file and model-runtime errors after
  // the store's one retry) or VadError::modelLoadingFailed.
  explicit VadManager(VadConfig config);
  // The same below `modelDirectory` (the models live in modelDirectory / "Models").
  VadManager(VadConfig config, std::filesystem::path modelDirectory);
  // Takes an already loaded model; nothing is downloaded or checked. A null model leaves the
  // manager unavailable, and chunk steps then fail with VadError::notInitialized.
  VadManager(VadConfig config, ml::MLModelPtr vadModel);

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  const ml::MLModelPtr& vadModel() const { return vadModel_; }
  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& currentConfig() const { return config_; }

  // Whole-input processing: one result per chunk of 4096 samples, result k covering samples
  // 4096k to 4096k + 4095, the model state chained from zeros. The file and buffer forms first
  // convert to 16 kHz mono (their errors pass through unchanged).
  std::vector<VadResult> process(const std::filesystem::path& fileUrl);
  std::vector<VadResult> process(const audio::PcmBuffer& buffer);
  std::vector<VadResult> process(std::span<const float> samples);

  // Application data folder / "Tessaphon"; its "Models" folder is the shared model cache.
  static std::filesystem::path getDefaultBaseDirectory();

  // One model step. The chunk is used as 4096 samples: a longer one is cut to its first 4096, a
  // shorter one is extended with copies of its last sample (zeros when empty). NaN and infinite
  // samples count as silence, with one warning per chain of states (a stream or a recording). An
  // absent state means VadState::initial(). Throws VadError::notInitialized or
  // modelProcessingFailed.
  VadResult processChunk(std::span<const float> chunk,
                         const std::optional<VadState>& inputState = std::nullopt);

  // The chunk loop behind process() and segmentation.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);

  // --- Streaming ---------------------------------------------------------------------------

  // The start state of a stream.
  VadStreamState makeStreamState() const { return VadStreamState::initial(); }

  // One chunk of a stream (normally 4096 samples; positions count the chunk's real length): the
  // chunk's probability, at most one speech start or end event, and the state for the next
  // chunk. Times are rounded to `timeResolution` decimal places when `returnSeconds` is set.
  // Throws std::invalid_argument for a configuration out of range, std::overflow_error when the
  // stream's positions would overflow, and the chunk step's VadError.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds,
                                        int timeResolution);

  // --- Segmentation ------------------------------------------------------------------------

  // Speech segments of 16 kHz samples. Throws std::invalid_argument for a configuration out of
  // range (before any model step) and the chunk step's VadError.
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                        const VadSegmentationConfig& config);
  // Segments from per-chunk results already computed (result k belongs to samples 4096k to
  // 4096k + 4095) over audio of `totalSamples` samples. Throws only std::invalid_argument, for a
  // configuration out of range.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results,
                                        std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  // A copy of the samples of each segment, in order.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);

 private:
  struct ModelOutput {
    float probability;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };
  struct SampleRange {
    std::int64_t start;
    std::int64_t end;
  };

  void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory);
  void loadTimed(const std::optional<std::filesystem::path>& baseDirectory);
  // Runs with mutex_ held: the pooled input tensors are this manager's only shared state.
  ModelOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                  const ml::MLModel& model);
  std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                    std::int64_t audioLengthSamples,
                                                    float threshold,
                                                    const VadSegmentationConfig& config) const;

  AppLogger logger_;
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  ml::MLModelPtr vadModel_;

  std::mutex mutex_;                // one chunk step at a time
  std::vector<float> paddedChunk_;  // scratch of a chunk shorter or longer than 4096, under mutex_
};

}  // namespace tessaphon
