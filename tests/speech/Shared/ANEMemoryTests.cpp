/*
 * Exercises the memory layer behind the model inputs: tile-padded allocation, the keyed buffer
 * pool, views into existing arrays, bounded copies, feature providers that pass arrays on, and
 * prefetching. The padding rule runs through most of it, since an array's storage can be larger
 * than its element count and views and copies must respect the real layout. Pool tests tell reuse
 * from reallocation by comparing array pointers and by values left in the buffer. The prefetch
 * test places arrays against unreadable memory in a child process, so a stray read shows up as a
 * crash.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <stdexcept>
#include <thread>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {
namespace {

using ml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryUtils, StridesAndAllocationSizesFollowTheTileRule) {
  // With two or more dimensions the innermost extent is rounded up to a multiple of 16 elements,
  // and outer strides build on that. For {1, 640, 1} the 1 becomes 16, the outer stride is 640 *
  // 16 = 10240, and 10240 floats take 40960 bytes. The total is then rounded up to 64 bytes: {3,
  // 5} in float16 needs 3 * 16 * 2 = 96 and gets 128. A single dimension keeps stride 1, and an
  // empty shape still gets one 64-byte block.
  struct Case {
    Shape shape;
    MLMultiArrayDataType type;
    Shape strides;
    std::size_t bytes;
  };
  const Case cases[] = {
      {{1, 4160}, MLMultiArrayDataType::float32, {4160, 1}, 16640},
      {{1, 128}, MLMultiArrayDataType::float32, {128, 1}, 512},
      {{2, 1, 640}, MLMultiArrayDataType::float32, {640, 640, 1}, 5120},
      {{1, 640, 1}, MLMultiArrayDataType::float32, {10240, 16, 1}, 40960},
      {{1, 240000}, MLMultiArrayDataType::float32, {240000, 1}, 960000},
      {{1, 10}, MLMultiArrayDataType::float32, {16, 1}, 64},
      {{10}, MLMultiArrayDataType::float32, {1}, 64},
      {{3, 5}, MLMultiArrayDataType::float16, {16, 1}, 128},
      {{2, 3, 5}, MLMultiArrayDataType::float32, {48, 16, 1}, 384},
      {{}, MLMultiArrayDataType::float32, {}, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    EXPECT_EQ(ANEMemoryUtils::allocationBytes(c.shape, c.type), c.bytes);
    auto a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(a->strides(), c.strides);
    EXPECT_TRUE(isANEAligned(*a));
    // The extent ends at the last element, so it may be smaller than the allocation, which also
    // includes trailing padding.
    EXPECT_LE(a->extentBytes(), c.bytes);
    const auto* bytes = static_cast<const unsigned char*>(a->dataPointer());
    // Clearing must cover the whole allocation, padding included, not just the addressable
    // elements.
    for (std::size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
}

TEST(ANEMemoryUtils, NegativeAndOverflowingShapesFailWithTheAllocationError) {
  // A quarter of the range fits on its own but overflows once multiplied by the other extents, so
  // the size calculation has to check its products.
  const auto huge = std::numeric_limits<std::int64_t>::max() / 4;
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The last two would overflow while the innermost extent is rounded up to whole tiles.
  for (const Shape& shape : {Shape{-1}, Shape{2, -3}, Shape{huge, huge}, Shape{huge, 2, 3},
                             Shape{2, max}, Shape{1, 3, max - 3}}) {
    try {
      ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, false);
      ADD_FAILURE() << "no error";
    } catch (const ANEMemoryError& e) {
      EXPECT_EQ(e.kind(), ANEMemoryError::Kind::allocationFailed);
    }
  }
  ANEMemoryOptimizer optimizer;
  // Through the optimizer the same kind of bad shape surfaces as a DiarizerError, so its callers
  // need to catch a different type.
  EXPECT_THROW(optimizer.createAlignedArray({-4, 2}, MLMultiArrayDataType::float32), DiarizerError);
}

TEST(ANEMemoryOptimizer, PoolReturnsTheSameArrayUntilShapeOrTypeChanges) {
  ANEMemoryOptimizer optimizer;
  auto a = optimizer.getPooledBuffer("vad_audio_input", {1, 4160}, MLMultiArrayDataType::float32);
  // Leaves a mark that shows later whether a buffer was reused or newly allocated.
  a->data<float>()[7] = 3.5f;
  auto b = optimizer.getPooledBuffer("vad_audio_input", {1, 4160}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->data<float>()[7], 3.5f);  // not cleared

  // One key holds one array. A different shape replaces it with a new, zeroed array, so the mark
  // is gone.
  auto otherShape = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::float32);
  EXPECT_NE(otherShape, a);
  EXPECT_EQ(otherShape->data<float>()[7], 0.0f);
  auto otherType = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::int32);
  EXPECT_NE(otherType, otherShape);
  // Only the newest stays pooled.
  EXPECT_EQ(optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::int32), otherType);

  // A failed allocation leaves the pool as it was.
  EXPECT_THROW(optimizer.getPooledBuffer("vad_audio_input", {-1}, MLMultiArrayDataType::int32), DiarizerError);
  EXPECT_EQ(optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::int32), otherType);

  optimizer.clearBufferPool();
  EXPECT_NE(optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::int32), otherType);
}

TEST(ANEMemoryOptimizer, PoolIsSafeUnderConcurrentKeys) {
  // Threads ask for three keys with two alternating shapes, so the pool keeps replacing entries
  // while others read them. Every buffer handed out must have the shape and type asked for, and
  // a key asked for again with the same shape must come back as the same buffer.
  ANEMemoryOptimizer optimizer;
  constexpr int threadCount = 8;
  constexpr int rounds = 2000;
  std::atomic<int> ready{0};
  std::atomic<int> wrongShape{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      // Acts as a starting gate: each thread reports in and then waits until all eight have, so
      // that their rounds overlap.
      ready.fetch_add(1);
      while (ready.load() < threadCount) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) {
        // The shape follows the parity of t + i and the key its remainder by three, so every key
        // meets both shapes: sums 0 and 3 both ask for k0, with 16 and 17 elements.
        const Shape shape{1, 16 + (t + i) % 2};
        const auto type = i % 5 == 0 ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32;
        auto a = optimizer.getPooledBuffer("k" + std::to_string((t + i) % 3), shape, type);
        if (!a || a->shape() != shape || a->dataType() != type || !isANEAligned(*a)) {
          // Mismatches are only counted inside the threads and asserted once after the join.
          wrongShape.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongShape.load(), 0);
  for (const char* key : {"k0", "k1", "k2"}) {
    // The threads may have left another shape or type under this key, so the first call may
    // replace it. The second must then find it.
    auto first = optimizer.getPooledBuffer(key, {1, 16}, MLMultiArrayDataType::float32);
    auto again = optimizer.getPooledBuffer(key, {1, 16}, MLMultiArrayDataType::float32);
    EXPECT_EQ(first, again) << key;
  }
}

TEST(ANEMemoryOptimizer, ViewsAreCheckedAgainstTheSourceStorage) {
  ANEMemoryOptimizer optimizer;
  auto source = optimizer.createAlignedArray({3, 256}, MLMultiArrayDataType::float32);
  // A width of 256 is already a multiple of 16, so the rows have no gaps and a flat index reaches
  // all 768 elements.
  for (int i = 0; i < 768; ++i) source->data<float>()[i] = static_cast<float>(i);
  auto view = optimizer.createZeroCopyView(source, {256}, 512);  // ends exactly at the end
  EXPECT_EQ((*view)[0], 512.0);
  EXPECT_EQ((*view)[255], 767.0);
  EXPECT_EQ(view->dataPointer(), source->data<float>() + 512);
  // One element further, the view would end at 513 + 256 = 769, past the 768 available.
  EXPECT_THROW(optimizer.createZeroCopyView(source, {256}, 513), DiarizerError);
  EXPECT_THROW(optimizer.createZeroCopyView(source, {256}, -1), DiarizerError);

  // Padded rows: [1, 10] holds 10 elements but a [2, 5] view would stride 16 apart, beyond them.
  auto row = optimizer.createAlignedArray({1, 10}, MLMultiArrayDataType::float32);
  EXPECT_NO_THROW(optimizer.createZeroCopyView(row, {10}, 0));
  EXPECT_NO_THROW(optimizer.createZeroCopyView(row, {5}, 5));
  EXPECT_THROW(optimizer.createZeroCopyView(row, {2, 5}, 0), DiarizerError);

  try {
    // The utility takes the offset before the shape, unlike the optimizer, and reports its own
    // error type. The view would end at element 800.
    ANEMemoryUtils::createZeroCopyView(source, 700, {100});
    FAIL();
  } catch (const ANEMemoryError& e) {
    EXPECT_EQ(e.kind(), ANEMemoryError::Kind::invalidShape);
  }
}

TEST(ANEMemoryOptimizer, OptimizedCopyCopiesWhatFitsAndNothingElse) {
  ANEMemoryOptimizer optimizer;
  // Eight elements are padded to a row of 16 floats, so indices 8 to 15 are real storage where a
  // copy that runs too far can be seen.
  auto dst = optimizer.createAlignedArray({1, 8}, MLMultiArrayDataType::float32);
  const std::vector<float> src = {1, 2, 3, 4, 5};
  struct Case {
    std::int64_t offset;
    std::vector<float> expect;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5, 0, 0, 0}},
      {5, {0, 0, 0, 0, 0, 1, 2, 3}},  // only the room left is filled
      {8, {0, 0, 0, 0, 0, 0, 0, 0}},  // offset at the end: nothing
      {-2, {0, 0, 0, 0, 0, 0, 0, 0}},  // negative offset: nothing, never before the storage
      {100, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::fill_n(dst->data<float>(), 16, 0.0f);
    optimizer.optimizedCopy(src, *dst, c.offset);
    // At offset 5 there is room for 8 - 5 = 3 of the five source values, and the rest are dropped
    // without an error.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst->data<float>()[i], c.expect[i]) << c.offset << "/" << i;
    for (int i = 8; i < 16; ++i) EXPECT_EQ(dst->data<float>()[i], 0.0f) << "padding written";
  }
  // A deque does not promise one contiguous block, so its elements cannot be taken over as a
  // single memory range.
  std::deque<float> notContiguous = {9, 8};
  optimizer.optimizedCopy(notContiguous, *dst, 1);
  EXPECT_EQ(dst->data<float>()[1], 9.0f);
  EXPECT_EQ(dst->data<float>()[2], 8.0f);

  auto ints = optimizer.createAlignedArray({4}, MLMultiArrayDataType::int32);
  optimizer.optimizedCopy(src, *ints, 0);
  // A float source leaves an int32 destination untouched; nothing is converted.
  EXPECT_EQ(ints->data<std::int32_t>()[0], 0);

  // Rows that share storage (a broadcast stride of 0) count 12 elements over 4 floats: copies
  // stop at the storage's end, for arrays and for other collections alike.
  std::vector<float> storage(16, -1.0f);
  // The storage is larger than the four floats the array spans, so a write past them changes a
  // value the test can compare instead of leaving the vector.
  ml::MLMultiArray shared(storage.data(), {3, 4}, MLMultiArrayDataType::float32, {0, 1});
  const std::vector<float> twelve(12, 7.0f);
  const std::deque<float> twelveMore(12, 8.0f);
  optimizer.optimizedCopy(twelve, shared, 1);
  std::vector<float> expected(16, -1.0f);
  std::fill_n(expected.begin() + 1, 3, 7.0f);
  EXPECT_EQ(storage, expected);
  optimizer.optimizedCopy(twelveMore, shared, 0);
  std::fill_n(expected.begin(), 4, 8.0f);
  EXPECT_EQ(storage, expected);
  optimizer.optimizedCopy(twelve, shared, 4);  // inside the count, beyond the storage
  EXPECT_EQ(storage[4], -1.0f);
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainPassesTheOutputOnWithoutCopying) {
  auto a = ml::MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  auto b = ml::MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  ZeroCopyDiarizerFeatureProvider source({{"embeddings", ml::MLFeatureValue(a)}});
  // A missing output name yields a null provider, not an exception.
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(source, "missing", "x"), nullptr);
  auto chained = ZeroCopyDiarizerFeatureProvider::chain(
      source, "embeddings", "input", {{"input", ml::MLFeatureValue(b)}, {"mask", ml::MLFeatureValue(b)}});
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input", "mask"}));
  // The additional features also contain "input", but the chained output wins over them, and it is
  // the same array under a new name.
  EXPECT_EQ(chained->featureValue("input")->multiArrayValue(), a);

  // Three waveforms meet two masks: pairs are formed by index up to the shorter list, and the
  // third waveform is left out.
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({a, b, a}, {b, a});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]->featureValue("waveform")->multiArrayValue(), b);
  EXPECT_EQ(batch[1]->featureValue("mask")->multiArrayValue(), a);
}

// Three pages with the outer two unreadable: an array placed to end exactly at the second
// guard page faults on any read past its last element, in every build.
class GuardedPages {
 public:
  // Reserves all three pages without access and then opens only the middle one, so the guards come
  // from the same mapping and are sure to be adjacent.
  GuardedPages() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* base = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(base);
    if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
      throw std::runtime_error("mprotect failed");
    }
  }
  ~GuardedPages() { munmap(base_, 3 * page_); }
  // Where `bytes` bytes end exactly at the upper guard page.
  void* endingAtGuard(std::size_t bytes) const { return base_ + 2 * page_ - bytes; }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST(ANEMemoryUtils, PrefetchReadsOnlyWithinTheArray) {
  // In this style the child process runs the test binary again up to the death test instead of
  // carrying on from a bare fork, which is more reliable when threads have been in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GuardedPages pages;
  struct Case {
    const char* name;
    Shape shape;
    Shape strides;
    MLMultiArrayDataType type;
    std::size_t extentElements;  // from the first element to one past the last
  };
  // The padded case spans 2 * 16 + 5 = 37 elements, or 74 bytes. Its last row has no padding
  // behind it, so reading three full rows of 16 would hit the guard page. The empty case starts
  // right at the guard page, where even a single read faults.
  const Case cases[] = {
      {"dense float32", {3, 5}, {5, 1}, MLMultiArrayDataType::float32, 15},
      {"padded float16 rows", {3, 5}, {16, 1}, MLMultiArrayDataType::float16, 37},
      {"empty", {0, 4}, {4, 1}, MLMultiArrayDataType::float32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bytes = c.extentElements * ANEMemoryUtils::getElementSize(c.type);
    ml::MLMultiArray array(pages.endingAtGuard(bytes), c.shape, c.type, c.strides);
    // The child exits with 0 only if all three prefetch calls return. A read into the guard page
    // ends it by a signal, which fails this expectation without taking down the whole test run.
    EXPECT_EXIT(
        {
          prefetchToNeuralEngine(array);
          prefetchForANE(array);
          ANEMemoryUtils::prefetchForANE(array);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tessaphon
