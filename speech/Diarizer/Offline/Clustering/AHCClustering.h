#pragma once

// First speaker clustering of the offline diarizer: agglomerative clustering with centroid linkage
// on L2-normalised embeddings, cut where two clusters' centroids are further apart than two unit
// vectors with the given cosine similarity.
//
//   AHCClustering ahc;
//   std::vector<int> labels = ahc.cluster(embeddings, 0.6);  // 0, 1, ... by first appearance

#include <cstddef>
#include <span>
#include <vector>

#include "platform/log/Signposter.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

class AHCClustering {
 public:
  AHCClustering();

  // One cluster number per row, numbered in order of first appearance. Every row must have the
  // first row's length (std::invalid_argument otherwise, before any work). A linkage failure (a
  // NaN in the input, for one) is logged and gives every row its own cluster.
  std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                           double threshold) const;

  // The Euclidean distance between two unit vectors of cosine similarity `threshold` (clamped to
  // [-1, 1]); NaN gives +infinity, one cluster for everything.
  double convertThresholdToDistance(double threshold) const;

  // Top-down cut of a linkage matrix (count - 1 rows of 4): a cluster is a maximal subtree whose
  // root merged at a height <= distanceThreshold. Labels are in traversal order, not renumbered.
  static std::vector<int> assignmentsFromDendrogram(std::span<const double> linkage,
                                                    std::size_t count, double distanceThreshold);

  const AppLogger& logger() const { return logger_; }
  const logging::Signposter& signposter() const { return signposter_; }

 private:
  static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                               std::size_t dimension);
  static std::vector<int> remapClusterIds(const std::vector<int>& labels);

  AppLogger logger_;
  logging::Signposter signposter_;
};

}  // namespace tessaphon
