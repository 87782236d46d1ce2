/*
 * Serves a fixture file that is held in memory whole, one value at a time, through a cursor that
 * only moves forward. Each count a test reads sizes its later reads, so a test must also read the
 * fields it ignores, or all later values shift.
 */
#pragma once

// Reads the reference files of tests/fixtures/clustering_oracles.py: a flat sequence of
// little-endian int64 and float64 values, in the order its writers document.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tessaphon::testing {

class OracleReader {
 public:
  explicit OracleReader(const std::string& name)
      : bytes_(readFileBytes(fixtureDir() / name)) {}

  std::int64_t integer() { return take<std::int64_t>(); }
  double real() { return take<double>(); }
  std::vector<double> reals(std::int64_t count) {
    std::vector<double> out(static_cast<std::size_t>(count));
    for (double& v : out) v = take<double>();
    return out;
  }
  std::vector<int> labels(std::int64_t count) {
    std::vector<int> out(static_cast<std::size_t>(count));
    // Labels are stored as 64-bit integers like the counts and are narrowed to int here.
    for (int& v : out) v = static_cast<int>(take<std::int64_t>());
    return out;
  }
  // count rows of `columns` doubles.
  std::vector<std::vector<double>> rows(std::int64_t count, std::int64_t columns) {
    std::vector<std::vector<double>> out(static_cast<std::size_t>(count));
    for (auto& row : out) row = reals(columns);
    return out;
  }
  bool atEnd() const { return offset_ == bytes_.size(); }

 private:
  template <typename T>
  T take() {
    // A read past the end leaves the cursor in place and yields zero, so every later 8-byte read
    // fails as well.
    if (offset_ + sizeof(T) > bytes_.size()) {
      ADD_FAILURE() << "oracle file ends early";
      return T{};
    }
    T value;
    // memcpy avoids an unaligned read, but keeps the host's byte order.
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return value;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

inline std::vector<double> flatten(const std::vector<std::vector<double>>& rows) {
  std::vector<double> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

}  // namespace tessaphon::testing
