#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Diarizer/Core/DiarizerTypes.h"
#include "speech/Diarizer/Extraction/AudioValidation.h"
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Online speaker diarization: cuts 16 kHz mono samples into chunks (10 s by default), finds up to
// three local speakers per chunk, matches each against the speaker database and reports their
// turns. The database lives as long as the manager, so speaker ids carry over from chunk to chunk
// and from call to call; a recording can be passed whole or piece by piece.
//
//   DiarizerManager diarizer;  // DiarizerConfig::defaults()
//   diarizer.initialize(DiarizerModels::download());
//   auto result = diarizer.performCompleteDiarization(samples);            // whole recording
//   auto next = diarizer.performCompleteDiarization(piece, 16000, 30.0);   // a piece at 30 s
//   for (const auto& turn : result.segments) use(turn.speakerId(), turn.startTimeSeconds());
//
// All work runs on the caller's thread; one caller at a time (the speaker database guards
// itself).
class DiarizerManager {
 public:
  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaults());

  // Takes the models over and makes a new embedding extractor; the database stays.
  void initialize(DiarizerModels models);
  // Drops the models; the extractor and the database stay.
  void cleanup();
  bool isAvailable() const { return models_.has_value(); }

  // The turns of every chunk, chunk by chunk and by start within a chunk; times are seconds
  // from the start of the recording plus `atTime`. In debug mode the result also carries the
  // speaker database and the stage timings. Throws DiarizerError::notInitialized without models
  // (or without an extractor), invalidAudioData for a sample rate other than 16000,
  // processingFailed for chunk settings the models cannot take (a step of 0, a negative
  // overlap, chunks above 160000 samples, sizes that overflow), a time offset that is not a
  // finite number within +-1e9 s, or a segmentation without frames, and passes on the failures
  // of the models. Samples that are NaN or infinite count as silence (with one warning per
  // call). A failing call returns nothing, but the database keeps what it
  // learned from the chunks before the failure.
  DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                               std::int64_t sampleRate = 16000,
                                               double atTime = 0);

  // Known speakers enter the database in mode skip, permanent speakers preserved.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

  AudioValidationResult validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
  }
  bool validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
  }

  const DiarizerConfig& config() const { return config_; }
  ml::MLModelPtr segmentationModel() const;
  SegmentationProcessor& segmentationProcessor() { return segmentationProcessor_; }
  const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const {
    return embeddingExtractor_;
  }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }
  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double clustering = 0;
  };
  struct ChunkResult {
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings timings;
    std::size_t nonFiniteSamples = 0;
  };

  ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk,
                                              std::vector<float>& buffer,
                                              std::int64_t chunkSize, double chunkOffset);

  AppLogger logger_{"Diarizer"};
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  ANEMemoryOptimizer memoryOptimizer_;
  SpeakerManager speakerManager_;
};

}  // namespace tessaphon
