// Timeline reconstruction on hand-made segmentations: projection and averaging of windows,
// speaker counts, ranking, runs, merging, length filter and overlap cut.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "speech/Diarizer/Offline/Core/OfflineReconstruction.h"

namespace tessaphon {
namespace {

// Active frames [from, to) of one local slot.
struct Activity {
  std::size_t slot;
  std::size_t from;
  std::size_t to;
  float weight = 1.0f;
};

// One window of `frames` frames of 3 local slots at `offset` seconds.
FrameMatrix window(std::size_t frames, const std::vector<Activity>& activity) {
  FrameMatrix weights(frames, 3);
  for (const auto& a : activity) {
    for (std::size_t f = a.from; f < a.to; ++f) weights[f][a.slot] = a.weight;
  }
  return weights;
}

SegmentationOutput output(std::vector<FrameMatrix> windows, std::vector<double> offsets,
                          double frameDuration = 0.01) {
  SegmentationOutput out;
  out.numChunks = static_cast<std::int64_t>(windows.size());
  out.numFrames = windows.empty() ? 0 : static_cast<std::int64_t>(windows.front().rows());
  out.numSpeakers = 3;
  out.speakerWeights = std::move(windows);
  out.chunkOffsets = std::move(offsets);
  out.frameDuration = frameDuration;
  return out;
}

using Span = std::tuple<std::string, float, float>;

std::vector<Span> spans(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<Span> out;
  for (const auto& s : segments) out.emplace_back(s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds());
  return out;
}

OfflineDiarizerConfig plainConfig() {
  OfflineDiarizerConfig config;
  config.embedding.minSegmentDurationSeconds = 0;
  config.embedding.excludeOverlap = false;
  config.postProcessing.minGapDurationSeconds = 0;
  return config;
}

const std::vector<std::vector<double>> kTwoCentroids = {{1.0, 0.0}, {0.0, 2.0}};

TEST(OfflineReconstructionTest, DegenerateSegmentationsGiveNoSegments) {
  const OfflineReconstruction reconstruction(plainConfig());
  EXPECT_TRUE(reconstruction.buildSegments(output({}, {}), {}, kTwoCentroids).empty());
  auto noFrames = output({FrameMatrix(0, 3)}, {0});
  EXPECT_TRUE(reconstruction.buildSegments(noFrames, {{0, 1, 2}}, kTwoCentroids).empty());
  auto zeroDuration = output({window(10, {{0, 0, 10}})}, {0}, 0.0);
  EXPECT_TRUE(reconstruction.buildSegments(zeroDuration, {{0, 1, 2}}, kTwoCentroids).empty());
  EXPECT_TRUE(reconstruction.buildSpeakerDatabase({}).empty());
}

TEST(OfflineReconstructionTest, RunsBecomeSegmentsWithCentroidsIdsAndQuality) {
  const OfflineReconstruction reconstruction(plainConfig());
  // Slot 0 -> cluster 1 in frames 10..29 at weight 0.8; slot 2 -> cluster 0 in frames 50..89.
  const auto seg = output({window(100, {{0, 10, 30, 0.8f}, {2, 50, 90}})}, {2.0});
  const auto segments = reconstruction.buildSegments(seg, {{1, -2, 0}}, kTwoCentroids);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(spans(segments), (std::vector<Span>{{"S2", 2.1f, 2.3f}, {"S1", 2.5f, 2.9f}}));
  EXPECT_FLOAT_EQ(segments[0].qualityScore(), 0.8f);
  EXPECT_FLOAT_EQ(segments[1].qualityScore(), 1.0f);
  EXPECT_EQ(segments[0].embedding(), (std::vector<float>{0.0f, 2.0f}));
  EXPECT_EQ(segments[1].embedding(), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_NE(segments[0].id(), segments[1].id());

  const auto database = reconstruction.buildSpeakerDatabase(segments);
  EXPECT_EQ(database.at("S1"), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(database.at("S2"), (std::vector<float>{0.0f, 2.0f}));
  // A speaker of several segments gets the mean of their embeddings.
  const auto twice = reconstruction.buildSpeakerDatabase({segments[1], segments[0], segments[1]});
  EXPECT_EQ(twice.at("S1"), (std::vector<float>{1.0f, 0.0f}));

  // Two local speakers of one cluster in a frame count as the louder of the two, not their sum
  // (0.6 + 0.7 would clamp the quality to 1).
  const auto same = output({window(20, {{0, 0, 20, 0.6f}, {1, 0, 20, 0.7f}})}, {0});
  const auto joined = reconstruction.buildSegments(same, {{0, 0, -2}}, kTwoCentroids);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_FLOAT_EQ(joined[0].qualityScore(), 0.7f);
}

TEST(OfflineReconstructionTest, ClusterIdsFollowTheIndexAndNoCentroidsMeansOneCluster) {
  const OfflineReconstruction reconstruction(plainConfig());
  const auto seg = output({window(20, {{1, 0, 20}})}, {0});
  std::vector<std::vector<double>> five(5, std::vector<double>{1.0});
  auto segments = reconstruction.buildSegments(seg, {{-2, 4, -2}}, five);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId(), "S5");

  segments = reconstruction.buildSegments(seg, {{-2, 0, -2}}, {});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId(), "S1");
  EXPECT_TRUE(segments[0].embedding().empty());
  // A missing cluster row leaves every slot unassigned: speech, but no cluster to switch on
  // except the lowest one.
  segments = reconstruction.buildSegments(seg, {}, kTwoCentroids);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId(), "S1");
  EXPECT_FLOAT_EQ(segments[0].qualityScore(), 0.0f);
}

TEST(OfflineReconstructionTest, SpeakerCountsRoundHalvesToEvenAndAreCapped) {
  const OfflineReconstruction reconstruction(plainConfig());
  struct Case {
    const char* name;
    std::vector<Activity> activity;
    std::vector<int> clusters;
    std::size_t centroids;
    std::size_t expectedSegments;
  };
  const std::vector<Case> cases = {
      {"0.5 rounds to 0", {{0, 0, 20, 0.5f}}, {0, 1, -2}, 2, 0},
      {"1.5 rounds to 2", {{0, 0, 20, 1.0f}, {1, 0, 20, 0.5f}}, {0, 1, -2}, 2, 2},
      {"three speakers capped at two centroids",
       {{0, 0, 20}, {1, 0, 20}, {2, 0, 20}}, {0, 1, 1}, 2, 2},
      // Two speakers counted but only cluster 1 active: the lowest other cluster is switched on.
      {"count beyond the active clusters", {{0, 0, 20}, {2, 0, 20}}, {1, -2, -2}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seg = output({window(20, c.activity)}, {0});
    const std::vector<std::vector<double>> centroids(c.centroids, std::vector<double>{1.0});
    const auto segments = reconstruction.buildSegments(seg, {c.clusters}, centroids);
    EXPECT_EQ(segments.size(), c.expectedSegments);
    if (std::string(c.name) == "count beyond the active clusters") {
      ASSERT_EQ(segments.size(), 2u);
      const auto& zero = segments[0].speakerId() == "S1" ? segments[0] : segments[1];
      EXPECT_EQ(zero.speakerId(), "S1");
      EXPECT_FLOAT_EQ(zero.qualityScore(), 0.0f);
    }
  }
}

TEST(OfflineReconstructionTest, OverlappingWindowsAreAveragedAndRankedBySums) {
  const OfflineReconstruction reconstruction(plainConfig());
  // Windows at 0 s and 0.1 s cover frames 10..19 together. The first says cluster 0, the second
  // cluster 1 twice over (two slots) and cluster 0 once: cluster 0 has the larger sum there.
  const auto seg = output({window(20, {{0, 0, 20}}), window(20, {{1, 0, 10}, {2, 0, 10}})},
                          {0.0, 0.1});
  const auto segments = reconstruction.buildSegments(seg, {{0, -2, -2}, {-2, 1, 0}}, kTwoCentroids);
  // Frames 10..19: mean speech (1 + 2) / 2 = 1.5 -> 2 speakers; both clusters on.
  // Frames 20..29: only the second window's slots 1 and 2 (from 0.1 s, frames 0..9 local) -> gone.
  EXPECT_EQ(spans(segments), (std::vector<Span>{{"S1", 0.0f, 0.2f}, {"S2", 0.1f, 0.2f}}));

  // Frames 10..19 hold one speaker. Cluster 0 is there in both windows at 0.6 (sum 1.2, mean
  // 0.6), cluster 1 in the second only at 0.9 (sum 0.9, mean 0.9): the sum picks cluster 0.
  const auto ranked = output(
      {window(20, {{0, 0, 20, 0.6f}}), window(20, {{0, 0, 10, 0.6f}, {1, 0, 10, 0.9f}})},
      {0.0, 0.1});
  const auto bySum = reconstruction.buildSegments(ranked, {{0, -2, -2}, {0, 1, -2}}, kTwoCentroids);
  EXPECT_EQ(spans(bySum), (std::vector<Span>{{"S1", 0.0f, 0.2f}}));
  ASSERT_EQ(bySum.size(), 1u);
  EXPECT_FLOAT_EQ(bySum[0].qualityScore(), 0.6f);
}

TEST(OfflineReconstructionTest, WindowFramesRoundHalvesAwayFromZeroOntoTheGrid) {
  const OfflineReconstruction reconstruction(plainConfig());
  // Half-frame duration 0.25 s: local frame f lands on global (0.25 + 0.5 f) / 0.5 = f + 0.5,
  // an exact half each time. Rounded away from zero the four frames fill global frames 1..4
  // without a hole; rounded to even they would pile onto 0, 2, 2 and 4.
  const auto seg = output({window(4, {{0, 0, 4}})}, {0.25}, 0.5);
  EXPECT_EQ(spans(reconstruction.buildSegments(seg, {{0, -2, -2}}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.5f, 2.5f}}));
}

TEST(OfflineReconstructionTest, MergingJoinsShortGapsOfOneSpeakerOnly) {
  auto config = plainConfig();
  config.postProcessing.minGapDurationSeconds = 0.1;
  const OfflineReconstruction reconstruction(config);
  const std::vector<int> row = {0, 1, -2};
  // Gap of 0.05 s: merged, quality blended by duration (1 s at 0.6, 2 s at 1.0).
  auto seg = output({window(400, {{0, 0, 100, 0.6f}, {0, 105, 305, 1.0f}})}, {0});
  auto segments = reconstruction.buildSegments(seg, {row}, kTwoCentroids);
  EXPECT_EQ(spans(segments), (std::vector<Span>{{"S1", 0.0f, 3.05f}}));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0].qualityScore(), (0.6 + 2.0) / 3.0, 1e-5);
  // Gap of 0.15 s: kept apart.
  seg = output({window(300, {{0, 0, 100}, {0, 115, 215}})}, {0});
  EXPECT_EQ(spans(reconstruction.buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.0f, 1.0f}, {"S1", 1.15f, 2.15f}}));
  // The other speaker starting inside the gap prevents the merge.
  seg = output({window(300, {{0, 0, 100}, {1, 102, 104}, {0, 105, 205}})}, {0});
  EXPECT_EQ(spans(reconstruction.buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.0f, 1.0f}, {"S2", 1.02f, 1.04f}, {"S1", 1.05f, 2.05f}}));
  // A gap of exactly the threshold still merges (0.25 s frames, all times exact).
  config.postProcessing.minGapDurationSeconds = 0.25;
  seg = output({window(12, {{0, 0, 4}, {0, 5, 9}})}, {0}, 0.25);
  EXPECT_EQ(spans(OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.0f, 2.25f}}));
  config.postProcessing.minGapDurationSeconds = 0.1;
  // minDurationOff wins when it is the larger gap.
  config.segmentation.minDurationOff = 0.2;
  seg = output({window(300, {{0, 0, 100}, {0, 115, 215}})}, {0});
  EXPECT_EQ(spans(OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.0f, 2.15f}}));
}

TEST(OfflineReconstructionTest, ShortSegmentsAreDroppedAndOverlapsCut) {
  auto config = plainConfig();
  config.embedding.minSegmentDurationSeconds = 1.0;
  const std::vector<int> row = {0, 1, -2};
  // 0.99 s is dropped, 1.0 s kept.
  auto seg = output({window(400, {{0, 0, 99}, {1, 200, 300}})}, {0});
  EXPECT_EQ(spans(OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S2", 2.0f, 3.0f}}));
  // minDurationOn raises the minimum.
  config.segmentation.minDurationOn = 1.5;
  EXPECT_TRUE(OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids).empty());
  config.segmentation.minDurationOn = 0;

  config.embedding.excludeOverlap = true;
  // S2 starts 0.5 s before S1 ends: cut to start there, quality scaled by the kept 2.0 / 2.5.
  seg = output({window(600, {{0, 0, 200}, {1, 150, 400, 0.8f}})}, {0});
  auto segments = OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids);
  EXPECT_EQ(spans(segments), (std::vector<Span>{{"S1", 0.0f, 2.0f}, {"S2", 2.0f, 4.0f}}));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NEAR(segments[1].qualityScore(), 0.8 * 2.0 / 2.5, 1e-5);
  // The cut keeps what reaches the minimum segment length, without minDurationOn: S2 is 1.7 s
  // long (above both) and 1.2 s after the cut.
  config.segmentation.minDurationOn = 1.5;
  seg = output({window(600, {{0, 0, 200}, {1, 150, 320}})}, {0});
  EXPECT_EQ(spans(OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.0f, 2.0f}, {"S2", 2.0f, 3.2f}}));
  config.segmentation.minDurationOn = 0;
  // A segment inside the previous one is dropped.
  seg = output({window(600, {{0, 0, 400}, {1, 100, 250}})}, {0});
  EXPECT_EQ(spans(OfflineReconstruction(config).buildSegments(seg, {row}, kTwoCentroids)),
            (std::vector<Span>{{"S1", 0.0f, 4.0f}}));
}

}  // namespace
}  // namespace tessaphon
