// VBx refinement: agreement with a float64 numpy transcription, the warm start and its
// smoothing, the stopping rule, the fallbacks for degenerate input, refusals, and the
// re-clustering when the speaker count leaves the caller's bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "speech/ASR/ASRTypes.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "tests/speech/Diarizer/Offline/ClusteringOracle.h"
#include "tests/speech/Diarizer/LogCapture.h"

namespace tessaphon {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int>;

VBxClustering makeVBx(std::vector<double> phi, int maxIterations = 20, double tolerance = 1e-4) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults();
  config.vbx.maxIterations = maxIterations;
  config.vbx.convergenceTolerance = tolerance;
  // VBx reads only the psi vector of the transform; no projection runs.
  return VBxClustering(config, PLDATransform(nullptr, std::move(phi)));
}

// Two well separated groups of frames in 4 dimensions.
Rows twoGroups() {
  Rows rows;
  for (int i = 0; i < 6; ++i) {
    const double sign = i < 3 ? 1.0 : -1.0;
    rows.push_back({sign * 3.0 + 0.1 * i, sign * 2.0, 0.5 * i, -sign});
  }
  return rows;
}

TEST(VBxClusteringTest, AgreesWithANumpyTranscription) {
  testing::OracleReader oracle("vbx_oracle.bin");
  const std::int64_t cases = oracle.integer();
  ASSERT_GT(cases, 0);
  for (std::int64_t c = 0; c < cases; ++c) {
    const std::int64_t T = oracle.integer(), D = oracle.integer(), S = oracle.integer();
    const int iterations = static_cast<int>(oracle.integer());
    const double eps = oracle.real();
    oracle.reals(2);  // Fa, Fb: the presets
    const Rows x = oracle.rows(T, D);
    const std::vector<double> phi = oracle.reals(D);
    const Labels labels = oracle.labels(T);
    const Rows gamma = oracle.rows(T, S);
    const std::vector<double> pi = oracle.reals(S);
    const std::vector<double> elbos = oracle.reals(oracle.integer());
    SCOPED_TRACE("case " + std::to_string(c));

    const VBxOutput out = makeVBx(phi, iterations, eps).refine(x, labels);
    ASSERT_EQ(out.numClusters, S);
    ASSERT_EQ(out.gamma.size(), static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t s = 0; s < S; ++s) {
        ASSERT_NEAR(out.gamma[t][s], gamma[t][s], 1e-9) << "frame " << t << ", speaker " << s;
      }
    }
    ASSERT_EQ(out.pi.size(), pi.size());
    for (std::int64_t s = 0; s < S; ++s) EXPECT_NEAR(out.pi[s], pi[s], 1e-9);
    ASSERT_EQ(out.elbos.size(), elbos.size());
    for (std::size_t i = 0; i < elbos.size(); ++i) {
      EXPECT_NEAR(out.elbos[i], elbos[i], 1e-9 * std::max(1.0, std::abs(elbos[i])));
    }
    EXPECT_FALSE(out.wasAdjusted);
    EXPECT_FALSE(out.originalClusterCount);
  }
}

TEST(VBxClusteringTest, OneInitialClusterConvergesOnTheSecondIteration) {
  const VBxOutput out = makeVBx(std::vector<double>(4, 2.0)).refine(twoGroups(), Labels(6, 5));
  EXPECT_EQ(out.numClusters, 1);
  EXPECT_EQ(out.gamma, Rows(6, {1.0}));
  EXPECT_EQ(out.pi, std::vector<double>{1.0});
  ASSERT_EQ(out.elbos.size(), 2u);
  EXPECT_EQ(out.elbos[0], out.elbos[1]);
  EXPECT_EQ(out.hardClusters, std::vector<Labels>{Labels(6, 0)});
}

TEST(VBxClusteringTest, WarmStartIsTheSmoothedInitialLabels) {
  // No iterations: softmax of 7 times the one-hot rows; label 3 is clamped to the last column.
  const VBxOutput out =
      makeVBx(std::vector<double>(4, 1.0), 0).refine(twoGroups(), Labels{0, 0, 3, 3, 0, 3});
  const double high = 1.0 / (1.0 + std::exp(-7.0));
  EXPECT_EQ(out.numClusters, 2);
  ASSERT_EQ(out.gamma.size(), 6u);
  EXPECT_NEAR(out.gamma[0][0], high, 1e-15);
  EXPECT_NEAR(out.gamma[0][1], 1.0 - high, 1e-15);
  EXPECT_NEAR(out.gamma[2][1], high, 1e-15);
  EXPECT_EQ(out.pi, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(out.elbos.empty());
  EXPECT_EQ(out.hardClusters, std::vector<Labels>{(Labels{0, 0, 1, 1, 0, 1})});

  // No labels at all: uniform responsibilities, one speaker.
  const VBxOutput uniform = makeVBx(std::vector<double>(4, 1.0), 0).refine(twoGroups(), {});
  EXPECT_EQ(uniform.numClusters, 1);
  EXPECT_EQ(uniform.hardClusters, std::vector<Labels>{Labels(6, 0)});
}

TEST(VBxClusteringTest, RefinesAWrongWarmStartAndStopsOnASmallChange) {
  // Two groups of 40 frames around opposite centres; frames 0 and 79 start in the other group's
  // cluster, and VBx moves them back.
  Rows rows;
  Labels labels, truth;
  for (int i = 0; i < 80; ++i) {
    const double sign = i < 40 ? 1.0 : -1.0;
    std::vector<double> row(8);
    for (int d = 0; d < 8; ++d) row[d] = sign * 4.0 + std::sin(1.7 * i + d);
    rows.push_back(row);
    truth.push_back(i < 40 ? 0 : 1);
    labels.push_back(truth.back());
  }
  labels[0] = 1;
  labels[79] = 0;
  const VBxOutput out = makeVBx(std::vector<double>(8, 4.0), 50).refine(rows, labels);
  EXPECT_EQ(out.hardClusters, std::vector<Labels>{truth});
  ASSERT_GE(out.elbos.size(), 2u);
  EXPECT_LT(out.elbos.size(), 50u);
  EXPECT_LT(std::abs(out.elbos.back() - out.elbos[out.elbos.size() - 2]), 1e-4);
  for (std::size_t i = 1; i + 1 < out.elbos.size(); ++i) {
    EXPECT_GE(std::abs(out.elbos[i] - out.elbos[i - 1]), 1e-4) << "stopped late at " << i;
  }

  // A fall of the objective is as large a change as a rise: the test is on its size. With a psi
  // this large, 1 + (Fa/Fb) Ns psi overflows as soon as a speaker holds more than 2.1 frames,
  // which happens after the first iteration: the objective drops from finite to -inf and stays
  // there (no change ever counts as small), so the iterations run to the limit.
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults();
  config.clustering.warmStartFa = 1.0;
  config.clustering.warmStartFb = 1.0;
  const VBxClustering falling(
      config, PLDATransform(nullptr, {std::numeric_limits<double>::max() / 2.1}));
  const VBxOutput fell = falling.refine({{3.0}, {1.0}, {0.0}, {-1.0}}, Labels{0, 0, 1, 1});
  ASSERT_EQ(fell.elbos.size(), 20u);
  EXPECT_TRUE(std::isfinite(fell.elbos[0]));
  EXPECT_EQ(fell.elbos[1], -std::numeric_limits<double>::infinity());
}

TEST(VBxClusteringTest, TiedSpeakersGiveTheLowerIndex) {
  // Four equal frames split evenly between two speakers: the two speakers see the same
  // statistics, every frame ends exactly half and half, and the hard label is the lower index.
  const Rows rows(4, {1.0, -0.5, 2.0, 0.25});
  const VBxOutput out = makeVBx(std::vector<double>(4, 2.0)).refine(rows, Labels{0, 1, 1, 0});
  ASSERT_EQ(out.gamma.size(), 4u);
  for (const auto& row : out.gamma) EXPECT_EQ(row, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(out.hardClusters, std::vector<Labels>{Labels(4, 0)});
}

TEST(VBxClusteringTest, PhiOfAnotherLengthFallsBackToOnes) {
  testing::LogCapture log;
  const Labels labels{0, 0, 1, 1, 1, 0};
  const VBxOutput wrong = makeVBx({2.0, 3.0}).refine(twoGroups(), labels);
  const VBxOutput ones = makeVBx(std::vector<double>(4, 1.0)).refine(twoGroups(), labels);
  EXPECT_EQ(wrong.gamma, ones.gamma);
  EXPECT_EQ(wrong.elbos, ones.elbos);
  EXPECT_TRUE(log.contains("OfflineVBx", logging::LogType::error,
                           "PLDA psi dimension (2) mismatches rho dimension (4); falling back to "
                           "identity"));
  EXPECT_TRUE(log.contains("OfflineVBx", logging::LogType::debug,
                           "VBx warm start clusters: 2 histogram: [0: 3, 1: 3]"));
  // Entries of psi at or below 1e-12 (zero, negative) count as 1e-12.
  const VBxOutput floored = makeVBx({-1.0, 0.0, 2.0, 3.0}).refine(twoGroups(), labels);
  const VBxOutput tiny = makeVBx({1e-12, 1e-12, 2.0, 3.0}).refine(twoGroups(), labels);
  EXPECT_EQ(floored.gamma, tiny.gamma);
  EXPECT_EQ(floored.elbos, tiny.elbos);
}

TEST(VBxClusteringTest, EmptyInputGivesTheEmptyOutput) {
  testing::LogCapture log;
  const VBxClustering vbx = makeVBx({});
  for (const Rows& rows : {Rows{}, Rows{{}, {}}}) {
    const VBxOutput out = vbx.refine(rows, {});
    EXPECT_TRUE(out.gamma.empty());
    EXPECT_TRUE(out.hardClusters.empty());
    EXPECT_EQ(out.numClusters, 0);
  }
  EXPECT_TRUE(log.contains("OfflineVBx", logging::LogType::error,
                           "VBx received empty feature vectors"));
}

TEST(VBxClusteringTest, RefusesInputOutsideItsRangeBeforeAnyWork) {
  testing::LogCapture log;
  const Rows rows = twoGroups();
  EXPECT_THROW(makeVBx(std::vector<double>(4, 1.0)).refine({{1, 2}, {1}}, Labels{0, 0}),
               std::invalid_argument);
  try {
    makeVBx(std::vector<double>(4, 1.0)).refine(rows, Labels(7, 0));
    ADD_FAILURE() << "more labels than frames were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "VBx: 7 initial labels for 6 frames");
  }
  EXPECT_THROW(makeVBx(std::vector<double>(4, 1.0), -1).refine(rows, Labels(6, 0)),
               std::invalid_argument);
  EXPECT_TRUE(log.lines("OfflineVBx").empty());
  EXPECT_TRUE(log.signposts().empty());
}

TEST(VBxClusteringTest, IndicesMustFitThirtyTwoBits) {
  EXPECT_EQ(makeBlasIndex(2147483647, "VBx frame count"), 2147483647);
  try {
    makeBlasIndex(std::int64_t{1} << 31, "VBx frame count");
    ADD_FAILURE() << "2^31 fit";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.message(), "VBx frame count exceeds supported range");
  }
}

TEST(VBxClusteringTest, SpeakerCountOutsideTheBoundsIsReclustered) {
  testing::LogCapture log;
  const VBxClustering vbx = makeVBx(std::vector<double>(4, 1.0));
  const Rows rows = twoGroups();
  const SpeakerCountConstraints bounds{std::nullopt, 2, 4};

  const VBxOutput adjusted = vbx.refineWithConstraints(rows, rows, Labels(6, 0), bounds, 11);
  EXPECT_EQ(adjusted.numClusters, 2);
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 1);
  ASSERT_EQ(adjusted.hardClusters.size(), 1u);
  const Labels& k = adjusted.hardClusters[0];
  EXPECT_EQ(k, (Labels{k[0], k[0], k[0], 1 - k[0], 1 - k[0], 1 - k[0]}));
  EXPECT_EQ(adjusted.centroids.size(), 2u);
  EXPECT_EQ(adjusted.gamma, Rows(6, {1.0}));  // VBx's own posteriors stay
  EXPECT_TRUE(log.contains("OfflineVBx", logging::LogType::info,
                           "Speaker count 1 outside bounds [2, 4]; re-clustering to 2"));

  const Labels three{0, 1, 2, 0, 1, 2};
  const VBxOutput inside = vbx.refineWithConstraints(rows, rows, three, bounds, 11);
  const VBxOutput plain = vbx.refine(rows, three);
  EXPECT_FALSE(inside.wasAdjusted);
  EXPECT_EQ(inside.hardClusters, plain.hardClusters);
  EXPECT_EQ(inside.numClusters, 3);
  EXPECT_TRUE(inside.centroids.empty());
  EXPECT_EQ(vbx.refineWithConstraints(rows, rows, three, std::nullopt).gamma, plain.gamma);
}

// The bounds apply to the clusters VBx keeps, not to those it started from: at Fa = 1 a cluster
// warm-started on part of one group dies out (its prior falls far below 1e-7).
TEST(VBxClusteringTest, TheBoundsCountTheClustersThatSurvive) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults();
  config.clustering.warmStartFa = 1.0;
  const VBxClustering vbx(config, PLDATransform(nullptr, std::vector<double>(4, 1.0)));
  Rows oneGroup;
  for (int i = 0; i < 6; ++i) oneGroup.push_back({3.0 + 0.1 * i, 2.0, 0.5 * (i % 2), -1.0});
  struct Case {
    const char* name;
    Rows rows;
    Labels start;
    int survivors;
    SpeakerCountConstraints bounds;
    std::optional<int> adjustedFrom;  // none: VBx's result stands
  };
  const Case cases[] = {
      {"two started, one survives, two wanted", oneGroup, {0, 0, 0, 1, 1, 1}, 1,
       {std::nullopt, 2, 4}, 1},
      {"three started, two survive, at most two wanted", twoGroups(), {0, 0, 2, 1, 1, 1}, 2,
       {std::nullopt, 1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VBxOutput plain = vbx.refine(c.rows, c.start);
    ASSERT_EQ(VBxClustering::survivingClusterCount(plain), c.survivors);
    ASSERT_GT(plain.numClusters, c.survivors);
    const VBxOutput out = vbx.refineWithConstraints(c.rows, c.rows, c.start, c.bounds, 11);
    EXPECT_EQ(out.wasAdjusted, c.adjustedFrom.has_value());
    EXPECT_EQ(out.originalClusterCount, c.adjustedFrom);
    EXPECT_EQ(out.pi, plain.pi);
    if (c.adjustedFrom) {
      EXPECT_EQ(out.numClusters, c.bounds.minSpeakers);
      EXPECT_EQ(out.centroids.size(), static_cast<std::size_t>(c.bounds.minSpeakers));
    } else {
      EXPECT_EQ(out.hardClusters, plain.hardClusters);
      EXPECT_TRUE(out.centroids.empty());
    }
  }
}

TEST(VBxClusteringTest, ASurvivingClusterHasAPriorAbove1e7) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> pi;
    int numClusters;
    int survivors;
  };
  for (const Case& c : {Case{{0.5, nan, 1e-7, 2e-7, 0.0}, 5, 2},
                        Case{{nan, nan}, 2, 0},
                        Case{{}, 3, 3}}) {  // VBx did not run: the labels' count stands
    VBxOutput out;
    out.pi = c.pi;
    out.numClusters = c.numClusters;
    EXPECT_EQ(VBxClustering::survivingClusterCount(out), c.survivors) << c.pi.size();
  }
}

}  // namespace
}  // namespace tessaphon
