/*
 * Groups rows by direction: each row is scaled to unit length, then assignment to the nearest
 * centroid and recomputation of the centroids alternate until the labels stop changing or the
 * iteration limit is reached. Trivial inputs are answered before a seed is drawn or a matrix
 * built. One generator is passed by reference through the initial shuffle and the re-seeding of
 * empty clusters, so the order of its draws is part of what makes a seeded run repeatable.
 */
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

#include <sys/random.h>

#include <Eigen/Core>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Offline/Clustering/DiarizationSignposts.h"
#include "speech/Diarizer/Offline/Clustering/EmbeddingRows.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

const AppLogger& kmeansLogger() {
  static const AppLogger logger("KMeansClustering");
  return logger;
}

const logging::Signposter& kmeansSignposter() {
  static const logging::Signposter signposter = makeDiarizationSignposter();
  return signposter;
}

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// continues from the bytes already filled until all eight are there. Other errors throw, so a
// partly filled seed is not returned.
std::uint64_t secureRandomSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t got = 0;
  while (got < sizeof seed) {
    const ssize_t r = getrandom(bytes + got, sizeof seed - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  return seed;
}

// Divides each row by its Euclidean length, so {3, 4} with length 5 becomes {0.6, 0.8}. A row of
// length 1e-10 or less is copied unchanged, which avoids dividing by zero.
RowMatrix normalizeEmbeddings(const std::vector<std::vector<double>>& rows, std::size_t dim) {
  RowMatrix out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(dim));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double sumOfSquares = 0.0;
    for (double v : rows[i]) sumOfSquares += v * v;
    const double norm = std::sqrt(sumOfSquares);
    for (std::size_t k = 0; k < dim; ++k) {
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) =
          norm > 1e-10 ? rows[i][k] / norm : rows[i][k];
    }
  }
  return out;
}

// The first k rows of a shuffled order whose values differ from every centroid taken before:
// two equal initial centroids would leave one cluster empty from the start. Only when the rows
// hold fewer than k distinct values are duplicates taken, in shuffled order.
RowMatrix initializeCentroids(const RowMatrix& rows, int k, KMeansClustering::SeededRNG& rng) {
  const auto n = static_cast<std::size_t>(rows.rows());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Fisher-Yates shuffle: position i swaps with one of the n - i positions from i to the end,
  // itself included. The last position has no choice left, so n rows use n - 1 calls of
  // uniformBelow.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto r = static_cast<std::size_t>(rng.uniformBelow(n - i));
    std::swap(order[i], order[i + r]);
  }
  RowMatrix centroids(k, rows.cols());
  std::vector<bool> taken(n, false);
  int count = 0;
  for (std::size_t i = 0; i < n && count < k; ++i) {
    const auto row = rows.row(static_cast<Eigen::Index>(order[i]));
    bool duplicate = false;
    // The comparison is exact and made on normalised rows, so {1, 0} and {2, 0} count as
    // duplicates.
    for (int c = 0; c < count && !duplicate; ++c) duplicate = centroids.row(c) == row;
    if (duplicate) continue;
    centroids.row(count++) = row;
    taken[i] = true;
  }
  if (count < k) {
    kmeansLogger().warning("K-Means: only " + text::integer(count) + " distinct rows for " +
                           text::integer(k) + " clusters");
    for (std::size_t i = 0; i < n && count < k; ++i) {
      // taken is indexed by position in the shuffled order, not by row number, in this loop as in
      // the one above.
      if (!taken[i]) centroids.row(count++) = rows.row(static_cast<Eigen::Index>(order[i]));
    }
  }
  return centroids;
}

// The strict comparison gives a tie to the lowest centroid index, which keeps the labels
// deterministic. The squared distance orders centroids as the distance would, without a square
// root.
void assignToCentroids(const RowMatrix& rows, const RowMatrix& centroids,
                       std::vector<int>& assignment) {
  for (Eigen::Index i = 0; i < rows.rows(); ++i) {
    int best = 0;
    double bestDistance = std::numeric_limits<double>::max();
    const auto row = rows.row(i);
    for (Eigen::Index c = 0; c < centroids.rows(); ++c) {
      const double d = (row - centroids.row(c)).squaredNorm();
      if (d < bestDistance) {
        bestDistance = d;
        best = static_cast<int>(c);
      }
    }
    assignment[static_cast<std::size_t>(i)] = best;
  }
}

// Rebuilds the centroids in place as the means of their rows. Every label must lie in [0, k), and
// counts must already have k entries, since both are used as indices without a check.
void updateCentroids(const RowMatrix& rows, const std::vector<int>& assignment, int k,
                     KMeansClustering::SeededRNG& rng, RowMatrix& centroids,
                     std::vector<std::int64_t>& counts) {
  centroids.setZero();
  std::fill(counts.begin(), counts.end(), 0);
  for (Eigen::Index i = 0; i < rows.rows(); ++i) {
    const int c = assignment[static_cast<std::size_t>(i)];
    centroids.row(c) += rows.row(i);
    ++counts[static_cast<std::size_t>(c)];
  }
  for (int c = 0; c < k; ++c) {
    const std::int64_t count = counts[static_cast<std::size_t>(c)];
    if (count > 0) {
      centroids.row(c) *= 1.0 / static_cast<double>(count);
    } else {
      // A cluster without rows has no mean, so it restarts on a randomly picked row. This draw
      // advances the shared generator and so affects later draws.
      const auto pick = rng.uniformBelow(static_cast<std::uint64_t>(rows.rows()));
      centroids.row(c) = rows.row(static_cast<Eigen::Index>(pick));
    }
  }
}

std::vector<std::vector<double>> toRows(const RowMatrix& m) {
  std::vector<std::vector<double>> out(static_cast<std::size_t>(m.rows()));
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    // Row-major storage keeps the values of one row contiguous, so a pointer range copies it; with
    // column-major storage the same range would mix rows.
    out[static_cast<std::size_t>(r)].assign(m.row(r).data(), m.row(r).data() + m.cols());
  }
  return out;
}

}  // namespace

// Scales a 64-bit draw to the range by taking the high half of x * bound, which also relies on the
// generator's high bits, stronger than its low ones. Products whose low half is under 2^64 mod
// bound are redrawn to even out the results. For bound 3 that remainder is 1, so a low half of 0
// is rejected. The remainder is less than bound, so the costly division is skipped when low >=
// bound.
std::uint64_t KMeansClustering::SeededRNG::uniformBelow(std::uint64_t bound) {
  std::uint64_t x = next();
  unsigned __int128 m = static_cast<unsigned __int128>(x) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    const std::uint64_t t = (0 - bound) % bound;  // 2^64 mod bound
    while (low < t) {
      x = next();
      m = static_cast<unsigned __int128>(x) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(
    const std::vector<std::vector<double>>& embeddings, int numClusters, int maxIterations,
    std::optional<std::uint64_t> seed) {
  if (maxIterations < 0) {
    throw std::invalid_argument("K-Means: the iteration limit must not be negative, got " +
                                text::integer(maxIterations));
  }
  const std::size_t dim = clustering::uniformRowLength(embeddings, "K-Means");
  ScopedSignpostInterval interval(kmeansSignposter(), "KMeans Clustering");
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  // Without dimensions or a positive cluster count there is nothing to compare, so all rows share
  // cluster 0 and the centroid list is empty.
  if (dim == 0 || numClusters < 1) return {std::vector<int>(n, 0), {}};
  if (static_cast<std::size_t>(numClusters) >= n) {
    Result own{std::vector<int>(n), embeddings};
    std::iota(own.clusters.begin(), own.clusters.end(), 0);
    return own;
  }

  SeededRNG rng(seed ? *seed : secureRandomSeed());
  const RowMatrix rows = normalizeEmbeddings(embeddings, dim);
  RowMatrix centroids = initializeCentroids(rows, numClusters, rng);
  std::vector<int> previous(n, 0);
  std::vector<int> assignment(n, 0);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(numClusters));
  for (int i = 0; i < maxIterations; ++i) {
    assignToCentroids(rows, centroids, assignment);
    if (assignment == previous) return {assignment, toRows(centroids)};
    // After the swap, previous holds the newest labels and assignment the old ones, which the next
    // assignToCentroids overwrites in full, so no copy is needed.
    previous.swap(assignment);
    updateCentroids(rows, previous, numClusters, rng, centroids, counts);
    // The first warning comes at i = 81, reported as iteration 82; a run that uses a limit of 100
    // in full logs 19 of them.
    if (i > 80) {
      kmeansLogger().warning("K-Means slow convergence at iteration " + text::integer(i + 1));
    }
  }
  return {previous, toRows(centroids)};
}

}  // namespace tessaphon
