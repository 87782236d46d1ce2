#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Core/DiarizerTypes.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/StreamingAudioSampleSource.h"

namespace tessaphon {

class PLDATransform;
struct SpeakerCountConstraints;

// Offline speaker diarization of a whole recording: windowed segmentation and embedding
// extraction run as two concurrent tasks joined by a chunk stream; then agglomerative clustering,
// VBx under optional speaker-count constraints, centroids, assignment, the timeline, the speaker
// database and, when configured, an export of the embeddings.
//
// One manager serves one call at a time; the caller keeps calls from overlapping.
class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config);

  // Installs a model set, replacing any previous one; no warm-up.
  void initialize(OfflineDiarizerModels models);

  // Makes sure a model set is installed: loads it from `directory` (the model cache when none),
  // warms it up, and on failure purges the repository folder and loads once more, throwing the
  // second failure. With `forceRedownload` the folder is purged first and the set reloaded.
  // `configuration` has no effect.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  // Samples at config.segmentation.sampleRate, mono, read in place for the duration of the call.
  DiarizationResult process(const std::vector<float>& audio);
  // An audio file, decoded to a temporary sample file at the configured rate that is removed
  // when the run ends, whether it succeeds or fails.
  DiarizationResult process(const std::filesystem::path& audioFile);
  // Any sample source; `audioLoadingSeconds` is reported in the timings.
  DiarizationResult process(const StreamingAudioSampleSource& audioSource,
                            double audioLoadingSeconds);

  // Writes one JSON object per embedding (chunkIndex, speakerIndex, startFrame, endFrame,
  // startTime, endTime, embedding256, rho128, cluster; cluster -1 without an assignment) as one
  // compact array. A regular file is replaced through a temporary file beside it renamed into
  // place, keeping its mode (a new file gets 0666 less the umask); a symbolic link is written
  // through to its target; a FIFO, a character device or one of the process's descriptors
  // ("/dev/stdout") is written directly; a folder is refused. A non-finite number fails with
  // exportFailed before anything is written; file errors are PlatformError.
  void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                        const std::vector<int>& assignments, const std::string& path) const;

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

  // Rules of the clustering stage, as pure functions of their inputs.
  // Indices of the embeddings whose embedding256 is all finite. Throws processingFailed when
  // there are embeddings but none qualifies: clustering them would give NaN centroids.
  static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed);
  static std::vector<std::vector<double>> computeCentroids(
      const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
      const std::vector<int>& initialClusters);
  static std::vector<std::vector<double>> computeCentroidsFromClusters(
      const std::vector<std::vector<double>>& embeddings, const std::vector<int>& clusters);
  static std::vector<std::vector<double>> computeFallbackCentroids(
      const std::vector<std::vector<double>>& embeddings);
  // Multiplied by 1 / sqrt(sum of squares); empty and zero vectors stay as they are.
  static std::vector<double> normalize(const std::vector<double>& vector);
  // The centroid of highest cosine for each embedding (ties to the lower index; 0 for every
  // embedding without centroids). An embedding with a non-finite value gets -1: it belongs to
  // no cluster.
  static std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                           const std::vector<std::vector<double>>& centroids);
  // numChunks x numSpeakers of -2 (no cluster), then each embedding's cluster at its chunk and
  // slot when all three are in range; later embeddings overwrite earlier ones.
  static std::vector<std::vector<int>> buildChunkAssignments(
      const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
      const std::vector<int>& assignments, std::size_t clusterCount);

 private:
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const ml::MLModel& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
  void purgeDiarizerRepo(const std::filesystem::path& root) const;
  VBxOutput refine(const PLDATransform& plda, const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<std::vector<double>>& trainingEmbeddings,
                   const std::vector<int>& initialClusters) const;

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace tessaphon
