// Frame-weight resampling: the worked examples, the edges, refusals of lengths that cannot be
// interpolated, and numpy.interp at the centres of the output frames.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "speech/Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "tests/speech/Diarizer/Offline/ClusteringOracle.h"

namespace tessaphon {
namespace {

using Floats = std::vector<float>;

TEST(WeightInterpolationTest, ResamplesAtOutputFrameCentres) {
  struct Case {
    const char* name;
    Floats input;
    std::int64_t target;
    Floats expected;
  } cases[] = {
      {"upsampling clamps the first and last half frame", {0, 1}, 4, {0, 0.25f, 0.75f, 1}},
      {"halving averages pairs", {1, 3, 10, 20}, 2, {2, 15}},
      {"one value repeats", {0.4f}, 3, {0.4f, 0.4f, 0.4f}},
      {"equal lengths are returned as they are", {0.1f, 0.7f, 0.3f}, 3, {0.1f, 0.7f, 0.3f}},
      {"target 0", {1, 2}, 0, {}},
      {"negative target", {1, 2}, -3, {}},
      {"empty input", {}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WeightInterpolation::resample(c.input, c.target), c.expected);
  }
}

TEST(WeightInterpolationTest, CoefficientsOfOnePairOfLengths) {
  const WeightInterpolation::InterpolationCoefficients c(3, 5);
  EXPECT_EQ(c.outputLength, 5);
  EXPECT_EQ(c.maxIndex, 2);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.lowerWeights[i] + c.upperWeights[i], 1.0f);
    EXPECT_LE(c.lowerIndices[i], c.upperIndices[i]);
    EXPECT_LE(c.upperIndices[i], c.lowerIndices[i] + 1);
  }
  EXPECT_EQ(c.interpolate(Floats{}), Floats{});
  // The same coefficients serve any input of the length they were made for.
  EXPECT_EQ(c.interpolate(Floats{2, 2, 2}), Floats(5, 2.0f));
}

TEST(WeightInterpolationTest, RefusesLengthsItCannotInterpolate) {
  EXPECT_THROW(WeightInterpolation::InterpolationCoefficients(0, 4), std::invalid_argument);
  EXPECT_THROW(WeightInterpolation::InterpolationCoefficients(4, 0), std::invalid_argument);
  const WeightInterpolation::InterpolationCoefficients c(4, 8);
  try {
    c.interpolate(Floats{1, 2, 3});  // reading index 3 would run past the input
    FAIL() << "a short input was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Weight interpolation needs more than 3 input values, got 3");
  }
}

TEST(WeightInterpolationTest, AgreesWithNumpyInterpAndAFloat32Transcription) {
  testing::OracleReader oracle("interpolation_oracle.bin");
  const std::int64_t cases = oracle.integer();
  ASSERT_GT(cases, 0);
  for (std::int64_t c = 0; c < cases; ++c) {
    const std::int64_t n = oracle.integer(), m = oracle.integer();
    const std::vector<double> input = oracle.reals(n);
    const std::vector<double> interp = oracle.reals(m);
    const std::vector<double> single = oracle.reals(m);
    const Floats out = WeightInterpolation::resample(Floats(input.begin(), input.end()), m);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) {
      const auto at = static_cast<std::size_t>(i);
      // Positions are single precision: about 1e-7 of the length off numpy's double positions,
      // and bit for bit those of the float32 transcription.
      ASSERT_NEAR(out[at], interp[at], 6e-5) << "lengths " << n << " -> " << m << ", frame " << i;
      ASSERT_EQ(out[at], static_cast<float>(single[at]))
          << "lengths " << n << " -> " << m << ", frame " << i;
    }
  }
  EXPECT_TRUE(oracle.atEnd());
}

}  // namespace
}  // namespace tessaphon
