// Müllner's generic clustering algorithm for vector data, in the variant for centroid linkage that
// gives every merged cluster a new id. Each active cluster keeps a candidate nearest neighbour of
// lower id and a lower bound of the distance to it; a binary heap over the bounds yields the next
// merge, and a candidate is recomputed only when the heap top's neighbour has been merged away.
// All distances are squared Euclidean until the end, when each merge distance gets one square root.
//
// Tie rules (strictly smaller replaces, >= in the sift-down) and the order of every floating-point
// operation are fixed, so the dendrogram is reproducible to the bit. Large inputs spread their
// distance computations over a few threads; each distance is still one thread's sequential sum,
// so the result does not depend on the thread count.

#include "FastClusterWrapper/FastClusterWrapper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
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

bool haveAvx2() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#endif

// Squared distances from row `a` to each of `count` rows into `out`.
void squaredDistances(const double* a, const double* const* rows, std::size_t count,
                      std::size_t dim, double* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (haveAvx2()) {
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

  std::size_t dim() const { return dim_; }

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
};

bool anyNan(const double* values, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    if (std::isnan(values[j])) return true;
  }
  return false;
}

// A few threads for one call, the caller among them. Every distance is computed by exactly one
// thread with the same instructions, so the result does not depend on how the work is split.
class WorkerPool {
 public:
  // Fewer threads when the system refuses more; the caller alone when it refuses all.
  explicit WorkerPool(unsigned threads) {
    workers_.reserve(threads);  // a failure here comes before any thread runs
    for (unsigned w = 1; w < threads; ++w) {
      try {
        workers_.emplace_back([this, w] { loop(w); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~WorkerPool() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& t : workers_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // fn(part, thread) for every part below `parts`; returns when all have run. fn must not throw.
  template <typename Fn>
  void run(std::size_t parts, Fn& fn) {
    if (workers_.empty() || parts <= 1) {
      for (std::size_t p = 0; p < parts; ++p) fn(p, 0u);
      return;
    }
    context_ = &fn;
    thunk_ = [](void* c, std::size_t p, unsigned w) { (*static_cast<Fn*>(c))(p, w); };
    parts_ = parts;
    next_.store(0, std::memory_order_relaxed);
    pending_.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    work(0);
    for (unsigned spin = 0;; ++spin) {
      const unsigned left = pending_.load(std::memory_order_acquire);
      if (left == 0) break;
      if (spin > kSpins) pending_.wait(left, std::memory_order_acquire);
    }
  }

 private:
  // Short waits between the many small jobs of one call are cheaper spun than slept.
  static constexpr unsigned kSpins = 4000;

  void work(unsigned w) {
    for (std::size_t p; (p = next_.fetch_add(1, std::memory_order_relaxed)) < parts_;) {
      thunk_(context_, p, w);
    }
  }

  void loop(unsigned w) {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t now = 0;
      for (unsigned spin = 0;; ++spin) {
        now = generation_.load(std::memory_order_acquire);
        if (now != seen) break;
        if (spin > kSpins) generation_.wait(seen, std::memory_order_acquire);
      }
      seen = now;
      if (stop_.load(std::memory_order_relaxed)) return;
      work(w);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::atomic<unsigned> pending_{0};
  void* context_ = nullptr;
  void (*thunk_)(void*, std::size_t, unsigned) = nullptr;
  std::size_t parts_ = 0;
};

// Threads for a linkage of n rows: one below a size where starting threads costs more than it
// saves, otherwise the machine's cores up to eight.
unsigned linkageThreads(Index n, std::size_t dim) {
  if (static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(dim) < 2e7) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, 8u);
}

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

struct Candidate {
  Index id;
  double distance;
};

// The state of one linkage computation besides the active list and the heap.
class Linkage {
 public:
  Linkage(Index n, CentroidDissimilarity& dist, unsigned threads)
      : n_(n), dist_(dist), pool_(threads), rows_(static_cast<std::size_t>(n)),
        scratch_(static_cast<std::size_t>(n)) {
    ids_.reserve(static_cast<std::size_t>(n));
  }

  // For i = 1 ... n - 1, the first lowest-index row at the smallest distance below i. Tiles of
  // targets against blocks of lower rows keep each block in cache while the targets pass over
  // it; each target still meets its lower rows in increasing order.
  void initialNeighbours(std::vector<Index>& nearest, std::vector<double>& bound) {
    constexpr Index targetTile = 32;
    constexpr Index rowBlock = 128;
    const std::size_t tiles = static_cast<std::size_t>((n_ - 1 + targetTile - 1) / targetTile);
    std::vector<std::vector<double>> scratch(pool_.threads(),
                                             std::vector<double>(static_cast<std::size_t>(rowBlock)));
    std::vector<std::vector<const double*>> rows(
        pool_.threads(), std::vector<const double*>(static_cast<std::size_t>(rowBlock)));
    std::atomic<bool> nan{false};
    auto tile = [&](std::size_t part, unsigned thread) {
      // The largest tiles (highest targets) first, so that threads finish together.
      const Index tileStart = 1 + static_cast<Index>(tiles - 1 - part) * targetTile;
      const Index tileEnd = std::min(n_, tileStart + targetTile);
      double* out = scratch[thread].data();
      const double** blockRows = rows[thread].data();
      for (Index blockStart = 0; blockStart < tileEnd - 1; blockStart += rowBlock) {
        for (Index i = std::max(tileStart, blockStart + 1); i < tileEnd; ++i) {
          const Index blockEnd = std::min(i, blockStart + rowBlock);
          const auto count = static_cast<std::size_t>(blockEnd - blockStart);
          for (std::size_t j = 0; j < count; ++j) {
            blockRows[j] = dist_.row(blockStart + static_cast<Index>(j));
          }
          squaredDistances(dist_.row(i), blockRows, count, dist_.dim(), out);
          if (anyNan(out, count)) nan.store(true, std::memory_order_relaxed);
          auto& best = nearest[static_cast<std::size_t>(i)];
          auto& bestDistance = bound[static_cast<std::size_t>(i)];
          std::size_t j = 0;
          if (blockStart == 0) {
            best = 0;
            bestDistance = out[0];
            j = 1;
          }
          for (; j < count; ++j) {
            if (out[j] < bestDistance) {
              bestDistance = out[j];
              best = blockStart + static_cast<Index>(j);
            }
          }
        }
      }
    };
    pool_.run(tiles, tile);
    if (nan.load()) throw NanError{};
  }

  // The first active id below `target` at the smallest distance from it; the list must hold an
  // active id below `target`.
  Candidate nearestBelow(const doubly_linked_list& active, Index target) {
    ids_.clear();
    for (Index j = active.first(); j < target; j = active.next(j)) ids_.push_back(j);
    const std::size_t count = ids_.size();
    for (std::size_t j = 0; j < count; ++j) rows_[j] = dist_.row(ids_[j]);
    const double* t = dist_.row(target);
    // Chunks of at least this many rows are worth a thread.
    constexpr std::size_t chunk = 2048;
    const std::size_t parts =
        std::min<std::size_t>(pool_.threads(), (count + chunk - 1) / chunk);
    auto part = [&](std::size_t p, unsigned) {
      const std::size_t begin = count * p / parts, end = count * (p + 1) / parts;
      squaredDistances(t, rows_.data() + begin, end - begin, dist_.dim(), scratch_.data() + begin);
    };
    pool_.run(parts, part);
    if (anyNan(scratch_.data(), count)) throw NanError{};
    Candidate best{ids_[0], scratch_[0]};
    for (std::size_t k = 1; k < count; ++k) {
      if (scratch_[k] < best.distance) best = {ids_[k], scratch_[k]};
    }
    return best;
  }

 private:
  Index n_;
  CentroidDissimilarity& dist_;
  WorkerPool pool_;
  std::vector<Index> ids_;
  std::vector<const double*> rows_;
  std::vector<double> scratch_;
};

void generic_linkage_vector_alternative(Index n, CentroidDissimilarity& dist, cluster_result& Z,
                                        unsigned threads) {
  const Index lastId = 2 * n - 2;
  std::vector<Index> nearest(static_cast<std::size_t>(lastId + 1));
  std::vector<double> bound(static_cast<std::size_t>(lastId + 1),
                            std::numeric_limits<double>::infinity());
  doubly_linked_list active(lastId + 1);
  Linkage linkage(n, dist, threads);
  linkage.initialNeighbours(nearest, bound);

  binary_min_heap heap(bound.data(), lastId + 1, n - 1, 1);
  heap.heapify();

  for (Index i = n; i <= lastId; ++i) {
    Index idx1 = heap.argmin();
    while (active.is_inactive(nearest[static_cast<std::size_t>(idx1)])) {
      const Candidate c = linkage.nearestBelow(active, idx1);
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
    const Candidate c = linkage.nearestBelow(active, i);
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
  // Merge records hold 32-bit cluster ids, and the last merge creates id 2n - 2.
  constexpr size_t rowLimit = size_t{1} << 30;
  if (n > rowLimit || dim >= limit) return 2;
  if (n == 1) return 0;
  if (output_capacity < 4 * (n - 1)) return 3;
  try {
    const auto count = static_cast<Index>(n);
    CentroidDissimilarity dist(data, count, dim);
    cluster_result Z(count - 1);
    generic_linkage_vector_alternative(count, dist, Z, linkageThreads(count, dim));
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
