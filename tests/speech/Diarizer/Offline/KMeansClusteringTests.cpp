// Speaker-count bounds and k-means: the generator and its bounded draw, the fixed results of
// degenerate inputs, distinct initial centroids, reproducibility, refusals, and the labels of
// scikit-learn's Lloyd run from the same initial centroids.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "tests/speech/Diarizer/Offline/ClusteringOracle.h"
#include "tests/speech/Diarizer/LogCapture.h"

namespace tessaphon {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int>;
constexpr std::optional<int> none = std::nullopt;

TEST(SpeakerCountConstraintsTest, ResolvesBoundsForTheEmbeddingCount) {
  struct Case {
    const char* name;
    std::int64_t embeddings;
    std::optional<int> exact, min, max;
    SpeakerCountConstraints expected;
  } cases[] = {
      {"nothing given", 5, none, none, none, {none, 1, 5}},
      {"exact above the count", 5, 8, none, none, {5, 5, 5}},
      {"exact wins over bounds", 10, 3, 1, 9, {3, 3, 3}},
      {"exact 0", 10, 0, none, none, {1, 1, 1}},
      {"no embeddings", 0, none, none, none, {1, 1, 1}},
      {"minimum 0", 10, none, 0, 3, {none, 1, 3}},
      {"negative bounds", 10, none, -4, -2, {1, 1, 1}},
      {"equal bounds become exact", 10, none, 4, 4, {4, 4, 4}},
      {"minimum above the count", 3, none, 5, none, {3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeakerCountConstraints::resolve(c.embeddings, c.exact, c.min, c.max), c.expected);
  }
}

TEST(SpeakerCountConstraintsTest, MinimumAboveMaximumIsLoweredWithAWarning) {
  testing::LogCapture log;
  EXPECT_EQ(SpeakerCountConstraints::resolve(5, none, 4, 2), (SpeakerCountConstraints{2, 2, 2}));
  EXPECT_TRUE(log.contains("SpeakerCountConstraints", logging::LogType::error,
                           "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
  EXPECT_TRUE(log.contains("SpeakerCountConstraints", logging::LogType::debug,
                           "Resolved constraints: numSpeakers=2, min=2, max=2"));
  SpeakerCountConstraints::resolve(5, none, none, none);
  EXPECT_TRUE(log.contains("SpeakerCountConstraints", logging::LogType::debug,
                           "Resolved constraints: numSpeakers=nil, min=1, max=5"));
}

TEST(SpeakerCountConstraintsTest, AdjustsToTheNearestBound) {
  const SpeakerCountConstraints bounds{none, 2, 4};
  for (auto [detected, adjust, target] :
       {std::tuple{1, true, 2}, {2, false, 4}, {3, false, 4}, {4, false, 4}, {5, true, 4}}) {
    SCOPED_TRACE(detected);
    EXPECT_EQ(bounds.needsAdjustment(detected), adjust);
    if (adjust) EXPECT_EQ(bounds.targetCount(detected), target);
  }
}

TEST(KMeansClusteringTest, GeneratorAndBoundedDraw) {
  KMeansClustering::SeededRNG zero(0);
  EXPECT_EQ(zero.next(), 1442695040888963407ULL);
  EXPECT_EQ(zero.next(), 1876011003808476466ULL);

  KMeansClustering::SeededRNG small(42);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 5; ++i) draws.push_back(small.uniformBelow(10));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{5, 2, 4, 6, 6}));

  // A bound just above 2^63 rejects about half of all draws: three draws take six outputs here.
  KMeansClustering::SeededRNG large(7);
  const std::uint64_t bound = (std::uint64_t{1} << 63) + 1;
  draws.clear();
  for (int i = 0; i < 3; ++i) draws.push_back(large.uniformBelow(bound));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{8361686085855301606ULL, 2515642546267481621ULL,
                                               1276710036876732330ULL}));
  EXPECT_EQ(large.state, 2553420073753464661ULL);
}

TEST(KMeansClusteringTest, FixedResultsOfDegenerateInputs) {
  const Rows rows{{3, 4}, {0, 2}, {1, 0}};
  auto run = [](const Rows& r, int k, int limit = 100) {
    return KMeansClustering::clusterWithCentroids(r, k, limit, 1);
  };
  EXPECT_TRUE(run({}, 2).clusters.empty());
  EXPECT_EQ(run({{}, {}}, 1).clusters, (Labels{0, 0}));
  EXPECT_TRUE(run({{}, {}}, 1).centroids.empty());
  EXPECT_EQ(run(rows, 0).clusters, (Labels{0, 0, 0}));
  EXPECT_TRUE(run(rows, -1).centroids.empty());
  for (int k : {3, 4}) {  // as many clusters as rows: each row its own, not normalised
    const auto own = run(rows, k);
    EXPECT_EQ(own.clusters, (Labels{0, 1, 2}));
    EXPECT_EQ(own.centroids, rows);
  }
  // No iterations: all in cluster 0, with the initial (normalised) centroids.
  const auto none = run(rows, 2, 0);
  EXPECT_EQ(none.clusters, (Labels{0, 0, 0}));
  ASSERT_EQ(none.centroids.size(), 2u);
  for (const auto& c : none.centroids) EXPECT_NEAR(std::hypot(c[0], c[1]), 1.0, 1e-15);
}

TEST(KMeansClusteringTest, FirstAllZeroAssignmentStopsAtOnce) {
  // Two equal rows and one cluster: the first assignment equals the all-zero start.
  const auto result = KMeansClustering::clusterWithCentroids({{3, 4}, {3, 4}}, 1, 100, 9);
  EXPECT_EQ(result.clusters, (Labels{0, 0}));
  ASSERT_EQ(result.centroids.size(), 1u);
  EXPECT_NEAR(result.centroids[0][0], 0.6, 1e-15);
  EXPECT_NEAR(result.centroids[0][1], 0.8, 1e-15);
}

TEST(KMeansClusteringTest, SeparatesClustersAndRepeatsForASeed) {
  const Rows rows{{1, 0.1}, {0.1, 1}, {5, 0.4}, {0.2, 3}, {-1, 0}, {-2, 0.1}};
  const auto a = KMeansClustering::clusterWithCentroids(rows, 3, 100, 1234);
  const auto b = KMeansClustering::clusterWithCentroids(rows, 3, 100, 1234);
  EXPECT_EQ(a.clusters, b.clusters);
  EXPECT_EQ(a.centroids, b.centroids);
  // Three directions, whichever numbering the seed gives them.
  EXPECT_EQ(a.clusters[0], a.clusters[2]);
  EXPECT_EQ(a.clusters[1], a.clusters[3]);
  EXPECT_EQ(a.clusters[4], a.clusters[5]);
  EXPECT_EQ(std::set<int>(a.clusters.begin(), a.clusters.end()).size(), 3u);

  // A row of norm 1e-5 is still scaled to unit length: its cluster's centroid is (1, 0), not
  // the mean of (1, 0) and (1e-5, 0).
  const auto tiny = KMeansClustering::clusterWithCentroids({{1, 0}, {1e-5, 0}, {0, 1}}, 2, 100, 3);
  EXPECT_EQ(tiny.clusters[0], tiny.clusters[1]);
  EXPECT_NE(tiny.clusters[0], tiny.clusters[2]);
  ASSERT_EQ(tiny.centroids.size(), 2u);
  EXPECT_EQ(tiny.centroids[static_cast<std::size_t>(tiny.clusters[0])], (std::vector<double>{1, 0}));
  EXPECT_EQ(tiny.centroids[static_cast<std::size_t>(tiny.clusters[2])], (std::vector<double>{0, 1}));
}

TEST(KMeansClusteringTest, InitialCentroidsAreDistinctRows) {
  // Three copies of one direction and one other: a draw of two copies as initial centroids would
  // leave one cluster empty for good. Every seed must find both directions.
  const Rows rows{{1, 0}, {2, 0}, {1, 0}, {0, 1}};
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 100, seed);
    EXPECT_EQ(result.clusters[0], result.clusters[1]);
    EXPECT_EQ(result.clusters[0], result.clusters[2]);
    EXPECT_NE(result.clusters[0], result.clusters[3]);
  }
  // Fewer distinct rows than clusters: the duplicates are taken, and it says so.
  testing::LogCapture log;
  KMeansClustering::clusterWithCentroids({{1, 0}, {2, 0}, {0, 1}, {0, 3}}, 3, 10, 5);
  EXPECT_TRUE(log.contains("KMeansClustering", logging::LogType::error,
                           "K-Means: only 2 distinct rows for 3 clusters"));
}

TEST(KMeansClusteringTest, RefusesRaggedRowsAndNegativeLimits) {
  EXPECT_THROW(KMeansClustering::clusterWithCentroids({{1, 0}, {1}}, 1, 10, 1),
               std::invalid_argument);
  try {
    KMeansClustering::clusterWithCentroids({{1, 0}, {0, 1}, {1, 1}}, 2, -1, 1);
    FAIL() << "a negative iteration limit was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "K-Means: the iteration limit must not be negative, got -1");
  }
}

// Where no cluster runs empty the labels are scikit-learn's; where one does, a transcription's
// that re-seeds it with a row from the bounded draw of the same generator, so the labels after
// an empty cluster show which row the draw picked.
TEST(KMeansClusteringTest, AgreesWithScikitLearnLloydAndReseedsEmptyClusters) {
  testing::OracleReader oracle("kmeans_oracle.bin");
  const std::int64_t cases = oracle.integer();
  ASSERT_GT(cases, 0);
  std::int64_t emptied = 0;
  for (std::int64_t c = 0; c < cases; ++c) {
    const std::int64_t n = oracle.integer(), dim = oracle.integer(), k = oracle.integer();
    const auto seed = static_cast<std::uint64_t>(oracle.integer());
    const bool ranEmpty = oracle.integer() != 0;
    emptied += ranEmpty ? 1 : 0;
    const Rows rows = oracle.rows(n, dim);
    const Labels expected = oracle.labels(n);
    const auto result =
        KMeansClustering::clusterWithCentroids(rows, static_cast<int>(k), 100, seed);
    ASSERT_EQ(result.clusters, expected)
        << "case " << c << " (n " << n << ", dim " << dim << ", k " << k << ", seed " << seed
        << (ranEmpty ? ", a cluster ran empty)" : ")");
  }
  EXPECT_TRUE(oracle.atEnd());
  EXPECT_GE(emptied, 20);
}

}  // namespace
}  // namespace tessaphon
