// The shared vector routines: results on small inputs, the norm floor, overflow-safe
// log-sum-exp and the refusal of mismatched matrix shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace tessaphon {
namespace {

using Vec = std::vector<float>;
namespace ops = VDSPOperations;

TEST(VDSPOperations, L2Normalize) {
  // The norm is raised to at least 1e-12 before dividing: 1e-13 / 1e-12 = 0.1. The same floor lets
  // an all-zero vector stay zero instead of turning into NaN through 0 / 0.
  const struct {
    const char* name;
    Vec input;
    Vec expected;
  } rows[] = {
      {"3-4-5", {3, 4}, {0.6f, 0.8f}},
      {"zeros stay zero", {0, 0}, {0, 0}},
      {"empty", {}, {}},
      {"norm raised to 1e-12", {1e-13f}, {0.1f}},
      {"negative", {0, -2}, {0, -1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Vec out = ops::l2Normalize(row.input);
    ASSERT_EQ(out.size(), row.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], row.expected[i]);
  }
}

TEST(VDSPOperations, LogSumExp) {
  // An empty sum is 0, and its logarithm is minus infinity.
  EXPECT_EQ(ops::logSumExp(Vec{}), -std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(ops::logSumExp(Vec{0, 0}), std::log(2.0f));
  EXPECT_EQ(ops::logSumExp(Vec{5}), 5.0f);
  // Shifting by the maximum keeps exp() from overflowing.
  EXPECT_FLOAT_EQ(ops::logSumExp(Vec{1000, 1000}), 1000.0f + std::log(2.0f));
  // The small term vanishes harmlessly: exp(-1000) underflows to 0, leaving log(0 + 1) = 0.
  EXPECT_FLOAT_EQ(ops::logSumExp(Vec{-1000, 0}), 0.0f);
}

TEST(VDSPOperations, MatrixVectorMultiply) {
  EXPECT_EQ(ops::matrixVectorMultiply({{1, 2}, {3, 4}}, Vec{1, 1}), (Vec{3, 7}));
  // Without rows there is no width to compare, so a vector of any length is accepted and the
  // result is empty. Two rows of width zero, below, still yield two sums of 0.
  EXPECT_EQ(ops::matrixVectorMultiply({}, Vec{1, 2, 3}), Vec{});
  EXPECT_EQ(ops::matrixVectorMultiply({{}, {}}, Vec{}), (Vec{0, 0}));
  EXPECT_EQ(ops::matrixVectorMultiply({{2, 0, -1}}, Vec{1, 5, 3}), (Vec{-1}));
}

// Every row is compared with the vector's length, not just the first: in the last two cases the
// first row fits and the second is too short or too long.
TEST(VDSPOperations, MatrixVectorMultiplyRefusesMismatchedShapes) {
  EXPECT_THROW(ops::matrixVectorMultiply({{1, 2}}, Vec{1}), std::invalid_argument);
  EXPECT_THROW(ops::matrixVectorMultiply({{1, 2}, {3}}, Vec{1, 1}), std::invalid_argument);
  EXPECT_THROW(ops::matrixVectorMultiply({{1}, {3, 4}}, Vec{1}), std::invalid_argument);
}

TEST(VDSPOperations, Sum) {
  EXPECT_EQ(ops::sum(Vec{}), 0.0f);
  EXPECT_EQ(ops::sum(Vec{1, 2, 3.5f}), 6.5f);
}

}  // namespace
}  // namespace tessaphon
