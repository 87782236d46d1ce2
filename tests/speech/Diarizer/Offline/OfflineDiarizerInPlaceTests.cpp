// The sample-array entry of the offline diarizer reads the caller's samples where they are: a
// run allocates no copy of the whole recording. A suite of its own, since it replaces the
// global allocation functions (or, under the address sanitizer, hooks its allocator) to watch
// for such a copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "tests/speech/Diarizer/Offline/OfflineRecording.h"
#include "tests/speech/Diarizer/Offline/OfflineTestSupport.h"

namespace {

// Allocations of exactly this many bytes are counted (0: none).
std::atomic<std::size_t> watchedSize{0};
std::atomic<int> watchedAllocations{0};

void noteAllocation(std::size_t size) {
  if (size != 0 && size == watchedSize.load(std::memory_order_relaxed)) {
    watchedAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns the allocation functions; it reports every allocation to a hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*onAllocate)(const volatile void*, std::size_t), void (*onFree)(const volatile void*));
namespace {
void onAllocate(const volatile void*, std::size_t size) { noteAllocation(size); }
void onFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree);
}  // namespace
#else
namespace {
void* allocate(std::size_t size) {
  noteAllocation(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace tessaphon {
namespace {

TEST(OfflineDiarizerInPlace, TheSampleArrayIsReadWithoutACopy) {
  static testing::TempDir root;
  testing::populateOfflineModelsRoot(root.path(), true);
  OfflineDiarizerManager manager(testing::fixtureConfig());
  manager.initialize(OfflineDiarizerModels::load(root.path()));

  std::vector<float> audio =
      testing::makeRecording(24.0, {{0.0, 3.0, 0}, {2.6, 6.0, 1}, {6.4, 9.0, 0}, {9.0, 19.6, 1}});
  audio.resize(audio.size() + 7, 0.0f);  // a length no buffer of the pipeline has by chance
  watchedSize = audio.size() * sizeof(float);
  const DiarizationResult result = manager.process(audio);
  watchedSize = 0;
  EXPECT_EQ(watchedAllocations.load(), 0) << "the recording was copied";
  EXPECT_FALSE(result.segments.empty());
}

}  // namespace
}  // namespace tessaphon
