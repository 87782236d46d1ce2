// The online diarizer's records: configuration defaults, segments, stage timings with their
// derived totals, shares, bottleneck and JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "speech/Diarizer/Core/DiarizerCoding.h"
#include "speech/Diarizer/Core/DiarizerTypes.h"
#include "speech/Diarizer/Core/FloatText.h"

namespace tessaphon {
namespace {

using Json = nlohmann::ordered_json;
// Checks the diarizer's value types and text helpers on literal values, without models or audio.
// Stage timings get the closest look: six stage values go in, totals, shares and the bottleneck
// are derived from them, and the result goes through JSON and back. The remaining tests cover the
// conversions that stored data depends on, namely UUID text, dates counted from 2001 and the
// digits of floats. Refused JSON and dates must surface as CodingError, whereas unreadable UUID
// text gives an empty optional.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DiarizerConfig, DefaultsAndTheFullInitialiserAgree) {
  const DiarizerConfig config = DiarizerConfig::defaults();
  EXPECT_EQ(config.clusteringThreshold, 0.7f);
  EXPECT_EQ(config.minSpeechDuration, 1.0f);
  EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_EQ(config.minSilenceGap, 0.5f);
  EXPECT_EQ(config.numClusters, -1);
  EXPECT_EQ(config.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(config.debugMode);
  EXPECT_EQ(config.chunkDuration, 10.0f);
  EXPECT_EQ(config.chunkOverlap, 0.0f);
  // Pins the order of the nine positional arguments. Several are neighbouring floats, so a swap
  // would still compile; the second object uses values that differ from the defaults to show that
  // arguments reach their fields.
  EXPECT_EQ(DiarizerConfig(0.7f, 1.0f, 2.0f, 0.5f, -1, 10.0f, false, 10.0f, 0.0f), config);
  const DiarizerConfig other(0.5f, 2.0f, 3.0f, 0.25f, 4, 12.0f, true, 8.0f, 2.0f);
  EXPECT_EQ(other.numClusters, 4);
  EXPECT_EQ(other.chunkOverlap, 2.0f);
  EXPECT_TRUE(other.debugMode);
}

TEST(TimedSpeakerSegment, FreshIdsAndSignedDuration) {
  // The end (2.0) lies before the start (3.5), and the duration is the plain difference of -1.5,
  // not clamped to 0. Equal contents still give two different ids.
  const TimedSpeakerSegment a("1", {1, 2}, 3.5f, 2.0f, 0.75f);
  const TimedSpeakerSegment b("1", {1, 2}, 3.5f, 2.0f, 0.75f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.durationSeconds(), -1.5f);
  EXPECT_EQ(a.speakerId(), "1");
  EXPECT_EQ(a.embedding(), (std::vector<float>{1, 2}));
  EXPECT_EQ(a.qualityScore(), 0.75f);
}

TEST(PipelineTimings, TotalsSharesAndBottleneck) {
  // The arguments follow the stage order: compilation, loading, segmentation, embedding,
  // clustering, post-processing. Inference covers the middle three of these after loading, 3 + 4 +
  // 5 = 12, and processing is the sum of all six, 21.
  const PipelineTimings t(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(t.totalInferenceSeconds(), 12);
  EXPECT_EQ(t.totalProcessingSeconds(), 21);
  EXPECT_EQ(t.bottleneckStage(), "Post Processing");
  const auto shares = t.stagePercentages();
  ASSERT_EQ(shares.size(), 6u);
  double total = 0;
  for (const auto& [label, share] : shares) total += share;
  EXPECT_NEAR(total, 100.0, 1e-9);
  EXPECT_NEAR(shares.at("Model Compilation"), 100.0 / 21, 1e-12);
  // Shares are percentages of the processing total: 4 of 21 seconds is 400 / 21, about 19.05.
  EXPECT_NEAR(shares.at("Embedding Extraction"), 400.0 / 21, 1e-12);
}

// A later stage takes over only when it is strictly greater. A tie therefore keeps the earlier
// stage, a leading NaN is never beaten because comparisons with NaN are false, and a later NaN is
// passed over: in the last row 1 is followed by NaN and then beaten by 2.
TEST(PipelineTimings, BottleneckKeepsTheEarlierStageOnTiesAndNaN) {
  const struct {
    const char* name;
    PipelineTimings timings;
    const char* bottleneck;
  } rows[] = {
      {"all zero", PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation"},
      {"tie", PipelineTimings(0, 0, 3, 3, 1, 0), "Segmentation"},
      {"NaN first", PipelineTimings(kNaN, 5, 1, 1, 1, 1), "Model Compilation"},
      {"NaN later", PipelineTimings(0, 1, kNaN, 2, 0, 0), "Embedding Extraction"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.timings.bottleneckStage(), row.bottleneck);
  }
}

// The total is the divisor, so 0, a negative sum (1 - 2 = -1) and NaN all give an empty map
// instead of meaningless percentages.
TEST(PipelineTimings, NoSharesWithoutAPositiveTotal) {
  EXPECT_TRUE(PipelineTimings(0, 0, 0, 0, 0, 0).stagePercentages().empty());
  EXPECT_TRUE(PipelineTimings(1, -2, 0, 0, 0, 0).stagePercentages().empty());
  EXPECT_TRUE(PipelineTimings(kNaN, 1, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimings, JsonWritesEightKeysInOrderAndKeepsStoredTotals) {
  // These values are exact in binary, so the totals 3.375 and 3.9375 and the dumped text can be
  // compared without tolerance.
  const PipelineTimings t(0.5, 0, 1.25, 2, 0.125, 0.0625);
  const Json json = t.toJSON();
  const std::vector<std::string> keys = {
      "modelCompilationSeconds",    "audioLoadingSeconds",      "segmentationSeconds",
      "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
      "totalInferenceSeconds",      "totalProcessingSeconds"};
  std::vector<std::string> written;
  // ordered_json keeps insertion order, so this checks the order in which toJSON adds the keys;
  // the default nlohmann::json would sort them by name.
  for (auto it = json.begin(); it != json.end(); ++it) written.push_back(it.key());
  EXPECT_EQ(written, keys);
  EXPECT_EQ(json.dump(),
            "{\"modelCompilationSeconds\":0.5,\"audioLoadingSeconds\":0.0,"
            "\"segmentationSeconds\":1.25,\"embeddingExtractionSeconds\":2.0,"
            "\"speakerClusteringSeconds\":0.125,\"postProcessingSeconds\":0.0625,"
            "\"totalInferenceSeconds\":3.375,\"totalProcessingSeconds\":3.9375}");
  EXPECT_EQ(PipelineTimings::fromJSON(Json::parse(json.dump())), t);

  // Decoding takes the stored totals as they are and does not recompute them from the stages: 99
  // survives although the stages add up to 3.9375. The integer 7 shows that a whole JSON number is
  // accepted too.
  Json disagreeing = json;
  disagreeing["totalProcessingSeconds"] = 99.0;
  disagreeing["totalInferenceSeconds"] = 7;
  const PipelineTimings decoded = PipelineTimings::fromJSON(disagreeing);
  EXPECT_EQ(decoded.totalProcessingSeconds(), 99.0);
  EXPECT_EQ(decoded.totalInferenceSeconds(), 7.0);
  EXPECT_EQ(decoded.segmentationSeconds(), 1.25);
}

TEST(PipelineTimings, JsonDecodingRefusesMissingOrNonNumericKeys) {
  // Each row but the last changes one key of a valid object, so the refusal comes from that key.
  // Nothing is converted: the text "2" and the value true are not taken as numbers.
  const Json good = PipelineTimings(1, 2, 3, 4, 5, 6).toJSON();
  const struct {
    const char* name;
    Json json;
  } rows[] = {
      {"missing total", [&] { Json j = good; j.erase("totalInferenceSeconds"); return j; }()},
      {"string", [&] { Json j = good; j["audioLoadingSeconds"] = "2"; return j; }()},
      {"boolean", [&] { Json j = good; j["segmentationSeconds"] = true; return j; }()},
      {"null", [&] { Json j = good; j["postProcessingSeconds"] = nullptr; return j; }()},
      {"not an object", Json::array({1, 2})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(PipelineTimings::fromJSON(row.json), diarizer_json::CodingError);
  }
  // JSON has no NaN, and nlohmann would dump it as null, which decoding refuses; the error
  // therefore comes when writing.
  EXPECT_THROW(PipelineTimings(kNaN, 0, 0, 0, 0, 0).toJSON(), diarizer_json::CodingError);
}

TEST(DiarizerJson, UuidTextAndReferenceDates) {
  const Uuid uuid;
  const auto parsed = diarizer_json::parseUuid(uuid.uuidString());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, uuid);
  std::string lower = uuid.uuidString();
  // std::tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(diarizer_json::parseUuid(lower), uuid);
  // The third text has the right length of 36 but no hyphens; the last has the right shape but
  // ends in G, which is no hexadecimal digit.
  for (const char* bad : {"", "not-a-uuid", "0123456789ABCDEF0123456789ABCDEF0123",
                          "01234567-89AB-CDEF-0123-456789ABCDEG"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(diarizer_json::parseUuid(bad).has_value());
  }
  // 1 January 2001 00:00:00 UTC is the reference date.
  const auto reference =
      std::chrono::system_clock::time_point(std::chrono::seconds(978307200));
  EXPECT_EQ(diarizer_json::secondsSinceReferenceDate(reference), 0.0);
  EXPECT_EQ(diarizer_json::dateFromReferenceSeconds(1.5),
            reference + std::chrono::milliseconds(1500));
}

// Dates are held on a nanosecond clock, which ends about 8.245e9 s after 2001 and begins about
// 1.0202e10 s before it: a stored date beyond either end is refused, not wrapped round.
TEST(DiarizerJson, DatesBeyondTheClockAreRefused) {
  // Signed 64-bit nanoseconds end 9223372036 s after 1970. Less the 978307200 s up to 2001 that
  // leaves 8245064836 s, so 8.2451e9 is just outside and 8.245e9 below just inside.
  for (const double seconds : {8.3e9, 9.0e9, 8.2451e9, -1.0202e10, 1e300}) {
    SCOPED_TRACE(seconds);
    EXPECT_THROW((void)diarizer_json::decodeDate(diarizer_json::Json(seconds), "d"),
                 diarizer_json::CodingError);
  }
  for (const double seconds : {8.245e9, -1.02e10, 0.0, -9.0e9}) {
    SCOPED_TRACE(seconds);
    const auto date = diarizer_json::decodeDate(diarizer_json::Json(seconds), "d");
    // Doubles near 1e10 are about 2e-6 apart, so the round trip cannot be exact to the nanosecond.
    EXPECT_NEAR(diarizer_json::secondsSinceReferenceDate(date), seconds, 1e-3);
  }
}

// The text is the shortest that reads back as the same float. The product 0.7f * 1.2f is not the
// float nearest to 0.84 and so needs all its digits. Whole numbers keep ".0", and 1e-5 already
// takes an exponent while 0.0001 does not.
TEST(FloatText, ShortestSinglePrecisionDigits) {
  const struct {
    float value;
    const char* text;
  } rows[] = {
      {1.0f, "1.0"},          {0.1f, "0.1"},           {3.9f, "3.9"},
      {-2.5f, "-2.5"},        {0.7f * 1.2f, "0.84000003"}, {1e-5f, "1e-05"},
      {0.0001f, "0.0001"},    {1e20f, "1e+20"},        {0.0f, "0.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(text::floatText(row.value), row.text);
  }
}

}  // namespace
}  // namespace tessaphon
