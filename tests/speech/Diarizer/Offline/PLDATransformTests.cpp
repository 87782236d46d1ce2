// The PLDA transform: projections in input order across batch boundaries, the length checks
// that come before any prediction, the checks of the model's output, the warm-up that may fail,
// cancellation, and the cosine score.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <stop_token>
#include <vector>

#include "platform/net/HttpSession.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "tests/speech/Diarizer/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using Embeddings = std::vector<std::vector<float>>;

ml::MLModelPtr fixtureModel(const std::string& name) {
  ml::MLModelConfiguration configuration;
  configuration.intraOpThreads = 1;
  return ml::MLModel::load(testing::fixtureDir() / name, configuration);
}

// Embedding i: value (i + 1) * (d + 1) in the first half, i in the second, so the fixture's
// projection (first half minus second half) gives (i + 1) * (d + 1) - i at position d.
Embeddings numbered(int count) {
  Embeddings out;
  for (int i = 0; i < count; ++i) {
    std::vector<float> e(256, static_cast<float>(i));
    for (int d = 0; d < 128; ++d) e[d] = static_cast<float>((i + 1) * (d + 1));
    out.push_back(e);
  }
  return out;
}

void expectProjections(const std::vector<std::vector<double>>& rows, int count) {
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(rows[i].size(), 128u);
    for (int d = 0; d < 128; ++d) {
      ASSERT_EQ(rows[i][d], static_cast<double>((i + 1) * (d + 1) - i)) << i << ", " << d;
    }
  }
}

void expectError(const std::function<void()>& call, OfflineDiarizationError::Kind kind,
                 const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(PLDATransformTest, ProjectsInInputOrderAcrossBatches) {
  const PLDATransform plda(fixtureModel("plda_rho.mlmodelc"), {});
  EXPECT_TRUE(plda.transform(Embeddings{}).empty());
  for (int count : {1, 31, 32, 33, 70}) {
    SCOPED_TRACE(count);
    expectProjections(plda.transform(numbered(count)), count);
  }
  const auto one = plda.transform(std::span<const float>(numbered(3)[2]));
  EXPECT_EQ(one, plda.transform(numbered(3))[2]);
  EXPECT_EQ(plda.embeddingDimension(), 256);
  EXPECT_EQ(plda.rhoDimension(), 128);
  EXPECT_EQ(plda.maxBatchSize(), 32);
}

TEST(PLDATransformTest, LengthsAreCheckedBeforeAnyPrediction) {
  // A model that fails every prediction shows that none was attempted: the length error wins.
  const PLDATransform plda(fixtureModel("plda_rho_renamed.mlmodelc"), {});
  Embeddings embeddings = numbered(5);
  embeddings[2].resize(255);
  expectError([&] { plda.transform(embeddings); },
              OfflineDiarizationError::Kind::invalidConfiguration,
              "Expected 256-dim embeddings, got 255");
  expectError([&] { plda.transform(std::span<const float>(embeddings[2])); },
              OfflineDiarizationError::Kind::invalidConfiguration,
              "Expected 256-dim embedding, got 255");
}

TEST(PLDATransformTest, OutputsOfAnotherFormAreRefused) {
  struct Case {
    const char* model;
    std::string message;
  } cases[] = {
      {"plda_rho_renamed.mlmodelc", "PldaRho model did not produce rho output"},
      {"plda_rho_float64.mlmodelc",
       "PldaRho rho output must hold 3 x 128 float32 values, got double of shape 3x128"},
      {"plda_rho_narrow.mlmodelc",
       "PldaRho rho output must hold 3 x 128 float32 values, got float32 of shape 3x64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const PLDATransform plda(fixtureModel(c.model), {});
    expectError([&] { plda.transform(numbered(3)); },
                OfflineDiarizationError::Kind::processingFailed, c.message);
  }
}

TEST(PLDATransformTest, FailedWarmupIsLoggedAndSkipped) {
  testing::LogCapture log;
  const PLDATransform plda(fixtureModel("plda_rho_batch2.mlmodelc"), {});
  expectProjections(plda.transform(numbered(2)), 2);
  const auto lines = log.lines("OfflinePLDA");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, logging::LogType::debug);
  EXPECT_EQ(lines[0].message.rfind("PLDA warmup skipped due to error: ", 0), 0u);

  // One warm-up per call, however many batches follow: 33 embeddings make one warm-up, then a
  // call of 32 and a call of 1. The probe adds each call's batch size to the rows it returns and
  // fails the all-zero warm-up, so every warm-up leaves a line.
  log.clear();
  const PLDATransform probe(fixtureModel("plda_rho_probe.mlmodelc"), {});
  const auto rows = probe.transform(numbered(33));
  ASSERT_EQ(rows.size(), 33u);
  for (int i = 0; i < 33; ++i) {
    const double batch = i < 32 ? 32.0 : 1.0;
    for (int d = 0; d < 128; ++d) {
      ASSERT_EQ(rows[i][d], (i + 1) * (d + 1) - i + batch) << i << ", " << d;
    }
  }
  const auto probeLines = log.lines("OfflinePLDA");
  ASSERT_EQ(probeLines.size(), 1u);
  EXPECT_EQ(probeLines[0].message.rfind("PLDA warmup skipped due to error: ", 0), 0u);
}

TEST(PLDATransformTest, StopRequestEndsTheCallBeforeTheNextBatch) {
  const PLDATransform plda(fixtureModel("plda_rho.mlmodelc"), {});
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(plda.transform(numbered(3), source.get_token()), net::CancellationError);
}

TEST(PLDATransformTest, CopiesShareTheModelAndKeepPsi) {
  const std::vector<double> psi{8.0, 0.5, 3.25};  // any length is carried as given
  const PLDATransform plda(fixtureModel("plda_rho.mlmodelc"), psi);
  const PLDATransform copy = plda;
  EXPECT_EQ(copy.phiParameters(), psi);
  EXPECT_EQ(copy.pldaRhoModel(), plda.pldaRhoModel());
  expectProjections(copy.transform(numbered(2)), 2);
}

TEST(PLDATransformTest, ScoreIsTheCosineOf128ValueVectors) {
  std::vector<double> a(128), negated(128), zero(128, 0.0), other(128, 0.0);
  for (int i = 0; i < 128; ++i) {
    a[i] = 0.5 + i;
    negated[i] = -a[i];
  }
  other[0] = 1.0;
  EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-15);
  EXPECT_NEAR(PLDATransform::score(a, negated), -1.0, 1e-15);
  EXPECT_NEAR(PLDATransform::score(a, other), 0.5 / std::sqrt(std::inner_product(
                                                        a.begin(), a.end(), a.begin(), 0.0)),
              1e-15);
  EXPECT_EQ(PLDATransform::score(zero, a), 0.0);
  const std::vector<double> short1(127, 1.0), short2(127, 1.0);
  EXPECT_EQ(PLDATransform::score(short1, short2), 0.0);
  EXPECT_EQ(PLDATransform::score(a, short1), 0.0);
}

}  // namespace
}  // namespace tessaphon
