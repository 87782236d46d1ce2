/*
 * Groups embeddings by direction: rows are scaled to unit length, merged into a tree by centroid
 * linkage, and the tree is cut at a distance derived from a cosine threshold. Unit length is what
 * lets the Euclidean merge heights be compared with that distance. The cut numbers clusters in
 * traversal order, so a last pass renumbers them by first appearance. Empty, zero-width and
 * single-row inputs are answered before the linkage runs.
 */
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Offline/Clustering/DiarizationSignposts.h"
#include "speech/Diarizer/Offline/Clustering/EmbeddingRows.h"

namespace tessaphon {

AHCClustering::AHCClustering()
    : logger_("OfflineAHC"), signposter_(makeDiarizationSignposter()) {}

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
  const std::size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const std::size_t dim = clustering::uniformRowLength(embeddingFeatures, "AHC clustering");
  if (dim == 0) return std::vector<int>(n, 0);
  if (n == 1) return {0};

  ScopedSignpostInterval interval(signposter_, "Agglomerative Hierarchical Clustering");
  const std::vector<double> normalized = normalizeFeatures(embeddingFeatures, dim);
  // Joining n rows takes n - 1 merges, with four values per merge; the cut reads the two joined
  // nodes and the height.
  std::vector<double> linkage(4 * (n - 1), 0.0);
  const fastcluster_wrapper_status status = fastcluster_compute_centroid_linkage(
      normalized.data(), n, dim, linkage.data(), linkage.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + text::integer(status));
    std::vector<int> own(n);
    std::iota(own.begin(), own.end(), 0);
    return own;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(assignmentsFromDendrogram(linkage, n, distance));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     std::size_t dimension) {
  std::vector<double> flat(rows.size() * dimension);
  double* out = flat.data();
  for (const auto& row : rows) {
    double sumOfSquares = 0.0;
    for (std::size_t k = 0; k < dimension; ++k) sumOfSquares += row[k] * row[k];
    // A zero row stays zero; a NaN sum also takes the 0 branch, and NaN * 0 keeps the NaN, which
    // the linkage then reports.
    const double scale = sumOfSquares > 0 ? 1.0 / std::sqrt(sumOfSquares) : 0.0;
    for (std::size_t k = 0; k < dimension; ++k) out[k] = row[k] * scale;
    out += dimension;
  }
  return flat;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  // Handled first, because clamping does not remove a NaN. Any merge height that is a number is <=
  // infinity, so the cut then takes the whole tree as one cluster.
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (threshold < -1.0 || threshold > 1.0) {
    logger_.debug("Clustering threshold " + text::platformDouble(threshold) +
                  " outside cosine range; clamping to [-1, 1]");
  }
  const double c = std::clamp(threshold, -1.0, 1.0);
  // For unit vectors the squared distance is 2 - 2c. A threshold of 0.6 gives sqrt(0.8), about
  // 0.894; 1 gives 0 and -1 gives 2.
  return std::sqrt(std::max(0.0, 2.0 - 2.0 * c));
}

std::vector<int> AHCClustering::assignmentsFromDendrogram(std::span<const double> linkage,
                                                          std::size_t count,
                                                          double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  const auto n = static_cast<std::int64_t>(count);
  // Ids below n are input rows, and id n + i is the cluster made by merge i. With 4 rows, node 5
  // is merge 1 and starts at linkage[4], and the root is node 6, the last merge.
  auto left = [&](std::int64_t node) { return static_cast<std::int64_t>(linkage[4 * (node - n)]); };
  auto right = [&](std::int64_t node) {
    return static_cast<std::int64_t>(linkage[4 * (node - n) + 1]);
  };
  auto height = [&](std::int64_t node) { return linkage[4 * (node - n) + 2]; };
  const std::int64_t root = 2 * n - 2;
  auto valid = [&](std::int64_t id) { return id >= 0 && id <= root; };

  std::vector<int> labels(count, -1);
  int nextLabel = 0;
  // An explicit stack keeps a long chain of merges from using up the call stack. The right child
  // is pushed last and so is visited first.
  std::vector<std::int64_t> stack{root};
  std::vector<std::int64_t> subtree;
  while (!stack.empty()) {
    const std::int64_t id = stack.back();
    stack.pop_back();
    if (!valid(id)) continue;
    if (id < n) {
      if (labels[static_cast<std::size_t>(id)] < 0) labels[static_cast<std::size_t>(id)] = nextLabel++;
      continue;
    }
    // Heights further down are not compared: centroid linkage can merge at a lower height than an
    // earlier merge, so a child may lie above the cut while its parent does not. Example with 3
    // rows and a cut of 0.894: rows 0 and 1 merge at 0.2 into node 3, then 2 and 3 merge at 1.5.
    // The root is split, node 3 gives rows 0 and 1 label 0, and row 2 gets label 1.
    if (height(id) <= distanceThreshold) {
      subtree.assign(1, id);
      while (!subtree.empty()) {
        const std::int64_t s = subtree.back();
        subtree.pop_back();
        if (!valid(s)) continue;
        if (s < n) {
          labels[static_cast<std::size_t>(s)] = nextLabel;
        } else {
          subtree.push_back(left(s));
          subtree.push_back(right(s));
        }
      }
      ++nextLabel;
    } else {  // above the cut, or NaN
      stack.push_back(left(id));
      stack.push_back(right(id));
    }
  }
  // Rows the walk did not reach, as when a node id is out of range, each become a cluster of their
  // own.
  for (int& label : labels) {
    if (label < 0) label = nextLabel++;
  }
  return labels;
}

std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& labels) {
  std::unordered_map<int, int> renumbered;
  std::vector<int> out;
  out.reserve(labels.size());
  for (int label : labels) {
    // The map's size before insertion is the next free number, and a known label keeps its first
    // one: 2, 0, 2, 1 becomes 0, 1, 0, 2.
    const auto [it, inserted] = renumbered.try_emplace(label, static_cast<int>(renumbered.size()));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace tessaphon
