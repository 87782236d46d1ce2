/*
 * Hands out arrays from a map of per-key stacks guarded by one mutex. Prewarming fills the stacks,
 * requests pop from them, and a request that finds its stack missing or empty falls through to the
 * aligned allocator. Shape and element type together form the key, so the hash and the equality
 * must cover the same two fields.
 */
#include "speech/ASR/MLArrayCache.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "speech/ASR/ANEOptimizer.h"

namespace tessaphon {

namespace {

// Mixes the running seed into each step, so the order of values counts: shapes {1, 80} and {80, 1}
// normally hash differently.
void hashInto(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::string shapeList(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += text::integer(shape[i]);
  }
  return out + "]";
}

}  // namespace

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  std::size_t seed = 0;
  hashInto(seed, key.shape.size());
  for (auto dimension : key.shape) hashInto(seed, std::hash<std::int64_t>()(dimension));
  hashInto(seed, static_cast<std::size_t>(key.dataType));
  return seed;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

ml::MLMultiArrayPtr MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                           ml::MLMultiArrayDataType dataType) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  if (it != cache_.end() && !it->second.empty()) {
    // The pointer moves out before its slot is popped, so the cache keeps no reference. The
    // emptied key stays in the map, and `stock` then reports an empty list rather than none.
    auto array = std::move(it->second.back());
    it->second.pop_back();
    return array;
  }
  return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::prewarm(const std::vector<ShapeSpec>& shapes) {
  std::lock_guard lock(mutex_);
  logger_.info("Pre-warming cache with " + text::integer(static_cast<std::int64_t>(shapes.size())) +
               " shapes");
  // This return also protects the division below from a zero count. With 8 shapes, 100 / 8 = 12 is
  // capped to 5 each; with 30 shapes each gets 3.
  if (shapes.empty()) return;
  // A fixed budget of 100 arrays in all, at most 5 per shape.
  const std::size_t perShape = std::min<std::size_t>(100 / shapes.size(), 5);
  for (const auto& spec : shapes) {
    std::vector<ml::MLMultiArrayPtr> arrays;
    arrays.reserve(perShape);
    try {
      for (std::size_t i = 0; i < perShape; ++i) {
        arrays.push_back(ANEOptimizer::createANEAlignedArray(spec.shape, spec.dataType));
      }
    } catch (const std::exception& error) {
      logger_.error("Failed to pre-warm shape " + shapeList(spec.shape) + ": " +
                    localizedDescription(error));
      // Arrays already made for this shape are released with the local vector, and the loop goes
      // on to the next shape.
      continue;
    }
    cache_[CacheKey{spec.shape, spec.dataType}] = std::move(arrays);
  }
}

std::optional<std::vector<ml::MLMultiArrayPtr>> MLArrayCache::stock(const CacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

MLArrayCache& sharedMLArrayCache() {
  // Never destroyed: background prewarm tasks may still reach it while the process exits.
  static auto* cache = new MLArrayCache(100);
  return *cache;
}

}  // namespace tessaphon
