/*
 * Computes norms, softmax normalisers and matrix products with simple loops over floats.
 * Normalisation and the matrix product both rest on one dot product, which trusts its callers to
 * pass equal lengths, so the public functions settle lengths first. Nothing is kept between calls.
 */
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tessaphon::VDSPOperations {

namespace {

// The sizes the vector library takes are signed 32-bit counts.
constexpr std::size_t kMaxCount = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// The length comes from the first argument alone, so the second must be at least as long.
float dot(std::span<const float> a, std::span<const float> b) {
  float total = 0;
  for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
  return total;
}

}  // namespace

std::vector<float> l2Normalize(std::span<const float> vector) {
  if (vector.empty()) return {};
  const float norm = std::sqrt(dot(vector, vector));
  // The floor keeps the division finite for a zero vector. For {3, 4} the norm is 5, the factor
  // 0.2 and the result {0.6, 0.8}.
  const float factor = 1.0f / std::max(norm, 1e-12f);
  std::vector<float> out(vector.size(), 0.0f);
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = vector[i] * factor;
  return out;
}

float logSumExp(std::span<const float> values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  if (values.size() > kMaxCount) {
    throw std::invalid_argument("logSumExp: 2^31 values or more");
  }
  float m = values[0];
  for (float v : values) {
    if (v > m) m = v;
  }
  float total = 0;
  // Shifting by the maximum makes the largest exponent 0, so large scores cannot overflow: {1000,
  // 1000} gives 1000 + ln 2, while exp(1000) alone would be infinite in a float.
  for (float v : values) total += std::exp(v + -m);
  return m + std::log(total);
}

std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                        std::span<const float> vector) {
  if (matrix.empty()) return {};
  const std::size_t n = matrix.front().size();
  if (vector.size() != n) {
    throw std::invalid_argument("matrixVectorMultiply: vector length differs from the row length");
  }
  if (matrix.size() > kMaxCount || n > kMaxCount) {
    throw std::invalid_argument("matrixVectorMultiply: dimensions of 2^31 or more");
  }
  // All rows are checked before any product, because dot reads as many vector elements as the row
  // has.
  for (const auto& row : matrix) {
    if (row.size() != n) {
      throw std::invalid_argument("matrixVectorMultiply: rows of unequal length");
    }
  }
  std::vector<float> out(matrix.size(), 0.0f);
  if (n == 0) return out;
  for (std::size_t r = 0; r < matrix.size(); ++r) out[r] = dot(matrix[r], vector);
  return out;
}

float sum(std::span<const float> values) {
  float total = 0;
  for (float v : values) total += v;
  return total;
}

}  // namespace tessaphon::VDSPOperations
