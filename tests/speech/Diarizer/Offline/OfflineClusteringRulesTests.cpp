// The manager's own clustering rules: training selection, centroids, assignment and the chunk
// matrix, on small hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

namespace tessaphon {
namespace {

using M = OfflineDiarizerManager;
using Rows = std::vector<std::vector<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TimedEmbedding timed(std::int64_t chunk, std::int64_t slot, std::vector<float> embedding = {1, 0}) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = slot;
  e.embedding256 = std::move(embedding);
  return e;
}

TEST(OfflineClusteringRulesTest, TrainingSkipsNonFiniteEmbeddingsAndNeedsOneFiniteEmbedding) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(M::selectTrainingEmbeddings({timed(0, 0), timed(0, 1, {nan, 1}), timed(1, 0, {1, inf}),
                                         timed(1, 1)}),
            (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(M::selectTrainingEmbeddings({}).empty());
  try {
    (void)M::selectTrainingEmbeddings({timed(0, 0, {nan, 0}), timed(0, 1, {inf, 0})});
    ADD_FAILURE() << "selected";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
  }
}

TEST(OfflineClusteringRulesTest, CentroidsFollowTheFirstRuleThatApplies) {
  const Rows training = {{1, 0}, {3, 0}, {0, 2}};
  // No training embeddings: none.
  EXPECT_TRUE(M::computeCentroids({}, VBxOutput{}, {}).empty());
  // Adjusted by a speaker-count bound: the k-means centroids as they are.
  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9, 9}};
  EXPECT_EQ(M::computeCentroids(training, adjusted, {0, 0, 1}), (Rows{{9, 9}}));
  // Responsibility-weighted means of the clusters whose weight is above 1e-7, in order;
  // gamma rows beyond the training rows and non-positive weights do not count.
  VBxOutput vbx;
  vbx.pi = {0.5, 1e-8, kNaN, 5e-7};
  vbx.gamma = {{1, 0, 0, 0}, {0.5, 0, 0, -1}, {0, 0, 0, 1}, {1, 0, 0, 1}};
  EXPECT_EQ(M::computeCentroids(training, vbx, {0, 0, 1}), (Rows{{5.0 / 3, 0}, {0, 2}}));
  // A surviving cluster without weight is all zeros.
  vbx.pi = {0.0, 1.0};
  vbx.gamma = {{1, 0}, {1, 0}, {1, 0}};
  EXPECT_EQ(M::computeCentroids(training, vbx, {0, 0, 1}), (Rows{{0, 0}}));
  // No surviving cluster: means of the initial labels in ascending label order.
  vbx.pi = {1e-9, 0};
  EXPECT_EQ(M::computeCentroids(training, vbx, {5, 2, 5}), (Rows{{3, 0}, {0.5, 1}}));
  EXPECT_TRUE(M::computeCentroidsFromClusters(training, {0, 1}).empty());
  EXPECT_EQ(M::computeFallbackCentroids({{1, 2}, {3, 4}}), (Rows{{2, 3}}));
  EXPECT_TRUE(M::computeFallbackCentroids({}).empty());
}

TEST(OfflineClusteringRulesTest, EmbeddingsGoToTheCentroidOfHighestCosine) {
  EXPECT_EQ(M::normalize({0, -2}), (std::vector<double>{0, -1}));
  EXPECT_EQ(M::normalize({0, 0}), (std::vector<double>{0, 0}));
  EXPECT_TRUE(M::normalize({}).empty());

  const Rows centroids = {{1, 0}, {0, 5}, {1, 1}};
  const Rows embeddings = {
      {2, 0.1},       // near the first
      {0.1, 2},       // near the second
      {1, 1},         // the third, on its own
      {1, -1},        // first and third score 0.707 and 0: the first
      {0, 0},         // all scores 0: the lowest index
      {1, 0, 0},      // another length scores 0 everywhere
      {kNaN, 1},      // a broken embedding joins no cluster
  };
  EXPECT_EQ(M::assignEmbeddings(embeddings, centroids), (std::vector<int>{0, 1, 2, 0, 0, 0, -1}));
  EXPECT_EQ(M::assignEmbeddings(embeddings, {}), std::vector<int>(embeddings.size(), 0));
  EXPECT_TRUE(M::assignEmbeddings({}, centroids).empty());
  // Equal scores: the lower index.
  EXPECT_EQ(M::assignEmbeddings({{1, 1}}, {{1, 0}, {0, 1}}), (std::vector<int>{0}));
}

TEST(OfflineClusteringRulesTest, TheChunkMatrixHoldsEachSlotsClusterOrMinusTwo) {
  SegmentationOutput segmentation;
  segmentation.numChunks = 3;
  segmentation.numSpeakers = 3;
  const std::vector<TimedEmbedding> embeddings = {
      timed(0, 0), timed(0, 0), timed(1, 2), timed(2, 1), timed(5, 0), timed(1, 7), timed(2, 0),
      timed(2, 2)};
  // The second embedding of chunk 0 slot 0 overwrites the first; out-of-range chunks, slots and
  // clusters (and embeddings without an assignment) are skipped.
  const std::vector<int> assignments = {1, 0, 1, 2, 0, 0, -1};
  EXPECT_EQ(M::buildChunkAssignments(segmentation, embeddings, assignments, 2),
            (std::vector<std::vector<int>>{{0, -2, -2}, {-2, -2, 1}, {-2, -2, -2}}));
}

}  // namespace
}  // namespace tessaphon
