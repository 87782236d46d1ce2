/*
 * Checks a cache that is stocked with arrays per shape and element type and then hands them out.
 * The tests compare array pointers to tell a stocked array from a new one, and look at the
 * remaining stock through a key of shape and type. Where logging matters, a recording backend is
 * installed before the cache is used and its lines are read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/base/PlatformError.h"
#include "platform/log/RecordingBackend.h"
#include "speech/ASR/MLArrayCache.h"

namespace tessaphon {
namespace {

using ml::MLMultiArrayDataType;
using Key = MLArrayCache::CacheKey;

// Same shape and type as the first entry of recogniserShapes, so this key finds the stock which
// that entry creates.
const Key kWindow{{1, 240000}, MLMultiArrayDataType::float32};

std::vector<MLArrayCache::ShapeSpec> recogniserShapes() {
  return {{{1, 240000}, MLMultiArrayDataType::float32},
          {{1}, MLMultiArrayDataType::int32},
          {{2, 1, 640}, MLMultiArrayDataType::float32}};
}

// Keeps only the cache's own category, so lines logged by other code through the same backend
// cannot upset the comparisons.
std::vector<std::string> messages(const logging::RecordingBackend& backend) {
  std::vector<std::string> out;
  for (const auto& e : backend.entries()) {
    if (e.category == "MLArrayCache") out.push_back(e.message);
  }
  return out;
}

TEST(MLArrayCache, HandsOutTheStockLastFirstThenAllocates) {
  MLArrayCache cache(100);
  cache.prewarm(recogniserShapes());
  for (const auto& spec : recogniserShapes()) {
    EXPECT_EQ(cache.stock({spec.shape, spec.dataType})->size(), 5u);
  }
  // A copy of the list taken before any array is handed out; the calls below empty the cache's
  // list but not this one.
  const auto stocked = *cache.stock(kWindow);
  for (int i = 4; i >= 0; --i) {
    auto array = cache.getArray({1, 240000}, MLMultiArrayDataType::float32);
    EXPECT_EQ(array, stocked[i]);
    // Aligned as every recogniser input is.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
  }
  auto sixth = cache.getArray({1, 240000}, MLMultiArrayDataType::float32);
  EXPECT_EQ(std::find(stocked.begin(), stocked.end(), sixth), stocked.end());
  EXPECT_EQ(sixth->shape(), (std::vector<std::int64_t>{1, 240000}));
  // A used-up stock stays present but empty, unlike a shape that was never prewarmed, which has no
  // stock at all.
  ASSERT_TRUE(cache.stock(kWindow).has_value());
  EXPECT_TRUE(cache.stock(kWindow)->empty());
}

TEST(MLArrayCache, OtherShapesAndTypesNeverTouchTheStock) {
  MLArrayCache cache(100);
  cache.prewarm(recogniserShapes());
  auto a = cache.getArray({1, 120000}, MLMultiArrayDataType::float32);
  auto b = cache.getArray({1, 120000}, MLMultiArrayDataType::float32);
  EXPECT_NE(a, b);
  EXPECT_FALSE(cache.stock({{1, 120000}, MLMultiArrayDataType::float32}).has_value());
  // The shape equals the stocked window and only the type differs, so taking from the stock here
  // would return float32 memory for a float16 request.
  auto half = cache.getArray({1, 240000}, MLMultiArrayDataType::float16);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(cache.stock(kWindow)->size(), 5u);
}

TEST(MLArrayCache, PrewarmSharesAFixedBudgetAndReplacesEarlierStock) {
  auto backend = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scope(backend);
  struct Case {
    std::size_t shapes;
    std::size_t perShape;
  };
  // The expected counts fit an equal share of the 100 arrays, rounded down and capped at 5: 100 /
  // 30 = 3, 100 / 101 = 0, and a single shape gets 5 rather than 100. A share of 0 still leaves an
  // entry for the shape.
  for (auto c : {Case{30, 3}, Case{101, 0}, Case{1, 5}}) {
    MLArrayCache cache(100);
    std::vector<MLArrayCache::ShapeSpec> specs;
    for (std::size_t i = 0; i < c.shapes; ++i) {
      specs.push_back({{1, static_cast<std::int64_t>(i + 1)}, MLMultiArrayDataType::float32});
    }
    cache.prewarm(specs);
    for (const auto& spec : specs) {
      ASSERT_TRUE(cache.stock({spec.shape, spec.dataType}).has_value()) << c.shapes;
      EXPECT_EQ(cache.stock({spec.shape, spec.dataType})->size(), c.perShape) << c.shapes;
    }
  }

  // Drops the lines logged by the loop above, so the next check sees just the empty prewarm.
  backend->clear();
  MLArrayCache cache(100);
  cache.prewarm({});
  EXPECT_EQ(messages(*backend), std::vector<std::string>{"Pre-warming cache with 0 shapes"});

  cache.prewarm({recogniserShapes()[0]});
  const auto first = *cache.stock(kWindow);
  cache.prewarm({recogniserShapes()[0]});
  const auto second = *cache.stock(kWindow);
  // Five and not ten: a second prewarm replaces the stock instead of adding to it, and none of the
  // earlier arrays may turn up again.
  ASSERT_EQ(second.size(), 5u);
  for (const auto& array : second) {
    EXPECT_EQ(std::find(first.begin(), first.end(), array), first.end());
  }
}

TEST(MLArrayCache, AllocationFailuresAreLoggedOrThrown) {
  auto backend = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scope(backend);
  MLArrayCache cache(100);
  cache.prewarm({recogniserShapes()[0]});
  const auto before = *cache.stock(kWindow);
  // The bad shape is skipped; the window's stock is replaced by the same prewarm.
  cache.prewarm({{{-1, 3}, MLMultiArrayDataType::float32}, recogniserShapes()[0]});
  EXPECT_FALSE(cache.stock({{-1, 3}, MLMultiArrayDataType::float32}).has_value());
  EXPECT_EQ(cache.stock(kWindow)->size(), 5u);
  // The size alone would be 5 with the old stock too; the differing pointers show that the valid
  // shape was still prewarmed after the bad one failed.
  EXPECT_NE(*cache.stock(kWindow), before);
  const auto lines = messages(*backend);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failed to pre-warm shape [-1, 3]: Failed to allocate ANE-aligned memory"),
            lines.end());

  // Prewarming logs the failure and goes on, but a direct request has no array to return, so the
  // error reaches the caller.
  try {
    cache.getArray({-1, 3}, MLMultiArrayDataType::float32);
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.domain(), "ANEOptimizer");
    EXPECT_EQ(e.code(), -1);
  }
}

TEST(MLArrayCache, OneSharedInstance) {
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
  EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLArrayCache, KeysDifferInShapeOrType) {
  MLArrayCache::CacheKeyHash hash;
  const Key a{{1, 2}, MLMultiArrayDataType::float32};
  const Key b{{2, 1}, MLMultiArrayDataType::float32};
  const Key c{{1, 2}, MLMultiArrayDataType::int32};
  EXPECT_EQ(a, (Key{{1, 2}, MLMultiArrayDataType::float32}));
  // Equal keys must hash alike for a hashed lookup to find them. The hashes of unequal keys are
  // not compared, since collisions are allowed.
  EXPECT_EQ(hash(a), hash(Key{{1, 2}, MLMultiArrayDataType::float32}));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
}

}  // namespace
}  // namespace tessaphon
