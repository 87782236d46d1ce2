#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/Uuid.h"
#include "speech/Diarizer/Clustering/SpeakerTypes.h"

// Stateless speaker-matching functions. cosineDistance is the measure behind every comparison of
// the speaker database; the rest serve callers that keep speaker data themselves. Problems are
// logged under the category "SpeakerUtilities"; nothing throws.
namespace tessaphon::SpeakerUtilities {

// Thresholds of an assignment decision (distances are cosine distances, durations seconds).
struct AssignmentConfig {
  float maxDistanceForAssignment;
  float maxDistanceForUpdate;
  float minSpeakerDuration;
  float minSegmentDuration;

  AssignmentConfig(float maxDistanceForAssignment, float maxDistanceForUpdate,
                   float minSpeakerDuration, float minSegmentDuration)
      : maxDistanceForAssignment(maxDistanceForAssignment),
        maxDistanceForUpdate(maxDistanceForUpdate),
        minSpeakerDuration(minSpeakerDuration),
        minSegmentDuration(minSegmentDuration) {}

  static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig current() { return macOS(); }
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;  // 1 - distance
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;  // "Speaker <id>" when none is given
  float duration;
  std::vector<float> embedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                        std::vector<float> embedding, SpeakerDate createdAt,
                        SpeakerDate updatedAt);
};

struct SpeakerCreationFailure {
  std::string reason;
};

// Either the checked parameters or the reason of the refusal.
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;  // +infinity when there is no speaker
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

// 1 - cosine similarity, in [0, 2]; +infinity for vectors of unequal length, empty ones and ones
// without energy. Vectors whose sums of squares are within 0.001 of 1 count as unit vectors.
float cosineDistance(std::span<const float> a, std::span<const float> b);

// Not empty, magnitude strictly above minMagnitude, every value finite.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config);

// The first of the nearest candidates, by currentEmbedding.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                  const std::vector<Speaker>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, std::span<const float> embedding,
                                     const AssignmentConfig& config);

// normalise(alpha x normalise(current) + (1 - alpha) x normalise(new)).
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                  std::span<const float> newEmbedding,
                                                  float alpha);

// A capacity below 1 counts as 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& entries,
                                                    const Uuid& segmentId,
                                                    std::span<const float> embedding,
                                                    SpeakerDate timestamp,
                                                    std::int64_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& entries,
                                       const Uuid& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    std::span<const float> segmentEmbedding, float segmentDuration, const Uuid& segmentId,
    float alpha, float minSegmentDuration);

// A capacity of 0 keeps no entry and gives no main embedding; a negative one counts as 0.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity);

// Normalised mean of the vectors as long as the first; none for no vectors or an empty first one.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& vectors);

}  // namespace tessaphon::SpeakerUtilities
