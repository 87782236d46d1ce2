// Segmentation of per-chunk probabilities: hysteresis, minimum speech and silence, splitting of
// over-long runs, padding, and the refusal of configurations out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "tests/speech/VAD/VadTestSupport.h"

namespace tessaphon {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int64_t kChunk = VadManager::chunkSize;

// Segments in samples, to compare exactly.
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
  std::vector<VadResult> results;
  for (float p : probabilities) results.push_back(VadResult{p, false, 0, VadState::initial()});
  return results;
}

// `count` chunks of `p`, appended.
void add(std::vector<float>& probabilities, std::size_t count, float p) {
  probabilities.insert(probabilities.end(), count, p);
}

class VadSegmentationTest : public ::testing::Test {
 protected:
  Ranges segment(const std::vector<float>& probabilities, std::int64_t totalSamples,
                 const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                 float defaultThreshold = 0.85f) {
    VadConfig vad;
    vad.defaultThreshold = defaultThreshold;
    VadManager manager(vad, ml::MLModelPtr{});  // segmentation of given results needs no model
    Ranges out;
    for (const auto& s : manager.segmentSpeech(resultsOf(probabilities), totalSamples, config)) {
      out.emplace_back(s.startSample(16000), s.endSample(16000));
      EXPECT_EQ(s.startTime * 16000, static_cast<double>(out.back().first));
      EXPECT_EQ(s.endTime * 16000, static_cast<double>(out.back().second));
    }
    return out;
  }
};

TEST_F(VadSegmentationTest, NoSpeechGivesNoSegments) {
  EXPECT_TRUE(segment({}, 100000).empty());
  EXPECT_TRUE(segment({1, 1, 1}, 0).empty());
  EXPECT_TRUE(segment({0.5f, 0.84f, 0.1f, kNaN}, 4 * kChunk).empty());
}

TEST_F(VadSegmentationTest, ASpeechRunEndsAfterTheMinimumSilenceAndIsPadded) {
  std::vector<float> p;
  add(p, 10, 0.0f);
  add(p, 1, 1.0f);   // chunk 10, sample 40960
  add(p, 10, 0.1f);  // silence from 45056; 12288 >= 12000 samples later, at chunk 14, it ends
  EXPECT_EQ(segment(p, 21 * kChunk), (Ranges{{40960 - 1600, 45056 + 1600}}));
  // Audio that ends before the silence is long enough: the run extends to the end.
  p.resize(13);
  EXPECT_EQ(segment(p, 13 * kChunk), (Ranges{{40960 - 1600, 13 * kChunk}}));
}

TEST_F(VadSegmentationTest, RunsShorterThanTheMinimumSpeechAreDropped) {
  EXPECT_EQ(segment({0, 1}, kChunk + 2400), (Ranges{{kChunk - 1600, kChunk + 2400}}));
  EXPECT_TRUE(segment({0, 1}, kChunk + 2399).empty());
}

TEST_F(VadSegmentationTest, PaddingOfNeighboursNeverOverlaps) {
  VadSegmentationConfig config;
  config.minSilenceDuration = 0;  // one silent chunk ends a run
  // Runs (8192, 12288) and (16384, 20480), 4096 samples apart.
  const std::vector<float> p{0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(segment(p, 10 * kChunk, config),
            (Ranges{{8192 - 1600, 12288 + 1600}, {16384 - 1600, 20480 + 1600}}));
  config.speechPadding = 0.3;  // 4800 each side would overlap: both move by half the gap
  EXPECT_EQ(segment(p, 10 * kChunk, config), (Ranges{{8192 - 4800, 14336}, {14336, 20480 + 4800}}));
  // Padding stops at the ends of the audio.
  EXPECT_EQ(segment({1, 1, 1}, 3 * kChunk - 5, config), (Ranges{{0, 3 * kChunk - 5}}));
}

TEST_F(VadSegmentationTest, OverLongRunsAreSplit) {
  std::vector<float> p;
  add(p, 100, 1.0f);
  // maxSpeech = 14 s - 4096 - 2 * 1600 = 216704 samples: exceeded first at chunk 53. Without a
  // silence to split at, the run is cut there and the next run starts with the next chunk.
  EXPECT_EQ(segment(p, 100 * kChunk),
            (Ranges{{0, 53 * kChunk + 1600}, {54 * kChunk - 1600, 100 * kChunk}}));
  VadSegmentationConfig unlimited;
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(segment(p, 100 * kChunk, unlimited), (Ranges{{0, 100 * kChunk}}));
}

// Two silences inside one long run, A at chunk 10 and B from chunk 20; the run is split at
// chunk 53 at the chosen one, and the speech after it goes on as the next run.
TEST_F(VadSegmentationTest, SplitsPreferQuietThenLongSilences) {
  struct Case {
    const char* name;
    float aMin;
    std::size_t aChunks;
    float bMin;
    std::size_t bChunks;
    bool useLongest;
    double minSilenceAtMax;
    std::int64_t cut;
  };
  constexpr std::int64_t a = 10 * kChunk, b = 20 * kChunk;
  const Case cases[] = {
      {"a quiet silence wins over a longer one", 0.2f, 1, 0.5f, 2, true, 0.098, a},
      {"no quiet one: the longest", 0.5f, 1, 0.5f, 2, true, 0.098, b},
      {"no quiet one: the longest, even if earlier", 0.5f, 2, 0.5f, 1, true, 0.098, a},
      {"no quiet one: the latest when asked", 0.5f, 2, 0.5f, 1, false, 0.098, b},
      {"equal quiet ones: the earlier", 0.2f, 1, 0.1f, 1, true, 0.098, a},
      {"equal loud ones: the earlier", 0.6f, 2, 0.5f, 2, true, 0.098, a},
      {"a silence of exactly the candidate length is none", 0.2f, 1, 0.5f, 2, true, 0.256, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> p;
    add(p, 10, 1.0f);
    add(p, c.aChunks, c.aMin);
    add(p, 20 - p.size(), 1.0f);
    add(p, c.bChunks, c.bMin);
    add(p, 100 - p.size(), 1.0f);
    VadSegmentationConfig config;
    config.useMaxPossibleSilenceAtMaxSpeech = c.useLongest;
    config.minSilenceAtMaxSpeech = c.minSilenceAtMax;
    const Ranges ranges = segment(p, 100 * kChunk, config);
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], std::make_pair(std::int64_t{0}, c.cut + 1600));
    // The next run begins where speech came back after the chosen silence.
    const std::int64_t resume =
        c.cut + static_cast<std::int64_t>(c.cut == a ? c.aChunks : c.bChunks) * kChunk;
    EXPECT_EQ(ranges[1].first, resume - 1600);
  }
}

TEST_F(VadSegmentationTest, ASilenceStillGoingOnAtTheSplitIsNotACandidate) {
  std::vector<float> p;
  add(p, 51, 1.0f);
  add(p, 2, 0.2f);  // chunks 51, 52: still silent when chunk 53 exceeds the limit
  add(p, 47, 0.2f);
  // No candidate: cut at chunk 53; the silence then goes on and nothing restarts.
  EXPECT_EQ(segment(p, 100 * kChunk), (Ranges{{0, 53 * kChunk + 1600}}));
}

TEST_F(VadSegmentationTest, NaNAndMiddleProbabilitiesNeitherStartNorEndSilence) {
  // A silence from chunk 1 keeps growing through NaN and through 0.75 (between the thresholds)
  // and ends the run at chunk 4; speech from chunk 5 on is the next run.
  std::vector<float> p{1, 0, kNaN, 0.75f, 0};
  add(p, 5, 1.0f);
  EXPECT_EQ(segment(p, 10 * kChunk),
            (Ranges{{0, kChunk + 1600}, {5 * kChunk - 1600, 10 * kChunk}}));
  // NaN inside speech keeps the run going.
  std::vector<float> q{1};
  add(q, 10, kNaN);
  add(q, 4, 0.0f);
  EXPECT_EQ(segment(q, 15 * kChunk), (Ranges{{0, 11 * kChunk + 1600}}));
}

TEST_F(VadSegmentationTest, AnExplicitNegativeThresholdSetsBothThresholds) {
  VadSegmentationConfig config;
  config.negativeThreshold = 0.4f;  // onset 0.55, offset 0.4, whatever the manager's threshold
  std::vector<float> p{0.3f, 0.6f, 0.45f, 0.41f, 0.4f, 0.39f, 0.1f, 0.1f, 0.1f};
  const Ranges expected{{kChunk - 1600, 5 * kChunk + 1600}};
  EXPECT_EQ(segment(p, 9 * kChunk, config, 0.99f), expected);
  EXPECT_EQ(segment(p, 9 * kChunk, config, 0.1f), expected);
}

TEST_F(VadSegmentationTest, PaddingNearTheIntegerLimitDoesNotOverflow) {
  // A caller may claim audio of any length; the padding of the last run stops at that length.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() - 100;
  VadManager manager(VadConfig::defaults(), ml::MLModelPtr{});
  const auto segments = manager.segmentSpeech(resultsOf({1, 1}), huge, VadSegmentationConfig());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startTime, 0.0);
  EXPECT_EQ(segments[0].endTime, static_cast<double>(huge) / 16000);
}

TEST_F(VadSegmentationTest, SegmentAudioIsTheSamplesOfEachSegment) {
  auto manager = testing::fixtureManager();
  std::vector<float> samples(20 * kChunk, 0.0f);
  for (std::int64_t i = 5 * kChunk; i < 8 * kChunk; ++i) samples[i] = 0.9f + 1e-7f * (i % 7);
  const auto config = VadSegmentationConfig::defaults();
  const auto segments = manager->segmentSpeech(samples, config);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startSample(16000), 5 * kChunk - 1600);
  EXPECT_EQ(segments[0].endSample(16000), 8 * kChunk + 1600);
  const auto audio = manager->segmentSpeechAudio(samples, config);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0], std::vector<float>(samples.begin() + 5 * kChunk - 1600,
                                         samples.begin() + 8 * kChunk + 1600));
}

// Configurations out of range end in a clear error: at construction, and when a field was
// changed afterwards, before any model step or position arithmetic.
TEST(VadSegmentationConfigTest, ValuesOutOfRangeAreRefusedByName) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* field;
    std::function<void(VadSegmentationConfig&)> change;
  };
  const std::vector<Case> cases{
      {"minSpeechDuration", [&](auto& c) { c.minSpeechDuration = -0.1; }},
      {"minSpeechDuration", [&](auto& c) { c.minSpeechDuration = nan; }},
      {"minSilenceDuration", [&](auto& c) { c.minSilenceDuration = -1; }},
      {"minSilenceDuration", [&](auto& c) { c.minSilenceDuration = inf; }},
      {"maxSpeechDuration", [&](auto& c) { c.maxSpeechDuration = 0; }},
      {"maxSpeechDuration", [&](auto& c) { c.maxSpeechDuration = -inf; }},
      {"maxSpeechDuration", [&](auto& c) { c.maxSpeechDuration = 1e300; }},
      {"speechPadding", [&](auto& c) { c.speechPadding = nan; }},
      {"speechPadding", [&](auto& c) { c.speechPadding = 1e15; }},
      {"silenceThresholdForSplit", [&](auto& c) { c.silenceThresholdForSplit = 1.5f; }},
      {"silenceThresholdForSplit", [&](auto& c) { c.silenceThresholdForSplit = -0.1f; }},
      {"negativeThresholdOffset", [&](auto& c) { c.negativeThresholdOffset = -0.1f; }},
      {"minSilenceAtMaxSpeech", [&](auto& c) { c.minSilenceAtMaxSpeech = -1; }},
      {"negativeThreshold", [&](auto& c) { c.negativeThreshold = 1.01f; }},
      {"negativeThreshold", [&](auto& c) { c.negativeThreshold = static_cast<float>(nan); }},
  };
  VadManager withoutModel(VadConfig::defaults(), ml::MLModelPtr{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    VadSegmentationConfig config;
    c.change(config);
    try {
      config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
    EXPECT_THROW(VadSegmentationConfig(config.minSpeechDuration, config.minSilenceDuration,
                                       config.maxSpeechDuration, config.speechPadding,
                                       config.silenceThresholdForSplit, config.negativeThreshold,
                                       config.negativeThresholdOffset, config.minSilenceAtMaxSpeech,
                                       config.useMaxPossibleSilenceAtMaxSpeech),
                 std::invalid_argument);
    EXPECT_THROW(withoutModel.segmentSpeech(resultsOf({1, 1, 0}), 3 * kChunk, config),
                 std::invalid_argument);
    // Refused before the model is needed: not "not initialized".
    EXPECT_THROW(withoutModel.segmentSpeech(std::vector<float>(100, 0.5f), config),
                 std::invalid_argument);
  }

  EXPECT_EQ(std::string([&] {
              try {
                VadSegmentationConfig(-1);
              } catch (const std::invalid_argument& e) {
                return std::string(e.what());
              }
              return std::string();
            }()),
            "Invalid VadSegmentationConfig: minSpeechDuration must be at least 0 (got -1.0)");
  // The limits themselves are fine, and so is a segment of unlimited length.
  EXPECT_NO_THROW(VadSegmentationConfig(0, 0, inf, 0, 0, 0.0f, 0, 0, false));
  EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1, 1.0f));
}

TEST(VadSegmentationConfigTest, TheThresholdPairFollowsTheNegativeThreshold) {
  VadSegmentationConfig config;
  EXPECT_EQ(config.thresholds(0.85f).onset, 0.85f);
  EXPECT_EQ(config.thresholds(0.85f).offset, 0.85f - 0.15f);
  EXPECT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);
  EXPECT_EQ(config.effectiveNegativeThreshold(0.16f), 0.01f);
  config.negativeThreshold = 0.4f;
  EXPECT_EQ(config.thresholds(0.99f).onset, 0.4f + 0.15f);
  EXPECT_EQ(config.thresholds(0.99f).offset, 0.4f);
  config.negativeThreshold = 0.9f;
  EXPECT_EQ(config.thresholds(0.1f).onset, 1.0f);
}

}  // namespace
}  // namespace tessaphon
