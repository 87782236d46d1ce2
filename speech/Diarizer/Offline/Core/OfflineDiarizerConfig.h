#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaphon {

// Settings of one offline diarization run, grouped by the stage that reads them. Durations are
// in seconds. Nothing is checked when a configuration is built or changed: the manager runs
// validate() before every diarization.
struct OfflineDiarizerConfig {
  struct Segmentation {
    // Length of one analysis window.
    double windowDurationSeconds = 10.0;
    // Rate of the samples in Hz; also the rate a file is decoded to.
    int sampleRate = 16000;
    // Shortest kept speaker segment (the larger of this and the embedding minimum applies).
    double minDurationOn = 0.0;
    // Gap across which segments of one speaker are merged (the larger of this and the
    // post-processing gap applies).
    double minDurationOff = 0.0;
    // Hop between window starts, as a fraction of the window.
    double stepRatio = 0.2;
    // Activation from which a frame counts as speech in the segmentation's diagnostics.
    float speechOnsetThreshold = 0.5f;
    // Only checked against the onset threshold; no stage reads it.
    float speechOffsetThreshold = 0.5f;

    static Segmentation community() { return {}; }
    bool operator==(const Segmentation&) const = default;
  };

  struct Embedding {
    // Windows per filter-bank prediction and embeddings per PLDA projection (1 to 32).
    int batchSize = 32;
    // Leave overlapped frames out of the speaker masks and out of the final timeline.
    bool excludeOverlap = true;
    // Overlap-free speech a mask needs before overlapped frames are left out of it; also the
    // shortest segment kept in the timeline.
    double minSegmentDurationSeconds = 1.0;

    static Embedding community() { return {}; }
    bool operator==(const Embedding&) const = default;
  };

  struct Clustering {
    // Threshold of the agglomerative clustering, read as a cosine similarity.
    double threshold = 0.6;
    // The VBx parameters Fa and Fb.
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    // Speaker-count bounds; any of them set makes the run resolve constraints from all three.
    std::optional<int> minSpeakers;
    std::optional<int> maxSpeakers;
    std::optional<int> numSpeakers;

    static Clustering community() { return {}; }
    bool operator==(const Clustering&) const = default;
  };

  struct VBx {
    int maxIterations = 20;
    // VBx stops once its objective changes by less than this.
    double convergenceTolerance = 0.0001;

    static VBx community() { return {}; }
    bool operator==(const VBx&) const = default;
  };

  struct PostProcessing {
    // Gap across which consecutive segments of one speaker are merged.
    double minGapDurationSeconds = 0.1;

    static PostProcessing community() { return {}; }
    bool operator==(const PostProcessing&) const = default;
  };

  struct Export {
    // Where the run writes its embeddings as JSON; none writes nothing.
    std::optional<std::string> embeddingsPath;

    static Export none() { return {}; }
    bool operator==(const Export&) const = default;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  // `export` is a keyword.
  Export exportSettings;

  // The community presets with no export.
  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                        VBx vbx, PostProcessing postProcessing, Export exportSettings);
  // Every tunable value by its flat name; the speaker counts are left unset.
  OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                        int sampleRate, double segmentationStepRatio, int embeddingBatchSize,
                        bool embeddingExcludeOverlap, double minSegmentDuration,
                        double minGapDuration, float speechOnsetThreshold,
                        float speechOffsetThreshold, double segmentationMinDurationOn,
                        double segmentationMinDurationOff, int maxVBxIterations,
                        double convergenceTolerance,
                        std::optional<std::string> embeddingExportPath);

  // A new configuration from the community presets on every call.
  static OfflineDiarizerConfig defaults() { return {}; }

  // Flat names of nested fields, readable and writable.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  int& sampleRate() { return segmentation.sampleRate; }
  int sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  int& embeddingBatchSize() { return embedding.batchSize; }
  int embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  bool& shouldExcludeOverlaps() { return embedding.excludeOverlap; }
  bool shouldExcludeOverlaps() const { return embedding.excludeOverlap; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  int& maxVBxIterations() { return vbx.maxIterations; }
  int maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const {
    return exportSettings.embeddingsPath;
  }

  // windowDurationSeconds x sampleRate, truncated toward zero (160000 for the presets).
  // Throws OfflineDiarizationError::invalidConfiguration when the product is not a finite number
  // that fits a signed 64-bit integer (a configuration that passed validation always has one).
  std::int64_t samplesPerWindow() const;
  // max(1, stepRatio x samplesPerWindow truncated toward zero) (32000 for the presets); the same
  // failure as samplesPerWindow().
  std::int64_t samplesPerStep() const;

  // Throws OfflineDiarizationError for the first violated rule, in this order (NaN fails every
  // rule it takes part in): 0 < threshold <= sqrt(2); Fa > 0 and Fb > 0; window > 0;
  // sampleRate >= 1; 0 < stepRatio <= 1; 1 <= batchSize <= 32 (invalidBatchSize);
  // maxIterations >= 1; convergenceTolerance > 0; minSegmentDurationSeconds >= 0;
  // minGapDurationSeconds >= 0; minDurationOn >= 0; minDurationOff >= 0;
  // 0 <= onset <= 1; 0 <= offset <= onset; then 1000 <= sampleRate <= 1000000 and
  // windowDurationSeconds x sampleRate <= 2^21 samples. Every other failure is
  // invalidConfiguration.
  void validate() const;

  // A copy with the given bounds and no exact count.
  OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;
  // A copy with the exact count and no bounds.
  OfflineDiarizerConfig withSpeakers(int exactly) const;

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace tessaphon
