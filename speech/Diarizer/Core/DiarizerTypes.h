#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/Uuid.h"

// The records that the online diarizer exchanges with its callers and that the offline diarizer
// reuses for its own results. All are plain values.
namespace tessaphon {

// Settings of the online pipeline (DiarizerManager). Durations are in seconds.
struct DiarizerConfig {
  // Base of the speaker database's thresholds: speaker threshold 1.2x, embedding-update 0.8x.
  float clusteringThreshold = 0.7f;
  // Shortest reported speaker turn; also the shortest speech that founds a new speaker.
  float minSpeechDuration = 1.0f;
  // Handed to the speaker database unchanged.
  float minEmbeddingUpdateDuration = 2.0f;
  // Carried for callers; no component reads it.
  float minSilenceGap = 0.5f;
  // Carried for callers; no component reads it.
  std::int64_t numClusters = -1;
  // Segmentation frames a local speaker needs for an embedding, an assignment and a turn.
  float minActiveFramesCount = 10.0f;
  // Adds the speaker database and the stage timings to every result.
  bool debugMode = false;
  // Seconds per processing chunk and overlap of consecutive chunks, each rounded to whole
  // seconds (halves away from zero) before use.
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  DiarizerConfig() = default;
  DiarizerConfig(float clusteringThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration, float minSilenceGap, std::int64_t numClusters,
                 float minActiveFramesCount, bool debugMode, float chunkDuration,
                 float chunkOverlap);

  static DiarizerConfig defaults() { return DiarizerConfig(); }

  bool operator==(const DiarizerConfig&) const = default;
};

// One speaker turn, with a fresh id drawn at creation. Times are seconds from the start of the
// recording.
class TimedSpeakerSegment {
 public:
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  const Uuid& id() const { return id_; }
  const std::string& speakerId() const { return speakerId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  float startTimeSeconds() const { return startTimeSeconds_; }
  float endTimeSeconds() const { return endTimeSeconds_; }
  float qualityScore() const { return qualityScore_; }
  // end - start; no rule forbids a negative value at this level.
  float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

 private:
  Uuid id_;
  std::string speakerId_;
  std::vector<float> embedding_;
  float startTimeSeconds_;
  float endTimeSeconds_;
  float qualityScore_;
};

// Stage durations in seconds. The two totals are derived at construction and kept as stored when
// decoded.
class PipelineTimings {
 public:
  PipelineTimings() : PipelineTimings(0, 0, 0, 0, 0, 0) {}
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                  double segmentationSeconds, double embeddingExtractionSeconds,
                  double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds() const { return modelCompilationSeconds_; }
  double audioLoadingSeconds() const { return audioLoadingSeconds_; }
  double segmentationSeconds() const { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
  double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
  double postProcessingSeconds() const { return postProcessingSeconds_; }
  // segmentation + embedding extraction + speaker clustering.
  double totalInferenceSeconds() const { return totalInferenceSeconds_; }
  // The sum of all six stages.
  double totalProcessingSeconds() const { return totalProcessingSeconds_; }

  // Each stage's share of the total in percent under its label ("Model Compilation", "Audio
  // Loading", "Segmentation", "Embedding Extraction", "Speaker Clustering", "Post Processing");
  // empty unless the total is greater than 0.
  std::map<std::string, double> stagePercentages() const;
  // Label of the largest stage; ties and NaN keep the earlier stage, all zero gives
  // "Model Compilation".
  std::string bottleneckStage() const;

  // The eight fields under their own names, in field order. Non-finite values throw
  // diarizer_json::CodingError.
  nlohmann::ordered_json toJSON() const;
  // All eight keys are required and numeric; both totals are taken as stored.
  static PipelineTimings fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const PipelineTimings&) const = default;

 private:
  double modelCompilationSeconds_;
  double audioLoadingSeconds_;
  double segmentationSeconds_;
  double embeddingExtractionSeconds_;
  double speakerClusteringSeconds_;
  double postProcessingSeconds_;
  double totalInferenceSeconds_;
  double totalProcessingSeconds_;
};

// The answer of both diarizers.
struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  // Speaker id -> that speaker's embedding.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;
};

// The answer of the raw-audio check: one text per failed rule, in the order the rules run.
struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;  // counted at 16 kHz
  std::vector<std::string> issues;
};

// A pair of model locations for callers; nothing in the package builds or reads it.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;

  ModelPaths(std::filesystem::path segmentationPath, std::filesystem::path embeddingPath)
      : segmentationPath(std::move(segmentationPath)), embeddingPath(std::move(embeddingPath)) {}
};

}  // namespace tessaphon
