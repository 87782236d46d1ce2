/*
 * Confirms that a list of rows forms a rectangle whose values fit one flat buffer and returns its
 * width, which callers use to size and index their matrices.
 */
#include "speech/Diarizer/Offline/Clustering/EmbeddingRows.h"

#include <stdexcept>
#include <string>

#include "platform/base/TextFormat.h"

namespace tessaphon::clustering {

std::size_t uniformRowLength(const std::vector<std::vector<double>>& rows,
                             std::string_view component) {
  // front() on an empty list is undefined, so no rows must be answered first.
  if (rows.empty()) return 0;
  const std::size_t dim = rows.front().size();
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() != dim) {
      throw std::invalid_argument(
          std::string(component) + ": every row must have " +
          text::integer(static_cast<std::int64_t>(dim)) + " values (the first row's length), row " +
          text::integer(static_cast<std::int64_t>(i)) + " has " +
          text::integer(static_cast<std::int64_t>(rows[i].size())));
    }
  }
  // The product is taken with an overflow check first: a wrapped total would look small and pass
  // the max_size() comparison. Rows of length 0 give a total of 0 and pass.
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows.size(), dim, &total) ||
      total > std::vector<double>().max_size()) {
    throw std::invalid_argument(std::string(component) + ": " +
                                text::integer(static_cast<std::int64_t>(rows.size())) +
                                " rows of " + text::integer(static_cast<std::int64_t>(dim)) +
                                " values are more than one buffer can hold");
  }
  return dim;
}

}  // namespace tessaphon::clustering
