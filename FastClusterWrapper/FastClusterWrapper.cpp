// Müllner's generic clustering algorithm for vector data, in the variant for centroid linkage that
// gives every merged cluster a new id. Each active cluster keeps a candidate nearest neighbour of
// lower id and a lower bound of the distance to it; a binary heap over the bounds yields the next
// merge, and a candidate is recomputed only when the heap top's neighbour has been merged away.
// All distances are squared Euclidean until the end, when each merge distance gets one square root.
//
// Tie rules (strictly smaller replaces, >= in the sift-down) and the order of every floating-point
// operation are fixed, so the dendrogram is reproducible to the bit.

#include "FastClusterWrapper/FastClusterWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Index = std::int64_t;

struct NanError {};

// Sum of squared differences, accumulated from the first element on: the order of the additions
// is part of the result, so no kernel below may reorder them. Speed comes from computing several
// sums at once instead, one independent chain per candidate.
inline double squaredDistance(const double* a, const double* b, std::size_t dim) {
  double sum = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

void squaredDistances4Scalar(const double* a, const double* const* b, std::size_t dim,
                             double* out) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double x = a[k];
    const double d0 = x - b[0][k], d1 = x - b[1][k], d2 = x - b[2][k], d3 = x - b[3][k];
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

#if defined(__x86_64__)
__attribute__((target("avx2"), always_inline)) inline __m256d addSquaredDifference(
    __m256d acc, __m256d x, __m256d column) {
  const __m256d d = _mm256_sub_pd(x, column);
  return _mm256_add_pd(acc, _mm256_mul_pd(d, d));
}

// Four lanes per group of four candidates: four consecutive elements of four rows are transposed
// in registers so that each lane adds its own row's terms in element order, exactly as the scalar
// loop does (separate multiply and add, never fused). Several groups hide the add latency.
template <int Groups>
__attribute__((target("avx2"))) void squaredDistancesAvx2(const double* a,
                                                          const double* const* b,
                                                          std::size_t dim, double* out) {
  __m256d acc[Groups];
  for (int g = 0; g < Groups; ++g) acc[g] = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    const __m256d x0 = _mm256_broadcast_sd(a + k), x1 = _mm256_broadcast_sd(a + k + 1);
    const __m256d x2 = _mm256_broadcast_sd(a + k + 2), x3 = _mm256_broadcast_sd(a + k + 3);
    for (int g = 0; g < Groups; ++g) {
      const double* const* r = b + 4 * g;
      const __m256d r0 = _mm256_loadu_pd(r[0] + k), r1 = _mm256_loadu_pd(r[1] + k);
      const __m256d r2 = _mm256_loadu_pd(r[2] + k), r3 = _mm256_loadu_pd(r[3] + k);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      __m256d v = acc[g];
      v = addSquaredDifference(v, x0, _mm256_permute2f128_pd(t0, t2, 0x20));
      v = addSquaredDifference(v, x1, _mm256_permute2f128_pd(t1, t3, 0x20));
      v = addSquaredDifference(v, x2, _mm256_permute2f128_pd(t0, t2, 0x31));
      v = addSquaredDifference(v, x3, _mm256_permute2f128_pd(t1, t3, 0x31));
      acc[g] = v;
    }
  }
  for (int g = 0; g < Groups; ++g) _mm256_storeu_pd(out + 4 * g, acc[g]);
  for (; k < dim; ++k) {
    for (int j = 0; j < 4 * Groups; ++j) {
      const double d = a[k] - b[j][k];
      out[j] += d * d;
    }
  }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#else
constexpr bool kHaveAvx2 = false;
#endif

// Squared distances from row `a` to each of `count` rows into `out`.
void squaredDistances(const double* a, const double* const* rows, std::size_t count,
                      std::size_t dim, double* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) {
    for (; i + 8 <= count; i += 8) squaredDistancesAvx2<2>(a, rows + i, dim, out + i);
    for (; i + 4 <= count; i += 4) squaredDistancesAvx2<1>(a, rows + i, dim, out + i);
  }
#endif
  for (; i + 4 <= count; i += 4) squaredDistances4Scalar(a, rows + i, dim, out + i);
  for (; i < count; ++i) out[i] = squaredDistance(a, rows[i], dim);
}

// Centroids of every cluster id: the input rows for ids below n, a store of merged centroids for
// the rest, and the number of original rows in each cluster.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* data, Index n, std::size_t dim)
      : data_(data), n_(n), dim_(dim),
        merged_(static_cast<std::size_t>(n - 1) * dim),
        size_(static_cast<std::size_t>(2 * n - 1), 1) {}

  const double* row(Index id) const {
    return id < n_ ? data_ + static_cast<std::size_t>(id) * dim_
                   : merged_.data() + static_cast<std::size_t>(id - n_) * dim_;
  }
  Index size(Index id) const { return size_[static_cast<std::size_t>(id)]; }

  // Distances from `target` to each id of `ids` (count of them) into `out`.
  void distances(Index target, const Index* ids, std::size_t count, double* out) {
    rows_.resize(count);
    for (std::size_t j = 0; j < count; ++j) rows_[j] = row(ids[j]);
    squaredDistances(row(target), rows_.data(), count, dim_, out);
    checkNan(out, count);
  }

  // Distances from `target` to the consecutive ids first, first + 1, ..., first + count - 1.
  void distancesToRange(Index target, Index first, std::size_t count, double* out) {
    rows_.resize(count);
    for (std::size_t j = 0; j < count; ++j) rows_[j] = row(first + static_cast<Index>(j));
    squaredDistances(row(target), rows_.data(), count, dim_, out);
    checkNan(out, count);
  }

  // Cluster `into` (not yet made) as the size-weighted mean of clusters a and b.
  void merge(Index a, Index b, Index into) {
    const double* xa = row(a);
    const double* xb = row(b);
    const double sa = static_cast<double>(size(a));
    const double sb = static_cast<double>(size(b));
    const double s = static_cast<double>(size(a) + size(b));
    double* out = merged_.data() + static_cast<std::size_t>(into - n_) * dim_;
    for (std::size_t k = 0; k < dim_; ++k) out[k] = (xa[k] * sa + xb[k] * sb) / s;
    size_[static_cast<std::size_t>(into)] = size(a) + size(b);
  }

 private:
  const double* data_;
  Index n_;
  std::size_t dim_;
  std::vector<double> merged_;
  std::vector<Index> size_;
  std::vector<const double*> rows_;  // scratch: the rows of one distance batch

  static void checkNan(const double* values, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
      if (std::isnan(values[j])) throw NanError{};
    }
  }
};

struct MergeRecord {
  std::int32_t a;
  std::int32_t b;
  double distance;
};

class cluster_result {
 public:
  explicit cluster_result(Index steps) { records_.reserve(static_cast<std::size_t>(steps)); }
  void append(Index a, Index b, double distance) {
    records_.push_back({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), distance});
  }
  void sqrt() {
    for (auto& r : records_) r.distance = std::sqrt(r.distance);
  }
  const std::vector<MergeRecord>& records() const { return records_; }

 private:
  std::vector<MergeRecord> records_;
};

// The active cluster ids in increasing order. Every id up to the largest one ever made is linked
// from the start; walks stop below the id being processed, so ids not yet made are never reached.
class doubly_linked_list {
 public:
  explicit doubly_linked_list(Index size)
      : next_(static_cast<std::size_t>(size + 1)), prev_(static_cast<std::size_t>(size + 1)) {
    for (Index i = 0; i < size; ++i) {
      next_[static_cast<std::size_t>(i)] = i + 1;
      prev_[static_cast<std::size_t>(i + 1)] = i;
    }
  }
  Index first() const { return first_; }
  Index next(Index id) const { return next_[static_cast<std::size_t>(id)]; }
  void remove(Index id) {
    const auto i = static_cast<std::size_t>(id);
    if (id == first_) {
      first_ = next_[i];
    } else {
      next_[static_cast<std::size_t>(prev_[i])] = next_[i];
      prev_[static_cast<std::size_t>(next_[i])] = prev_[i];
    }
    next_[i] = 0;
  }
  bool is_inactive(Index id) const { return next_[static_cast<std::size_t>(id)] == 0; }

 private:
  Index first_ = 0;
  std::vector<Index> next_;
  std::vector<Index> prev_;
};

// Min-heap of ids keyed by an outside value array, which is never moved.
class binary_min_heap {
 public:
  // Holds `size` ids first, first + 1, ... in that order (not yet a heap).
  binary_min_heap(double* values, Index capacity, Index size, Index first)
      : A_(values), I_(static_cast<std::size_t>(capacity)), R_(static_cast<std::size_t>(capacity)),
        size_(size) {
    for (Index k = 0; k < size; ++k) {
      I_[static_cast<std::size_t>(k)] = k + first;
      R_[static_cast<std::size_t>(k + first)] = k;
    }
  }

  void heapify() {
    for (Index k = size_ / 2; k > 0;) update_geq_(--k);
  }
  Index argmin() const { return I_[0]; }
  void update_geq(Index id) { update_geq_(R_[static_cast<std::size_t>(id)]); }

  void remove(Index id) {
    --size_;
    const Index pos = R_[static_cast<std::size_t>(id)];
    const Index moved = I_[static_cast<std::size_t>(size_)];
    I_[static_cast<std::size_t>(pos)] = moved;
    R_[static_cast<std::size_t>(moved)] = pos;
    if (A_[moved] <= A_[id]) {
      update_leq_(pos);
    } else {
      update_geq_(pos);
    }
  }

  void replace(Index oldId, Index newId, double value) {
    const Index pos = R_[static_cast<std::size_t>(oldId)];
    R_[static_cast<std::size_t>(newId)] = pos;
    I_[static_cast<std::size_t>(pos)] = newId;
    const bool smaller = value <= A_[oldId];
    A_[newId] = value;
    if (smaller) {
      update_leq_(pos);
    } else {
      update_geq_(pos);
    }
  }

 private:
  double H(Index k) const { return A_[I_[static_cast<std::size_t>(k)]]; }

  void heap_swap(Index a, Index b) {
    const Index ia = I_[static_cast<std::size_t>(a)], ib = I_[static_cast<std::size_t>(b)];
    I_[static_cast<std::size_t>(a)] = ib;
    I_[static_cast<std::size_t>(b)] = ia;
    R_[static_cast<std::size_t>(ib)] = a;
    R_[static_cast<std::size_t>(ia)] = b;
  }

  void update_geq_(Index k) {
    for (Index j = 2 * k + 1; j < size_; j = 2 * k + 1) {
      if (H(j) >= H(k)) {
        ++j;
        if (j >= size_ || H(j) >= H(k)) break;
      } else if (j + 1 < size_ && H(j + 1) < H(j)) {
        ++j;
      }
      heap_swap(k, j);
      k = j;
    }
  }

  void update_leq_(Index k) {
    while (k > 0) {
      const Index parent = (k - 1) / 2;
      if (!(H(k) < H(parent))) break;
      heap_swap(k, parent);
      k = parent;
    }
  }

  double* A_;
  std::vector<Index> I_;  // heap position -> id
  std::vector<Index> R_;  // id -> heap position
  Index size_;
};

// Lower-id neighbours of `target` among the active ids below it, the first strictly closest one
// wins. Returns (nearest, squared distance); the list must hold an active id below `target`.
struct Candidate {
  Index id;
  double distance;
};

Candidate nearestBelow(CentroidDissimilarity& dist, const doubly_linked_list& active,
                       Index target, std::vector<Index>& ids, std::vector<double>& scratch) {
  ids.clear();
  for (Index j = active.first(); j < target; j = active.next(j)) ids.push_back(j);
  scratch.resize(ids.size());
  dist.distances(target, ids.data(), ids.size(), scratch.data());
  Candidate best{ids[0], scratch[0]};
  for (std::size_t k = 1; k < ids.size(); ++k) {
    if (scratch[k] < best.distance) best = {ids[k], scratch[k]};
  }
  return best;
}

void generic_linkage_vector_alternative(Index n, CentroidDissimilarity& dist, cluster_result& Z) {
  const Index lastId = 2 * n - 2;
  std::vector<Index> nearest(static_cast<std::size_t>(lastId + 1));
  std::vector<double> bound(static_cast<std::size_t>(lastId + 1),
                            std::numeric_limits<double>::infinity());
  doubly_linked_list active(lastId + 1);
  std::vector<Index> ids;
  ids.reserve(static_cast<std::size_t>(n));
  std::vector<double> scratch(static_cast<std::size_t>(n));

  // Initial candidates: every row against all rows of lower index. Tiles of targets against
  // blocks of lower rows keep each block in cache while the targets pass over it; each target
  // still meets its lower rows in increasing order, so ties go to the lowest index.
  constexpr Index targetTile = 32;
  constexpr Index rowBlock = 128;
  for (Index tileStart = 1; tileStart < n; tileStart += targetTile) {
    const Index tileEnd = std::min(n, tileStart + targetTile);
    for (Index blockStart = 0; blockStart < tileEnd - 1; blockStart += rowBlock) {
      for (Index i = std::max(tileStart, blockStart + 1); i < tileEnd; ++i) {
        const Index blockEnd = std::min(i, blockStart + rowBlock);
        const auto count = static_cast<std::size_t>(blockEnd - blockStart);
        dist.distancesToRange(i, blockStart, count, scratch.data());
        auto& best = nearest[static_cast<std::size_t>(i)];
        auto& bestDistance = bound[static_cast<std::size_t>(i)];
        std::size_t j = 0;
        if (blockStart == 0) {
          best = 0;
          bestDistance = scratch[0];
          j = 1;
        }
        for (; j < count; ++j) {
          if (scratch[j] < bestDistance) {
            bestDistance = scratch[j];
            best = blockStart + static_cast<Index>(j);
          }
        }
      }
    }
  }

  binary_min_heap heap(bound.data(), lastId + 1, n - 1, 1);
  heap.heapify();

  for (Index i = n; i <= lastId; ++i) {
    Index idx1 = heap.argmin();
    while (active.is_inactive(nearest[static_cast<std::size_t>(idx1)])) {
      const Candidate c = nearestBelow(dist, active, idx1, ids, scratch);
      nearest[static_cast<std::size_t>(idx1)] = c.id;
      bound[static_cast<std::size_t>(idx1)] = c.distance;
      heap.update_geq(idx1);
      idx1 = heap.argmin();
    }
    const Index idx2 = nearest[static_cast<std::size_t>(idx1)];
    active.remove(idx1);
    active.remove(idx2);
    Z.append(idx1, idx2, bound[static_cast<std::size_t>(idx1)]);
    if (i == lastId) break;

    dist.merge(idx1, idx2, i);
    const Candidate c = nearestBelow(dist, active, i, ids, scratch);
    nearest[static_cast<std::size_t>(i)] = c.id;
    if (idx2 < active.first()) {
      heap.remove(active.first());
    } else {
      heap.remove(idx2);
    }
    heap.replace(idx1, i, c.distance);
  }
}

void generateSciPyDendrogram(const cluster_result& Z, Index n, double* output) {
  std::vector<double> sizes(static_cast<std::size_t>(n - 1));
  auto sizeOf = [&](Index id) { return id < n ? 1.0 : sizes[static_cast<std::size_t>(id - n)]; };
  Index k = 0;
  for (const MergeRecord& r : Z.records()) {
    const Index a = r.a < r.b ? r.a : r.b;
    const Index b = r.a < r.b ? r.b : r.a;
    const double size = sizeOf(a) + sizeOf(b);
    double* row = output + 4 * k;
    row[0] = static_cast<double>(a);
    row[1] = static_cast<double>(b);
    row[2] = r.distance;
    row[3] = size;
    sizes[static_cast<std::size_t>(k)] = size;
    ++k;
  }
}

}  // namespace

extern "C" fastcluster_wrapper_status fastcluster_compute_centroid_linkage(
    const double* data, size_t n, size_t dim, double* output, size_t output_capacity) {
  if (data == nullptr || output == nullptr) return 1;
  if (n == 0) return 0;
  if (dim == 0) return 1;
  constexpr size_t limit = size_t{1} << 31;
  if (n >= limit || dim >= limit) return 2;
  if (n == 1) return 0;
  if (output_capacity < 4 * (n - 1)) return 3;
  try {
    const auto count = static_cast<Index>(n);
    CentroidDissimilarity dist(data, count, dim);
    cluster_result Z(count - 1);
    generic_linkage_vector_alternative(count, dist, Z);
    Z.sqrt();
    generateSciPyDendrogram(Z, count, output);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NanError&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
