#pragma once

// Lloyd's k-means on L2-normalised rows, for forcing a clustering into a given number of
// speakers. Runs are reproducible from a seed: a 64-bit linear congruential generator shuffles
// the rows for the initial centroids and re-seeds clusters that run empty.
//
//   auto [clusters, centroids] = KMeansClustering::clusterWithCentroids(rows, 3, 100, seed);

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaphon {

class KMeansClustering {
 public:
  struct SeededRNG {
    std::uint64_t state;
    explicit SeededRNG(std::uint64_t seed) : state(seed) {}
    // The next state, which is also the output.
    std::uint64_t next() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state;
    }
    // Uniform in [0, bound), bound >= 1, without modulo bias (multiply and reject).
    std::uint64_t uniformBelow(std::uint64_t bound);
  };

  struct Result {
    std::vector<int> clusters;                   // one cluster index per row
    std::vector<std::vector<double>> centroids;  // numClusters rows
  };

  // Clusters `embeddings` into numClusters groups. Rows must share the first row's length and the
  // iteration limit must not be negative (std::invalid_argument otherwise, before any work).
  // Without a seed, one is drawn from the system's secure random source. With numClusters >= the
  // number of rows, every row is its own cluster and its own (unnormalised) centroid.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                     int numClusters, int maxIterations,
                                     std::optional<std::uint64_t> seed);

 private:
  KMeansClustering() = delete;
};

}  // namespace tessaphon
