/*
 * Converts between nested row lists and one flat row-major matrix, whose width is taken from the
 * first row; longer rows are cut to it.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"

#include <algorithm>

namespace tessaphon {

FrameMatrix::FrameMatrix(std::initializer_list<std::initializer_list<float>> rows)
    : rows_(rows.size()), columns_(rows.size() == 0 ? 0 : rows.begin()->size()) {
  // Zero-filling first pads short rows: {{1, 2, 3}, {4}} is stored as 1, 2, 3, 4, 0, 0.
  values_.assign(rows_ * columns_, 0.0f);
  std::size_t r = 0;
  for (const auto& row : rows) {
    std::copy_n(row.begin(), std::min(row.size(), columns_), values_.begin() + r * columns_);
    ++r;
  }
}

FrameMatrix FrameMatrix::fromRows(const std::vector<std::vector<float>>& rows) {
  // The empty check matters because front() on an empty vector is undefined.
  FrameMatrix matrix(rows.size(), rows.empty() ? 0 : rows.front().size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::copy_n(rows[r].begin(), std::min(rows[r].size(), matrix.columns_), matrix[r].begin());
  }
  return matrix;
}

std::vector<std::vector<float>> FrameMatrix::toRows() const {
  std::vector<std::vector<float>> out(rows_);
  for (std::size_t r = 0; r < rows_; ++r) out[r].assign((*this)[r].begin(), (*this)[r].end());
  return out;
}

}  // namespace tessaphon
