/*
 * Builds the diarizer's value records and turns stage timings into totals, percentage shares, a
 * bottleneck label and JSON. The six stages stand in the same order in each array here, and that
 * shared index picks both the label and the JSON key. The constructor derives the two totals once,
 * and the shares divide by the stored total. Decoding runs the same constructor and then
 * overwrites both totals, so a decoded record may hold totals that differ from the sum of its
 * stages.
 */
#include "speech/Diarizer/Core/DiarizerTypes.h"

#include <array>
#include <utility>

#include "speech/Diarizer/Core/DiarizerCoding.h"

namespace tessaphon {

namespace {

// Place i names the stage at place i of the arrays in stagePercentages and bottleneckStage, so a
// change of order has to be made in all three.
constexpr std::array<const char*, 6> kStageLabels = {
    "Model Compilation",    "Audio Loading",      "Segmentation",
    "Embedding Extraction", "Speaker Clustering", "Post Processing"};

// The first six keys follow the stage order and the two totals come last; fromJSON relies on
// places 6 and 7 being the totals. These strings are the stored format, so renaming one makes JSON
// written earlier undecodable.
constexpr std::array<const char*, 8> kTimingKeys = {
    "modelCompilationSeconds",  "audioLoadingSeconds",        "segmentationSeconds",
    "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
    "totalInferenceSeconds",    "totalProcessingSeconds"};

}  // namespace

DiarizerConfig::DiarizerConfig(float clusteringThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration, float minSilenceGap,
                               std::int64_t numClusters, float minActiveFramesCount,
                               bool debugMode, float chunkDuration, float chunkOverlap)
    : clusteringThreshold(clusteringThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      minSilenceGap(minSilenceGap),
      numClusters(numClusters),
      minActiveFramesCount(minActiveFramesCount),
      debugMode(debugMode),
      chunkDuration(chunkDuration),
      chunkOverlap(chunkOverlap) {}

// The id is not a parameter: value-initialising the Uuid supplies it, so two segments built from
// equal arguments are still told apart by id.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds,
                                         float qualityScore)
    : id_(),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

// Both totals are summed from the parameters. Stages of 1, 2, 3, 4, 5 and 6 seconds give 3 + 4 + 5
// = 12 for inference and 21 for processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds +
                             speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds +
                              postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> out;
  // Written so that a total that is not a number also gives no shares.
  if (!(totalProcessingSeconds_ > 0)) return out;
  const std::array<double, 6> stages = {
      modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
      embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_};
  // With a stored total of 10, a stage of 4 seconds gets 40.0. The shares add up to 100 only as
  // far as the stored total matches the stages, which decoded values need not do.
  for (std::size_t i = 0; i < stages.size(); ++i) {
    out[kStageLabels[i]] = stages[i] / totalProcessingSeconds_ * 100.0;
  }
  return out;
}

std::string PipelineTimings::bottleneckStage() const {
  const std::array<double, 6> stages = {
      modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
      embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_};
  // The strict comparison keeps the first of equal stages: 0, 2, 5, 5, 1, 0 gives place 2,
  // "Segmentation". A NaN in place 0 is never displaced, because no comparison with it is true.
  std::size_t best = 0;
  for (std::size_t i = 1; i < stages.size(); ++i) {
    if (stages[i] > stages[best]) best = i;
  }
  return kStageLabels[best];
}

nlohmann::ordered_json PipelineTimings::toJSON() const {
  namespace dj = diarizer_json;
  const std::array<double, 8> values = {
      modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
      embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_,
      totalInferenceSeconds_,      totalProcessingSeconds_};
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < values.size(); ++i) {
    json[kTimingKeys[i]] = dj::encodeDouble(values[i], kTimingKeys[i]);
  }
  return json;
}

PipelineTimings PipelineTimings::fromJSON(const nlohmann::ordered_json& json) {
  namespace dj = diarizer_json;
  dj::requireObject(json, "PipelineTimings");
  std::array<double, 8> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = dj::decodeDouble(dj::required(json, kTimingKeys[i]), kTimingKeys[i]);
  }
  // The constructor fills in freshly summed totals, which the next two assignments replace, so
  // that a record written by toJSON comes back with the totals it was stored with.
  PipelineTimings timings(v[0], v[1], v[2], v[3], v[4], v[5]);
  timings.totalInferenceSeconds_ = v[6];
  timings.totalProcessingSeconds_ = v[7];
  return timings;
}

}  // namespace tessaphon
