// The pipeline's frame rules on chosen segmentation matrices: chunk planning and the refused
// settings, overlap-free masks, activities, the run thresholds, the shortest turn, quality
// scores and the order of a chunk's turns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Diarizer/Core/DiarizerPipeline.h"

namespace tessaphon {
namespace {

namespace dp = diarizer_pipeline;
using Frames = std::vector<std::vector<float>>;
// Feeds hand-made matrices, one row per frame and one column per speaker, straight to the
// pipeline's free functions, so no model or audio is involved. add() stacks blocks of equal
// frames; turns() sends the result through speakerActivities and then createTimedSegments, which
// needs those activities for its filter and scores. Expected times are frame counts multiplied by
// the frame step of 0.016875 s. The chunk planning and time offset tests work on plain settings
// and use no matrix. The tests share no state and can run in any order.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// `count` frames of the same three values, appended.
void add(Frames& frames, std::size_t count, std::vector<float> values) {
  frames.insert(frames.end(), count, values);
}

// Only the first value is set, so the Euclidean norm is exactly n and a test can choose the norm
// factor of the quality score directly.
std::vector<float> norm(float n) {
  std::vector<float> e(256, 0.0f);
  e[0] = n;
  return e;
}

// The three embeddings have norm 10, which leaves the quality score unscaled, and the minimum
// activity is fixed at 10 frames. A test therefore varies only the frames, the grid's start, the
// ids and the shortest turn; an empty id keeps that speaker out of the result.
std::vector<TimedSpeakerSegment> turns(const Frames& frames, double start = 0,
                                       std::vector<std::string> ids = {"1", "2", "3"},
                                       float minSpeech = 1.0f) {
  const SlidingWindow grid{start, dp::frameDuration, dp::frameStep};
  return dp::createTimedSegments(frames, grid, dp::speakerActivities(frames), ids,
                                 {norm(10), norm(10), norm(10)}, 10.0f, minSpeech);
}

// Duration and overlap are rounded to whole seconds before they are multiplied by the rate: 9.5 s
// becomes 10 x 16000 = 160000 samples. The step is chunk minus overlap, so 5 s with an overlap of
// 7 s gives -2 x 16000 = -32000, which planning accepts; only a step of 0 is refused below.
TEST(DiarizerPipelineSteps, ChunkPlans) {
  const struct {
    const char* name;
    float duration;
    float overlap;
    std::int64_t chunk;
    std::int64_t step;
  } rows[] = {
      {"defaults", 10.0f, 0.0f, 160000, 160000},
      {"9.5 rounds up", 9.5f, 0.0f, 160000, 160000},
      {"overlap 2", 10.0f, 2.0f, 160000, 128000},
      {"overlap above duration: negative step", 5.0f, 7.0f, 80000, -32000},
      {"0.5 rounds away from zero", 0.5f, 0.0f, 16000, 16000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiarizerConfig config;
    config.chunkDuration = row.duration;
    config.chunkOverlap = row.overlap;
    const auto plan = dp::planChunks(config, 16000);
    EXPECT_EQ(plan.chunkSize, row.chunk);
    EXPECT_EQ(plan.step, row.step);
  }
}

// Most rows break one rule and keep the rest valid, so the kind can be traced to its cause. An
// overlap of 10.4 rounds to 10 and leaves a step of 0; a duration of 0.4 rounds to an empty chunk;
// 11 s would be 176000 samples. With -5 and -8 the step is a positive 48000, so the chunk size
// alone is at fault. An overlap of 6e14 s fits 64 bits, but its 9.6e18 samples do not.
TEST(DiarizerPipelineSteps, RefusedChunkSettings) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float duration;
    float overlap;
    std::int64_t rate;
    DiarizerError::Kind kind;
  } rows[] = {
      {"8 kHz", 10.0f, 0.0f, 8000, DiarizerError::Kind::invalidAudioData},
      {"rate 0", 10.0f, 0.0f, 0, DiarizerError::Kind::invalidAudioData},
      {"step of 0", 10.0f, 10.4f, 16000, DiarizerError::Kind::processingFailed},
      {"duration below half a second", 0.4f, 0.0f, 16000, DiarizerError::Kind::processingFailed},
      {"chunk above 160000 samples", 11.0f, 0.0f, 16000, DiarizerError::Kind::processingFailed},
      {"negative chunk", -5.0f, -8.0f, 16000, DiarizerError::Kind::processingFailed},
      {"overflowing size", 1e30f, 0.0f, 16000, DiarizerError::Kind::processingFailed},
      {"overflowing overlap", 10.0f, 6e14f, 16000, DiarizerError::Kind::processingFailed},
      {"infinite", inf, 0.0f, 16000, DiarizerError::Kind::processingFailed},
      {"NaN", kNaN, 0.0f, 16000, DiarizerError::Kind::processingFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiarizerConfig config;
    config.chunkDuration = row.duration;
    config.chunkOverlap = row.overlap;
    try {
      dp::planChunks(config, row.rate);
      // Reached only when planChunks returns; without it a setting that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), row.kind);
    }
  }
}

TEST(DiarizerPipelineSteps, OverlapFramesCountForActivityButNotForMasks) {
  // Speaker 1 is active in frames 1 and 2 but shares both, so its mask is empty although its
  // activity is 2. The NaN frame must come out as 0 in the masks, not as NaN.
  const Frames frames = {{1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {0, 0, 1}, {kNaN, 0, 0}, {0, 0, 0}};
  const auto masks = dp::overlapFreeMasks(frames);
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0], (std::vector<float>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(masks[1], (std::vector<float>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(masks[2], (std::vector<float>{0, 0, 0, 1, 0, 0}));
  // The NaN frame is left out here, because the activities are sums over the frames and the
  // expected values are plain counts.
  const auto activities = dp::speakerActivities({{1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {0, 0, 1}});
  EXPECT_EQ(activities, (std::vector<float>{2, 2, 2}));
}

TEST(DiarizerPipelineSteps, ShortestTurnAndTheWholeChunk) {
  // The last row computes its minimum as the difference of two frame times, just as a turn from
  // frame 5 to frame 65 gets its length. Writing 60 x frameStep could differ in the last bit and
  // would no longer test equality.
  const struct {
    const char* name;
    std::size_t frames;
    std::size_t turns;
    float minSpeech;
  } rows[] = {{"59 frames are 0.995625 s", 59, 0, 1.0f},
              {"60 frames are 1.0125 s", 60, 1, 1.0f},
              {"a turn exactly as long as the minimum is kept", 60, 1,
               static_cast<float>(65 * dp::frameStep - 5 * dp::frameStep)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Frames frames;
    // The silence on both sides makes the run open and close inside the chunk, so its length is
    // purely a matter of frame counts.
    add(frames, 5, {0, 0, 0});
    add(frames, row.frames, {1, 0, 0});
    add(frames, 100, {0, 0, 0});
    EXPECT_EQ(turns(frames, 0, {"1", "2", "3"}, row.minSpeech).size(), row.turns);
  }
  // No silent frame closes this run, so the end of the matrix has to. The end time is the start of
  // the frame after the last one, 589 x 0.016875 = 9.939375 s, added to the grid's start of 20 s.
  Frames whole;
  add(whole, 589, {0, 1, 0});
  const auto all = turns(whole, 20.0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].speakerId(), "2");
  EXPECT_EQ(all[0].startTimeSeconds(), 20.0f);
  EXPECT_EQ(all[0].endTimeSeconds(), static_cast<float>(20.0 + 589 * 0.016875));
  EXPECT_FLOAT_EQ(all[0].endTimeSeconds(), 29.939375f);
}

TEST(DiarizerPipelineSteps, ThresholdFollowsTheOtherSpeakers) {
  // Speaker 0 at 0.2: active only while another speaker is above 0.3.
  Frames frames;
  add(frames, 100, {0.2f, 0.5f, 0});
  add(frames, 100, {0.2f, 0, 0});
  add(frames, 100, {0.2f, 0, 0.31f});
  // Speakers 1 and 2 have no id, so they raise the threshold's condition but make no turns.
  // Speaker 0 has activity 300 x 0.2 = 60, above the minimum of 10, and the middle block splits
  // its turn in two.
  const auto found = turns(frames, 0, {"1", "", ""});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].startTimeSeconds(), 0.0f);
  EXPECT_EQ(found[0].endTimeSeconds(), static_cast<float>(100 * 0.016875));
  EXPECT_EQ(found[1].startTimeSeconds(), static_cast<float>(200 * 0.016875));
  // A NaN value neither opens nor closes a run.
  Frames withNaN;
  add(withNaN, 70, {1, 0, 0});
  add(withNaN, 10, {kNaN, 0, 0});
  add(withNaN, 70, {0, 0, 0});
  const auto nanTurns = turns(withNaN);
  ASSERT_EQ(nanTurns.size(), 1u);
  // The ten NaN frames stay inside the open run, which ends at frame 80 (1.35 s) and not at frame
  // 70 (1.18125 s).
  EXPECT_EQ(nanTurns[0].endTimeSeconds(), static_cast<float>(80 * 0.016875));
}

TEST(DiarizerPipelineSteps, QualityScoresAndOrder) {
  // Speaker 1 speaks first; speaker 0 starts together with speaker 2 later.
  Frames frames;
  add(frames, 100, {0, 1, 0});
  add(frames, 50, {0, 0, 0});
  add(frames, 100, {1, 0, 1});
  add(frames, 50, {1, 0, 0});
  const SlidingWindow grid{0, dp::frameDuration, dp::frameStep};
  // Turns are ordered by start time, and turns with equal starts keep the order of the speaker
  // columns, so a comes before c.
  const auto found = dp::createTimedSegments(frames, grid, dp::speakerActivities(frames),
                                             {"a", "b", "c"}, {norm(20), norm(5), norm(10)},
                                             10.0f, 1.0f);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].speakerId(), "b");
  EXPECT_EQ(found[1].speakerId(), "a");  // starts with c, made first
  EXPECT_EQ(found[2].speakerId(), "c");
  EXPECT_FLOAT_EQ(found[0].qualityScore(), 0.5f);   // 100 / 100 x min(5 / 10, 1)
  EXPECT_FLOAT_EQ(found[1].qualityScore(), 1.0f);   // 150 / 150, norm 20 capped at 1
  EXPECT_FLOAT_EQ(found[2].qualityScore(), 1.0f);
  // The norm is capped in the score only; the segment carries the embedding unscaled.
  EXPECT_EQ(found[1].embedding(), norm(20));

  // Activity 150 over a run of 100 frames with norm 20: 1.5, not capped at 1.
  Frames split;
  add(split, 100, {1, 0, 0});
  add(split, 10, {0, 0, 0});
  add(split, 50, {1, 0, 0});
  // Activity is summed over the whole chunk but divided by the length of one run, so the 50-frame
  // run scores 150 / 50 = 3. That run lasts 0.84375 s, hence the lower minimum of 0.5 s.
  const auto uncapped = dp::createTimedSegments(split, grid, dp::speakerActivities(split),
                                                {"a", "", ""}, {norm(20), {}, {}}, 10.0f, 0.5f);
  ASSERT_EQ(uncapped.size(), 2u);
  EXPECT_FLOAT_EQ(uncapped[0].qualityScore(), 1.5f);
  EXPECT_FLOAT_EQ(uncapped[1].qualityScore(), 3.0f);
}

TEST(DiarizerPipelineSteps, NoTurnsWithoutAnIdOrEnoughActivity) {
  Frames frames;
  add(frames, 9, {1, 1, 0});
  add(frames, 200, {0, 1, 0});
  // Speaker 0 has 9 active frames (below 10), speaker 2 none; speaker 1 has no id.
  EXPECT_TRUE(turns(frames, 0, {"1", "", "3"}).empty());
}

TEST(DiarizerPipelineSteps, NegativeOverlapsAndTimeOffsetsOutOfRange) {
  DiarizerConfig config;
  // Rounding comes before the sign check: -0.5 rounds away from zero to -1 and is refused, while
  // -0.4 below becomes 0 and leaves the full step.
  for (const float overlap : {-1.0f, -0.5f, -12.0f}) {
    SCOPED_TRACE(overlap);
    config.chunkOverlap = overlap;
    EXPECT_THROW(dp::planChunks(config, 16000), DiarizerError);
  }
  config.chunkOverlap = -0.4f;  // rounds to no overlap at all
  EXPECT_EQ(dp::planChunks(config, 16000).step, 160000);

  const double inf = std::numeric_limits<double>::infinity();
  // The limits of 1e9 s either way are inclusive, and one second beyond is refused. The values
  // must stay double: in single precision 1e9 + 1 would round back to 1e9.
  for (const double atTime : {static_cast<double>(kNaN), inf, -inf, 1e300, 1e9 + 1, -1e9 - 1}) {
    SCOPED_TRACE(atTime);
    try {
      dp::checkTimeOffset(atTime);
      ADD_FAILURE() << "accepted";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
    }
  }
  for (const double atTime : {0.0, -30.0, 1e9, -1e9}) EXPECT_NO_THROW(dp::checkTimeOffset(atTime));
}

}  // namespace
}  // namespace tessaphon
