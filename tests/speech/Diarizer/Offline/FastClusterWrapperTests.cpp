// The plain linkage entry: its argument checks in order, the matrix it writes, and agreement to
// the bit with fastcluster's centroid linkage on a few hundred embedding sets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "tests/speech/Diarizer/Offline/ClusteringOracle.h"

namespace tessaphon {
namespace {

constexpr double kUnwritten = -7.0;

TEST(FastClusterWrapperTest, ArgumentChecksInTheirOrderWriteNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> rows{0, 1, 1, 0, 0.6, 0.8};
  const std::vector<double> nanRows{0, 1, nan, 0};
  const size_t huge = size_t{1} << 31;
  struct Case {
    const char* name;
    const double* data;
    size_t n, dim;
    bool nullOutput;
    size_t capacity;
    fastcluster_wrapper_status status;
  } cases[] = {
      {"null data", nullptr, 3, 2, false, 8, 1},
      {"null output", rows.data(), 3, 2, true, 8, 1},
      {"null output before n = 0", rows.data(), 0, 2, true, 8, 1},
      {"no rows", rows.data(), 0, 2, false, 8, 0},
      {"dim 0", rows.data(), 3, 0, false, 8, 1},
      {"dim 0 before size limit", rows.data(), huge, 0, false, 8, 1},
      {"n of 2^31", rows.data(), huge, 2, false, 8, 2},
      {"dim of 2^31", rows.data(), 3, huge, false, 8, 2},
      // Merge ids are 32-bit and reach 2n - 2: 2^30 rows are the most they can number.
      {"n above 2^30", rows.data(), (size_t{1} << 30) + 1, 2, false, 8, 2},
      {"n of 2^30 passes the size check", rows.data(), size_t{1} << 30, 2, false, 8, 3},
      {"one row", rows.data(), 1, 2, false, 0, 0},
      {"capacity below 4(n - 1)", rows.data(), 3, 2, false, 7, 3},
      {"NaN distance", nanRows.data(), 2, 2, false, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(8, kUnwritten);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.dim,
                                                   c.nullOutput ? nullptr : out.data(), c.capacity),
              c.status);
    EXPECT_EQ(out, std::vector<double>(8, kUnwritten));
  }
}

TEST(FastClusterWrapperTest, WritesMergesInMergeOrderWithNewIdsAndSizes) {
  // Two rows: one merge at their Euclidean distance.
  const std::vector<double> two{3, 0, 0, 4};
  std::vector<double> out(4, kUnwritten);
  ASSERT_EQ(fastcluster_compute_centroid_linkage(two.data(), 2, 2, out.data(), 4), 0u);
  EXPECT_EQ(out, (std::vector<double>{0, 1, 5, 2}));

  // On a line: 0 and 1 merge first (distance 1) into id 3 of size 2, whose centroid 0.5 then
  // meets 4 at distance 3.5.
  const std::vector<double> line{0, 1, 4};
  std::vector<double> z(8, kUnwritten);
  ASSERT_EQ(fastcluster_compute_centroid_linkage(line.data(), 3, 1, z.data(), 8), 0u);
  EXPECT_EQ(z, (std::vector<double>{0, 1, 1, 2, 2, 3, 3.5, 3}));

  // An inversion: the centroid of a tight pair can be closer to a third row than the pair was.
  const std::vector<double> triangle{0, 0, 2, 0, 1, 1.8};
  ASSERT_EQ(fastcluster_compute_centroid_linkage(triangle.data(), 3, 2, z.data(), 8), 0u);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[1], 1);
  EXPECT_EQ(z[2], 2);
  EXPECT_EQ(z[4], 2);
  EXPECT_EQ(z[5], 3);
  EXPECT_DOUBLE_EQ(z[6], 1.8);  // below the first merge's distance, yet written after it
  EXPECT_EQ(z[7], 3);
}

TEST(FastClusterWrapperTest, EqualsFastclusterToTheBit) {
  testing::OracleReader oracle("ahc_oracle.bin");
  const std::int64_t cases = oracle.integer();
  ASSERT_GT(cases, 0);
  for (std::int64_t c = 0; c < cases; ++c) {
    const std::int64_t n = oracle.integer(), dim = oracle.integer();
    oracle.real();  // the cut's threshold, for the clustering suite
    const std::vector<double> rows = oracle.reals(n * dim);
    const std::vector<double> expected = oracle.reals(4 * (n - 1));
    oracle.labels(n);
    std::vector<double> z(expected.size());
    ASSERT_EQ(fastcluster_compute_centroid_linkage(rows.data(), static_cast<size_t>(n),
                                                   static_cast<size_t>(dim), z.data(), z.size()),
              0u);
    for (std::size_t k = 0; k < z.size(); ++k) {
      // Bitwise: equal doubles, and no NaN slipping through as "unequal to both".
      ASSERT_EQ(std::bit_cast<std::uint64_t>(z[k]), std::bit_cast<std::uint64_t>(expected[k]))
          << "set " << c << " (n " << n << ", dim " << dim << "), merge " << k / 4 << ", column "
          << k % 4 << ": " << z[k] << " vs " << expected[k];
    }
  }
  EXPECT_TRUE(oracle.atEnd());
}

}  // namespace
}  // namespace tessaphon
