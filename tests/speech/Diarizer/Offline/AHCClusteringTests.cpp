// Agglomerative clustering: the degenerate inputs, the cosine threshold, the numbering, the
// fallback on a linkage failure, and the cut against scipy's on the oracle's embedding sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "tests/speech/Diarizer/Offline/ClusteringOracle.h"
#include "tests/speech/Diarizer/LogCapture.h"

namespace tessaphon {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AHCClusteringTest, SmallCases) {
  struct Case {
    const char* name;
    Rows rows;
    double threshold;
    Labels expected;
  } cases[] = {
      {"no rows", {}, 0.6, {}},
      {"one row", {{1, 2}}, 0.6, {0}},
      {"rows of length 0", {{}, {}, {}}, 0.6, {0, 0, 0}},
      {"identical rows", {{1, 2}, {1, 2}}, 0.6, {0, 0}},
      {"orthogonal rows: distance sqrt 2 above 0.894", {{1, 0}, {0, 1}}, 0.6, {0, 1}},
      {"scale does not matter", {{1, 0}, {5, 0}, {0, 3}}, 0.6, {0, 0, 1}},
      // A zero row lies at distance 1 from every unit row: apart at 0.894, together at 1.095.
      {"zero row apart", {{0, 0}, {1, 0}}, 0.6, {0, 1}},
      {"zero row together", {{0, 0}, {1, 0}}, 0.4, {0, 0}},
      {"threshold 1: only coinciding rows", {{1, 0}, {1, 1e-9}, {2, 0}}, 1.0, {0, 1, 0}},
      {"threshold -1: one cluster", {{1, 0}, {-1, 0}, {0, 1}}, -1.0, {0, 0, 0}},
      {"below -1 clamps to one cluster", {{1, 0}, {-1, 0}}, -3.0, {0, 0}},
      {"above 1 clamps to distance 0", {{1, 0}, {1, 0}, {0, 1}}, 1.3, {0, 0, 1}},
      {"NaN threshold: one cluster", {{1, 0}, {-1, 0}, {0, 1}}, kNaN, {0, 0, 0}},
      // Numbering follows first appearance, whatever order the tree is cut in.
      {"first appearance", {{0, 1}, {1, 0}, {0, 2}, {-1, 0}, {3, 0}}, 0.6, {0, 1, 0, 2, 1}},
  };
  AHCClustering ahc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.expected);
  }
}

TEST(AHCClusteringTest, ThresholdBecomesTheDistanceOfUnitVectors) {
  testing::LogCapture log;
  AHCClustering ahc;
  EXPECT_NEAR(ahc.convertThresholdToDistance(0.6), 0.894427190999916, 1e-15);
  EXPECT_EQ(ahc.convertThresholdToDistance(1.0), 0.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(-1.0), 2.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(kNaN), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(log.lines("OfflineAHC").empty());
  EXPECT_EQ(ahc.convertThresholdToDistance(1.5), 0.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(-2.0), 2.0);
  EXPECT_TRUE(log.contains("OfflineAHC", logging::LogType::debug,
                           "Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"));
  EXPECT_TRUE(log.contains("OfflineAHC", logging::LogType::debug,
                           "Clustering threshold -2.0 outside cosine range; clamping to [-1, 1]"));
}

TEST(AHCClusteringTest, LinkageFailureGivesEveryRowItsOwnCluster) {
  testing::LogCapture log;
  AHCClustering ahc;
  const Rows rows{{1, 0}, {1, 0}, {kNaN, 1}, {1, 0}};
  EXPECT_EQ(ahc.cluster(rows, 0.6), (Labels{0, 1, 2, 3}));
  EXPECT_TRUE(log.contains("OfflineAHC", logging::LogType::error,
                           "fastcluster failed with status 5"));
  // The stage's interval is closed on the failure path too.
  const auto marks = log.signposts();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].signpost->name, "Agglomerative Hierarchical Clustering");
  EXPECT_EQ(marks[1].signpost->phase, logging::SignpostRecord::Phase::end);
}

TEST(AHCClusteringTest, RaggedRowsAreRefusedBeforeAnyWork) {
  testing::LogCapture log;
  AHCClustering ahc;
  try {
    ahc.cluster({{1, 0, 0}, {0, 1, 0}, {0, 1}}, 0.6);
    FAIL() << "ragged rows were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "AHC clustering: every row must have 3 values (the first row's length), row 2 "
                 "has 2");
  }
  EXPECT_THROW(ahc.cluster({{}, {1}}, 0.6), std::invalid_argument);
  EXPECT_TRUE(log.signposts().empty());
}

TEST(AHCClusteringTest, DendrogramCutIsTopDownOnNodeHeights) {
  // Ids 0-3 are rows; 4 = {0, 1} at 0.5, 5 = {2, 3} at 2.0, 6 = {4, 5} at 1.0 (an inversion: the
  // root is lower than one child). Cutting at 1.0 keeps the root whole although node 5 is above
  // the cut, which a cut on the highest merge below each node would split.
  const std::vector<double> z{0, 1, 0.5, 2, 2, 3, 2.0, 2, 4, 5, 1.0, 4};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(z, 4, 1.0), (Labels{0, 0, 0, 0}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(z, 4, 0.9),
            (Labels{2, 2, 1, 0}));  // right subtree first: 3, then 2, then {0, 1}
  const std::vector<double> nanRoot{0, 1, kNaN, 2};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(nanRoot, 2, 10.0), (Labels{1, 0}));
}

TEST(AHCClusteringTest, AgreesWithScipyMonocritCut) {
  testing::OracleReader oracle("ahc_oracle.bin");
  const std::int64_t cases = oracle.integer();
  AHCClustering ahc;
  for (std::int64_t c = 0; c < cases; ++c) {
    const std::int64_t n = oracle.integer(), dim = oracle.integer();
    const double threshold = oracle.real();
    const Rows rows = oracle.rows(n, dim);
    oracle.reals(4 * (n - 1));
    const Labels expected = oracle.labels(n);
    ASSERT_EQ(ahc.cluster(rows, threshold), expected)
        << "set " << c << " (n " << n << ", dim " << dim << ", threshold " << threshold << ")";
  }
}

}  // namespace
}  // namespace tessaphon
