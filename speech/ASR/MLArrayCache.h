#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// A stock of ready-made aligned arrays per shape and element type, so that a model input can be
// taken from arrays allocated in advance instead of being allocated on the inference path. The
// stock only shrinks: arrays handed out never come back, and once a key's stock is used up every
// request allocates a new array. Arrays are never cleared; callers write every value they use.
// Calls are serialised.
class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<std::int64_t> shape;
    ml::MLMultiArrayDataType dataType;
    bool operator==(const CacheKey& other) const = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };
  struct ShapeSpec {
    std::vector<std::int64_t> shape;
    ml::MLMultiArrayDataType dataType;
  };

  explicit MLArrayCache(int maxCacheSize);
  MLArrayCache(const MLArrayCache&) = delete;
  MLArrayCache& operator=(const MLArrayCache&) = delete;

  // The last stocked array of the key, or a new aligned array when the key has none. Throws the
  // allocator's PlatformError ("ANEOptimizer", -1); the cache is then unchanged.
  ml::MLMultiArrayPtr getArray(const std::vector<std::int64_t>& shape,
                               ml::MLMultiArrayDataType dataType);

  // Replaces the stock of every listed key with min(100 / count, 5) new arrays. A shape whose
  // allocation fails is logged and skipped; its previous stock stays. Never throws.
  void prewarm(const std::vector<ShapeSpec>& shapes);

  int maxCacheSize() const { return maxCacheSize_; }
  // The stock of a key, oldest first; none when the key was never stocked.
  std::optional<std::vector<ml::MLMultiArrayPtr>> stock(const CacheKey& key) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<CacheKey, std::vector<ml::MLMultiArrayPtr>, CacheKeyHash> cache_;
  const int maxCacheSize_;
  AppLogger logger_{"MLArrayCache"};
};

// The one cache of the package (capacity 100), made on first use and kept until the process ends.
MLArrayCache& sharedMLArrayCache();

}  // namespace tessaphon
