// Speaker-matching functions: cosine distance and its rejections, the embedding check, the
// assignment decision with the presets, nearest-speaker search, validated creation and the
// value forms of the profile rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

namespace su = SpeakerUtilities;
using testing::axis;
using testing::atCosine;
using testing::LogCapture;
using testing::scaled;
using Vec = std::vector<float>;
using namespace std::chrono_literals;

// Rejected inputs are expected to come back as this distance, so a comparison for the nearest
// speaker can never prefer them.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const SpeakerDate kT0 = SpeakerDate(std::chrono::seconds(1700000000));

// Builds a history whose entries are one second apart, oldest first, each with its own segment id.
// Neighbouring entries point along different axes, and the modulo keeps the axis index inside 256
// dimensions however many entries are asked for.
std::vector<RawEmbedding> entries(std::size_t count, SpeakerDate start = kT0) {
  std::vector<RawEmbedding> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.emplace_back(Uuid(), axis(i % 256), start + std::chrono::seconds(i));
  }
  return out;
}

TEST(SpeakerUtilities, CosineDistance) {
  const Vec a = atCosine(0, 1, 0.6);
  Vec negated = a;
  for (float& v : negated) v = -v;
  EXPECT_FLOAT_EQ(su::cosineDistance(a, a), 0.0f);
  // The distance is one minus the cosine, so it runs from 0 for the same direction to 2 for the
  // opposite one: 1 - (-1) = 2.
  EXPECT_EQ(su::cosineDistance(a, negated), 2.0f);
  EXPECT_FLOAT_EQ(su::cosineDistance(axis(0), axis(1)), 1.0f);
  // Vectors far from unit length are divided by their norms.
  EXPECT_FLOAT_EQ(su::cosineDistance(scaled(axis(0), 2), scaled(atCosine(0, 1, 0.5), 2)), 0.5f);
  // Near-unit vectors (sums of squares 1.0005) are compared by their plain dot product.
  const float s = std::sqrt(1.0005f);
  // The plain dot product here is 0.5 * 1.0005 = 0.50025, which gives 0.49975. Dividing by the
  // norms would give exactly 0.5, so the inequality below proves that the shortcut was taken.
  const float nearUnit = su::cosineDistance(scaled(axis(0), s), scaled(atCosine(0, 1, 0.5), s));
  EXPECT_NEAR(nearUnit, 1 - 0.5f * 1.0005f, 2e-6);
  EXPECT_NE(nearUnit, 0.5f);
  // Sums of squares of 1.005 are too far from unit length for that shortcut.
  const float t = std::sqrt(1.005f);
  // The plain dot product would give 1 - 0.5025 = 0.4975, far outside the tolerance, so this
  // passes only when the norms are divided out.
  EXPECT_NEAR(su::cosineDistance(scaled(axis(0), t), scaled(atCosine(0, 1, 0.5), t)), 0.5f, 2e-6);

  LogCapture log;
  // Unusable input is reported by an infinite distance and a log line, not by an exception.
  EXPECT_EQ(su::cosineDistance(axis(0), axis(0, 255)), kInf);
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Invalid embeddings: a.count=256, b.count=255"));
  EXPECT_EQ(su::cosineDistance(Vec{}, Vec{}), kInf);
  EXPECT_EQ(su::cosineDistance(Vec(256, 0.0f), axis(0)), kInf);
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Zero magnitude embedding detected"));
  // A NaN input must not leak out as a NaN distance, because every ordered comparison with NaN is
  // false and threshold checks would go astray.
  EXPECT_EQ(su::cosineDistance(Vec{kNaN, 1}, Vec{1, 1}), kInf);
}

TEST(SpeakerUtilities, ValidateEmbedding) {
  LogCapture log;
  // The messages show the order of the checks. An infinite value has an infinite magnitude, passes
  // the minimum and is caught by the later finiteness check, while NaN already fails the magnitude
  // comparison. The minimum itself is refused: {0.1} has magnitude 0.1 and fails, {0.1, 0.1} has
  // about 0.141 and passes.
  const struct {
    const char* name;
    Vec embedding;
    bool valid;
    const char* message;
  } rows[] = {
      {"empty", {}, false, "Empty embedding"},
      {"magnitude exactly 0.1", {0.1f}, false, "Low magnitude embedding: 0.1"},
      {"infinite value", {1, kInf}, false, "Embedding contains NaN or Inf"},
      {"NaN fails on the magnitude", {1, kNaN}, false, "Low magnitude embedding: nan"},
      {"just above the minimum", {0.1f, 0.1f}, true, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, a message logged for an earlier row could satisfy the check for a later one.
    log.clear();
    EXPECT_EQ(su::validateEmbedding(row.embedding, 0.1f), row.valid);
    if (row.message) {
      EXPECT_TRUE(log.contains("SpeakerUtilities", row.message));
    }
  }
}

TEST(SpeakerUtilities, AssignmentDecisionsWithThePresets) {
  const auto mac = su::AssignmentConfig::macOS();
  EXPECT_EQ(mac.maxDistanceForAssignment, 0.65f);
  EXPECT_EQ(su::AssignmentConfig::iOS().maxDistanceForAssignment, 0.55f);
  EXPECT_EQ(su::AssignmentConfig::current().maxDistanceForAssignment, 0.65f);
  // A distance of 0.1 assigns even after half a second, but updating the stored speaker still
  // needs a long enough segment. At 0.4 the same half second is refused. Updating is stricter than
  // assigning: with enough speech, 0.5 assigns without an update and 0.45 does both. The
  // assignment limit is exclusive, so exactly 0.65 is too far.
  const struct {
    float distance;
    float duration;
    bool assign;
    bool update;
    float confidence;
    const char* reason;
  } rows[] = {
      {0.1f, 0.5f, true, false, 0.9f, "Very high confidence match"},
      {0.1f, 5.0f, true, true, 0.9f, "Very high confidence match"},
      {0.5f, 5.0f, true, false, 0.5f, "Sufficient confidence and duration"},
      {0.45f, 4.0f, true, true, 0.55f, "Sufficient confidence and duration"},
      {0.4f, 0.5f, false, false, 0.6f, "Duration too short"},
      {0.22f, 0.5f, false, false, 0.78f, "Duration too short"},  // above the fixed 0.2
      {0.65f, 5.0f, false, false, 0.35f, "Distance too far"},
      {kInf, 5.0f, false, false, -kInf, "Distance too far"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.distance);
    SCOPED_TRACE(row.duration);
    const auto d = su::shouldAssignSpeaker(row.distance, row.duration, mac);
    EXPECT_EQ(d.shouldAssign, row.assign);
    EXPECT_EQ(d.shouldUpdate, row.update);
    // Confidence is one minus the distance, 0.45 giving 0.55, and it is not clamped: an infinite
    // distance yields minus infinity.
    EXPECT_FLOAT_EQ(d.confidence, row.confidence);
    EXPECT_EQ(d.reason, row.reason);
  }
}

// Speakers "a" and "b" both lie at 1 - 0.8 = 0.2 from the query, so list order decides between
// them. "far" comes first to make sure the search goes on past its distance of 1, and "empty" has
// another length, which makes its distance infinite.
TEST(SpeakerUtilities, FindClosestSpeakerTakesTheFirstOfEqualDistances) {
  const std::vector<Speaker> candidates = {
      Speaker("far", "f", axis(1)), Speaker("a", "a", atCosine(0, 2, 0.8)),
      Speaker("b", "b", atCosine(0, 3, 0.8)), Speaker("empty", "e", Vec{})};
  const auto found = su::findClosestSpeaker(axis(0), candidates);
  ASSERT_TRUE(found.speaker.has_value());
  EXPECT_EQ(found.speaker->id(), "a");
  EXPECT_NEAR(found.distance, 0.2f, 1e-6);
  const auto none = su::findClosestSpeaker(axis(0), {});
  EXPECT_FALSE(none.speaker.has_value());
  EXPECT_EQ(none.distance, kInf);
  // A zero vector is infinitely far away, and a candidate at infinity is not a match even when it
  // is the only one.
  EXPECT_FALSE(su::findClosestSpeaker(axis(0), {Speaker("z", "z", Vec(256, 0.0f))}).speaker);
}

TEST(SpeakerUtilities, ValidatedCreation) {
  LogCapture log;
  const auto config = su::AssignmentConfig::macOS();
  // The result is a variant holding either the creation parameters or a failure with its reason.
  // The duration is checked against the preset's minimum of 4.0.
  const auto tooShort = su::validateSpeakerCreation("5", std::nullopt, 3.9f, axis(0), config);
  ASSERT_TRUE(std::holds_alternative<su::SpeakerCreationFailure>(tooShort));
  EXPECT_EQ(std::get<su::SpeakerCreationFailure>(tooShort).reason, "Duration 3.9 < minimum 4.0");
  // Exactly 4.0 seconds is long enough, so this refusal can come only from the embedding, whose
  // magnitude is 0.05.
  const auto weak = su::validateSpeakerCreation("5", std::nullopt, 4.0f, Vec{0.05f}, config);
  EXPECT_EQ(std::get<su::SpeakerCreationFailure>(weak).reason,
            "Invalid embedding: failed quality checks");

  // With no name given, one is made from the id. The embedding is three times unit length on the
  // way in and is expected back normalised.
  const auto ok = su::validateSpeakerCreation("5", std::nullopt, 4.0f, scaled(axis(2), 3), config);
  ASSERT_TRUE(std::holds_alternative<su::SpeakerCreationParams>(ok));
  const auto& params = std::get<su::SpeakerCreationParams>(ok);
  EXPECT_EQ(params.name, "Speaker 5");
  EXPECT_EQ(params.embedding, axis(2));

  const auto speaker = su::createSpeaker("5", std::nullopt, 4.0f, scaled(axis(2), 3), config);
  ASSERT_TRUE(speaker.has_value());
  EXPECT_EQ(speaker->name(), "Speaker 5");
  EXPECT_EQ(speaker->currentEmbedding(), axis(2));
  EXPECT_EQ(speaker->duration(), 4.0f);
  EXPECT_EQ(speaker->updateCount(), 1);
  // The embedding that creates a speaker becomes its main embedding but is not entered in the
  // history, although the update count already starts at 1.
  EXPECT_TRUE(speaker->rawEmbeddings().empty());
  EXPECT_FALSE(speaker->isPermanent());
  // Here the caller gets just an empty optional; the reason for the refusal goes to the log.
  EXPECT_FALSE(su::createSpeaker("6", "Six", 1.0f, axis(0), config).has_value());
  EXPECT_TRUE(log.contains("SpeakerUtilities",
                           "Failed to create speaker: Duration 1.0 < minimum 4.0"));
}

TEST(SpeakerUtilities, BlendNormalisesBothInputs) {
  const auto blended = su::updateEmbedding(scaled(axis(0), 10), scaled(axis(1), 0.5f), 0.75f);
  ASSERT_TRUE(blended.has_value());
  // The third argument weights the first vector. After both inputs are brought to unit length the
  // blend is (0.75, 0.25), and dividing by its norm of about 0.791 gives (0.949, 0.316). Blending
  // the raw inputs would give 7.5 against 0.125, nearly all of it from the first.
  const float n = std::sqrt(0.75f * 0.75f + 0.25f * 0.25f);
  EXPECT_NEAR((*blended)[0], 0.75f / n, 1e-6);
  EXPECT_NEAR((*blended)[1], 0.25f / n, 1e-6);
  LogCapture log;
  EXPECT_FALSE(su::updateEmbedding(Vec{}, Vec{}, 0.9f));
  EXPECT_FALSE(su::updateEmbedding(axis(0), axis(0, 255), 0.9f));
  EXPECT_FALSE(su::updateEmbedding(axis(0), Vec(256, 0.0f), 0.9f));
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Invalid embeddings for update"));
}

TEST(SpeakerUtilities, AddingAndRemovingHistoryEntries) {
  // Recalculation is asked for once the resulting list has three entries, not at one or two. An
  // addition drops at most one old entry: three held with a capacity counted as 1 become two plus
  // the new one, so an overfull list keeps its size and is not trimmed down.
  const struct {
    std::size_t held;
    std::int64_t capacity;
    std::size_t after;
    bool recalculate;
  } rows[] = {
      {0, 50, 1, false}, {1, 50, 2, false}, {2, 50, 3, true}, {50, 50, 50, true},
      // Capacities below 1 count as 1.
      {0, 0, 1, false},  {1, 0, 1, false},  {3, -4, 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.held) + " held, capacity " + std::to_string(row.capacity));
    const auto list = entries(row.held);
    const Uuid id;
    const auto added = su::addRawEmbedding(list, id, scaled(axis(9), 4), kT0 + 1h, row.capacity);
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(added->updated.size(), row.after);
    EXPECT_EQ(added->shouldRecalculate, row.recalculate);
    EXPECT_EQ(added->updated.back().segmentId(), id);
    // The entry went in at four times unit length and is stored normalised.
    EXPECT_EQ(added->updated.back().embedding(), axis(9));
    // Selects the rows where an old entry had to make room and another old one remains: the full
    // list of 50 and the overfull list of three.
    if (row.held >= 2 && row.after == row.held) {
      EXPECT_EQ(added->updated.front(), list[1]);  // exactly the first entry left
    }
  }
  LogCapture log;
  const Uuid bad;
  EXPECT_FALSE(su::addRawEmbedding({}, bad, Vec(256, 0.0f), kT0, 50));
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Invalid embedding for segment " + bad.uuidString()));

  const auto one = entries(1);
  const auto removed = su::removeRawEmbedding(one, one[0].segmentId());
  // Removing the last entry leaves nothing to average, so no recalculation is requested.
  EXPECT_TRUE(removed.updated.empty());
  EXPECT_EQ(removed.removed, one[0]);
  EXPECT_FALSE(removed.shouldRecalculate);
  const auto three = entries(3);
  const auto middle = su::removeRawEmbedding(three, three[1].segmentId());
  // The remaining entries keep their order.
  EXPECT_EQ(middle.updated, (std::vector<RawEmbedding>{three[0], three[2]}));
  EXPECT_TRUE(middle.shouldRecalculate);
  const auto missing = su::removeRawEmbedding(three, Uuid());
  // An unknown id is not an error: the list comes back unchanged, with no removed entry and no
  // request to recalculate.
  EXPECT_EQ(missing.updated, three);
  EXPECT_FALSE(missing.removed);
  EXPECT_FALSE(missing.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
  // The history lies on axes 0 and 1, and the new segment on axis 1.
  const auto history = entries(2);
  const auto result = su::updateSpeakerWithSegment(axis(0), history, 3.0f, scaled(axis(1), 2),
                                                   1.5f, Uuid(), 0.9f, 1.0f);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->updatedRawEmbeddings.size(), 3u);
  EXPECT_TRUE(result->shouldRecalculate);
  EXPECT_EQ(result->updatedDuration, 4.5f);
  ASSERT_TRUE(result->updatedMainEmbedding.has_value());
  // The main embedding is a blend weighted 0.9 to 0.1, so axis 0 stays dominant. An average over
  // the three history entries would favour axis 1 by two to one and fail here.
  EXPECT_GT((*result->updatedMainEmbedding)[0], (*result->updatedMainEmbedding)[1]);
  // Half a second is below the minimum of 1.0 passed last, so the whole update is refused, not
  // just the blend.
  EXPECT_FALSE(su::updateSpeakerWithSegment(axis(0), history, 3.0f, axis(1), 0.5f, Uuid(), 0.9f,
                                            1.0f));
  EXPECT_FALSE(su::updateSpeakerWithSegment(axis(0), history, 3.0f, Vec(256, 0.0f), 2.0f, Uuid(),
                                            0.9f, 1.0f));
  // A main embedding of another length: no blended embedding, the rest still returned.
  const auto mixed = su::updateSpeakerWithSegment(axis(0, 128), history, 0.0f, axis(1), 2.0f,
                                                  Uuid(), 0.9f, 1.0f);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_FALSE(mixed->updatedMainEmbedding.has_value());
  EXPECT_EQ(mixed->updatedRawEmbeddings.size(), 3u);
}

TEST(SpeakerUtilities, MergeSpeakersAndAverage) {
  // The 60 entries cover seconds 0 to 29 and 15 to 44. Only the 50 newest are kept, newest first,
  // which puts second 44 at the front.
  const auto a = entries(30, kT0);
  const auto b = entries(30, kT0 + 15s);
  const auto merged = su::mergeSpeakers(a, 1.0f, b, 2.0f, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().timestamp(), kT0 + 44s);
  EXPECT_EQ(merged.mergedDuration, 3.0f);
  ASSERT_TRUE(merged.newMainEmbedding.has_value());
  std::vector<std::vector<float>> kept;
  for (const auto& e : merged.mergedRaw) kept.push_back(e.embedding());
  // The main embedding is averaged from the kept entries alone; the ten that were dropped have no
  // influence.
  EXPECT_EQ(*merged.newMainEmbedding, *su::averageEmbeddings(kept));
  // The mean of the vectors as long as the first, normalised; a longer one is skipped.
  const auto mean = su::averageEmbeddings({{1.0f, 0.0f}, {0.0f, 1.0f}, {5.0f, 0.0f, 5.0f}});
  ASSERT_TRUE(mean.has_value());
  ASSERT_EQ(mean->size(), 2u);
  EXPECT_NEAR((*mean)[0], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_NEAR((*mean)[1], 1 / std::sqrt(2.0f), 1e-6);

  const auto small = su::mergeSpeakers(entries(10), 0, entries(10, kT0 + 1h), 0, 50);
  ASSERT_EQ(small.mergedRaw.size(), 20u);
  // Twenty entries fit the capacity, so the lists are simply joined in argument order. Sorting
  // newest first would put the first list's last entry, nine seconds after the start, at index 10.
  EXPECT_EQ(small.mergedRaw[10].timestamp(), kT0 + 1h);
  // A capacity of 1 keeps the single newest entry; 0 keeps none and leaves no main embedding,
  // and so does a negative one.
  const auto one = su::mergeSpeakers(entries(2), 0, entries(2, kT0 + 1h), 0, 1);
  ASSERT_EQ(one.mergedRaw.size(), 1u);
  EXPECT_EQ(one.mergedRaw[0].timestamp(), kT0 + 1h + 1s);
  for (const std::int64_t capacity : {0, -3}) {
    SCOPED_TRACE(capacity);
    const auto none = su::mergeSpeakers(entries(2), 1.0f, entries(2, kT0 + 1h), 2.0f, capacity);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding.has_value());
    // Durations are added up even when no entry survives.
    EXPECT_EQ(none.mergedDuration, 3.0f);
  }
}

}  // namespace
}  // namespace tessaphon
