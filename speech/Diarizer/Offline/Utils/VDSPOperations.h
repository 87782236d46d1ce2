#pragma once

#include <span>
#include <vector>

// Small vector routines on single-precision arrays, shared by both diarizers. The vectors are
// short (embeddings of a few hundred values), so plain loops that the compiler vectorises do the
// work; every function leaves its input alone and returns a new array or a scalar.
namespace tessaphon::VDSPOperations {

// Each value multiplied by 1 / max(norm, 1e-12): an all-zero vector stays all zero, an empty one
// empty.
std::vector<float> l2Normalize(std::span<const float> vector);

// max + ln(sum(exp(value - max))); negative infinity for no values. Throws std::invalid_argument
// for 2^31 values or more.
float logSumExp(std::span<const float> values);

// The product of a row-major matrix with a vector, one value per row; empty for no rows. Throws
// std::invalid_argument when the vector or any row differs in length from the first row, or when
// the row count or row length reaches 2^31.
std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                        std::span<const float> vector);

// 0 for no values.
float sum(std::span<const float> values);

}  // namespace tessaphon::VDSPOperations
