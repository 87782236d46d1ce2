#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessaphon::clustering {

// The common length of `rows` (0 for no rows). Throws std::invalid_argument, naming `component`,
// the first row of another length and both lengths, when the rows are ragged, or when the rows
// hold more values than one flat buffer can address.
std::size_t uniformRowLength(const std::vector<std::vector<double>>& rows,
                             std::string_view component);

}  // namespace tessaphon::clustering
