/*
 * Compares speaker embeddings by cosine distance and builds on that the steps of keeping a
 * speaker: matching, creating, blending in a segment, editing the history and merging. Inputs are
 * read through spans and const references and results come back as new values, so the caller has
 * to store them. validateEmbedding guards the paths that take in a new embedding; after it the
 * vector is normalised, and a refusal is logged and returned as an empty optional or a failure
 * value. Merging and averaging skip that check and work on entries as they are held.
 */
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "speech/Diarizer/Core/FloatText.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon::SpeakerUtilities {

namespace {

// The distance of a pair that cannot be compared. It loses every `<` test, so findClosestSpeaker
// never picks such a candidate.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// A limit on the length, not on its square: 0.1 corresponds to a sum of squares of 0.01, the limit
// Speaker::minUsableSumOfSquares sets.
constexpr float kMinMagnitude = 0.1f;
// Equal in value to Speaker::maxRawEmbeddings but not tied to it; a change to one does not reach
// the other.
constexpr std::size_t kSegmentCapacity = 50;

// Built on first use, which keeps it independent of the initialisation order of other static
// objects.
const AppLogger& logger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

// The lower bound is applied before the cast, as -1 would otherwise turn into a huge size. At
// least 1 also means that a full list has an entry for addRawEmbedding to erase.
std::size_t capacityOf(std::int64_t maxCapacity) {
  return static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 1));
}

// The newest `capacity` entries, newest first, when there are more; otherwise all, in order.
std::vector<RawEmbedding> keepNewest(std::vector<RawEmbedding> entries, std::size_t capacity) {
  if (entries.size() > capacity) {
    // Stable, so entries with equal timestamps keep their input order and a tie at the cut favours
    // the earlier one. With capacity 2, timestamps 10, 30, 20 become 30, 20.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) {
                       return a.timestamp() > b.timestamp();
                     });
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(capacity), entries.end());
  }
  return entries;
}

}  // namespace

// The default name reads this->id because the parameter `id` has already been moved from. This
// relies on `id` being declared before `name` in the struct, since members are initialised in
// declaration order.
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                             float duration, std::vector<float> embedding,
                                             SpeakerDate createdAt, SpeakerDate updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

float cosineDistance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                   ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  // Eight running sums per quantity, so that the loop is not bound by the latency of one
  // chain of additions (the database compares every embedding with every speaker).
  constexpr std::size_t kLanes = 8;
  float dots[kLanes] = {};
  float squaresA[kLanes] = {};
  float squaresB[kLanes] = {};
  // The part that fills whole blocks of eight: of 20 values, 16 go through the lanes and the last
  // 4 are added to lane 0.
  const std::size_t blocked = a.size() - a.size() % kLanes;
  for (std::size_t i = 0; i < blocked; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      dots[j] += a[i + j] * b[i + j];
      squaresA[j] += a[i + j] * a[i + j];
      squaresB[j] += b[i + j] * b[i + j];
    }
  }
  for (std::size_t i = blocked; i < a.size(); ++i) {
    dots[0] += a[i] * b[i];
    squaresA[0] += a[i] * a[i];
    squaresB[0] += b[i] * b[i];
  }
  float dot = 0;
  float sa = 0;
  float sb = 0;
  for (std::size_t j = 0; j < kLanes; ++j) {
    dot += dots[j];
    sa += squaresA[j];
    sb += squaresB[j];
  }
  // Written as a negated test so that a NaN sum, for which every comparison is false, is refused
  // along with zero.
  if (!(sa > 0 && sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  float similarity = 0;
  // Near-unit vectors skip the square roots and the division, at the price of a small error: two
  // identical vectors with a sum of squares of 0.9995 give a distance of about 0.0005 instead of
  // 0.
  if (std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f) {
    similarity = dot;
  } else {
    const float ra = std::sqrt(sa);
    const float rb = std::sqrt(sb);
    if (!(ra > 0 && rb > 0)) {
      logger().warning("Zero magnitude after normalization guard");
      return kInfinity;
    }
    similarity = dot / (ra * rb);
  }
  // Rounding can carry the similarity slightly beyond -1 or 1; both ends are clamped to hold the
  // result within 0 to 2.
  if (similarity <= -1) return 2;
  return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(speaker_detail::sumOfSquares(embedding));
  // A NaN value makes the magnitude NaN, which fails this test too, so it is logged as low
  // magnitude and does not reach the loop below.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + text::floatText(magnitude));
    return false;
  }
  // Still needed for infinite values: their magnitude is infinite and passes the test above.
  for (float v : embedding) {
    if (!std::isfinite(v)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

// Decides in two tiers. Below 0.2 the duration cannot prevent assignment, only the update; from
// there on both distance and duration must qualify. With the macOS thresholds, distance 0.1 and
// 0.5 s assigns without updating, and distance 0.5 with 2 s does the same, as 0.5 exceeds 0.45.
// Confidence turns negative for distances above 1.
AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence,
            "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true,
            distance <= config.maxDistanceForUpdate && duration >= config.minSpeakerDuration,
            confidence, "Sufficient confidence and duration"};
  }
  // Distance is tested first, so a segment both too far and too short is reported as too far.
  return {false, false, confidence,
          distance >= config.maxDistanceForAssignment ? "Distance too far" : "Duration too short"};
}

// Scans linearly, and the strict comparison keeps the earlier candidate on a tie. A pointer tracks
// the best one so that only the winner, with its whole history, is copied into the result.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                  const std::vector<Speaker>& candidates) {
  const Speaker* best = nullptr;
  float bestDistance = kInfinity;
  for (const auto& candidate : candidates) {
    const float d = cosineDistance(embedding, candidate.currentEmbedding());
    if (d < bestDistance) {
      bestDistance = d;
      best = &candidate;
    }
  }
  if (best == nullptr) return {std::nullopt, kInfinity};
  return {*best, bestDistance};
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
  if (duration < config.minSpeakerDuration) {
    return SpeakerCreationFailure{"Duration " + text::floatText(duration) + " < minimum " +
                                  text::floatText(config.minSpeakerDuration)};
  }
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  }
  // Two separate clock readings, so the dates of a new speaker may differ slightly; do not rely on
  // their being equal.
  const SpeakerDate createdAt = std::chrono::system_clock::now();
  const SpeakerDate updatedAt = std::chrono::system_clock::now();
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding),
                               createdAt, updatedAt);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, std::span<const float> embedding,
                                     const AssignmentConfig& config) {
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return std::nullopt;
  }
  // The variant has just two alternatives, so with the failure ruled out this get cannot throw.
  const auto& params = std::get<SpeakerCreationParams>(result);
  return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt,
                 params.updatedAt, false);
}

// alpha is the weight of the current embedding. With alpha 0.9, current (1, 0) and new (0, 1), the
// blend is (0.9, 0.1), about (0.994, 0.110) once normalised. Only the new embedding has its
// magnitude checked; the current one just has to be non-empty and of equal length.
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                  std::span<const float> newEmbedding,
                                                  float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() ||
      !validateEmbedding(newEmbedding, kMinMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const std::vector<float> c = VDSPOperations::l2Normalize(current);
  const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> blended(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
  return VDSPOperations::l2Normalize(blended);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& entries,
                                                    const Uuid& segmentId,
                                                    std::span<const float> embedding,
                                                    SpeakerDate timestamp,
                                                    std::int64_t maxCapacity) {
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  RawEmbedding entry(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
  std::vector<RawEmbedding> updated = entries;
  // The entry dropped is the first by position, whatever its timestamp, and only one goes: a list
  // of 60 with capacity 50 ends at 60 again after the append.
  if (updated.size() >= capacityOf(maxCapacity)) {
    updated.erase(updated.begin());
  }
  const bool shouldRecalculate = updated.size() > 1;
  updated.push_back(std::move(entry));
  return RawEmbeddingAddition{std::move(updated), shouldRecalculate};
}

RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& entries,
                                       const Uuid& segmentId) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const RawEmbedding& e) { return e.segmentId() == segmentId; });
  if (it == entries.end()) return {entries, std::nullopt, false};
  std::vector<RawEmbedding> updated = entries;
  RawEmbedding removed = *it;
  // An iterator into `entries` is not valid for the copy, so its offset is carried over instead.
  updated.erase(updated.begin() + (it - entries.begin()));
  const bool shouldRecalculate = !updated.empty();
  return {std::move(updated), std::move(removed), shouldRecalculate};
}

// Returns nothing when the segment is too short or unusable. When only the blend fails, for
// example because the main embedding has another length, the result still carries the longer
// history and duration, with updatedMainEmbedding empty; callers must check that field separately.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    std::span<const float> segmentEmbedding, float segmentDuration, const Uuid& segmentId,
    float alpha, float minSegmentDuration) {
  if (segmentDuration < minSegmentDuration ||
      !validateEmbedding(segmentEmbedding, kMinMagnitude)) {
    return std::nullopt;
  }
  const std::vector<float> e = VDSPOperations::l2Normalize(segmentEmbedding);
  const SpeakerDate now = std::chrono::system_clock::now();
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, e, now,
                               static_cast<std::int64_t>(kSegmentCapacity));
  if (!added) return std::nullopt;
  return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, e, alpha),
                             std::move(added->updated), currentDuration + segmentDuration,
                             added->shouldRecalculate};
}

// The average is taken after the cut, so the main embedding reflects just the entries kept, while
// the durations add up in full. Merging 40 and 30 entries at capacity 50 averages the 50 newest.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity) {
  std::vector<RawEmbedding> merged = speaker1Raw;
  merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
  // A capacity of 0 keeps nothing (and so leaves no main embedding); a negative one counts as 0.
  merged = keepNewest(std::move(merged),
                      static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0)));
  std::vector<std::vector<float>> vectors;
  vectors.reserve(merged.size());
  for (const auto& entry : merged) vectors.push_back(entry.embedding());
  auto average = averageEmbeddings(vectors);
  return {std::move(merged), speaker1Duration + speaker2Duration, std::move(average)};
}

std::optional<std::vector<float>> averageEmbeddings(
    const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty() || vectors.front().empty()) return std::nullopt;
  const std::size_t n = vectors.front().size();
  std::vector<float> sums(n, 0.0f);
  std::size_t count = 0;
  for (const auto& v : vectors) {
    // Vectors of another length are left out of both sum and count. The first vector sets the
    // length and so is counted itself, which keeps the divisor at 1 or more.
    if (v.size() != n) continue;
    for (std::size_t i = 0; i < n; ++i) sums[i] += v[i];
    ++count;
  }
  const float divisor = static_cast<float>(count);
  for (float& s : sums) s /= divisor;
  return VDSPOperations::l2Normalize(sums);
}

}  // namespace tessaphon::SpeakerUtilities
