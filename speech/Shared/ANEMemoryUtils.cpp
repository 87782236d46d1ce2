/*
 * Lays out tensors with tile-padded strides, allocates aligned storage for them and builds views
 * into existing arrays, all without shared state. The strides come first: the byte count is
 * derived from them, and an array is then built with those same strides over that storage, so both
 * must follow one formula. A view goes the other way, checking that its strides stay within what
 * the source already holds before any pointer is formed. Sizes that would overflow are carried as
 * a saturated value or refused, and the functions that create arrays turn a refusal into an
 * ANEMemoryError.
 */
#include "speech/Shared/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tessaphon {

const char* ANEMemoryError::what() const noexcept {
  switch (kind_) {
    case Kind::allocationFailed: return "allocationFailed";
    case Kind::invalidShape: return "invalidShape";
    case Kind::unsupportedDataType: return "unsupportedDataType";
  }
  // Reached only for a value outside the enumerators, which the switch lets fall through.
  return "allocationFailed";
}

std::size_t ANEMemoryUtils::getElementSize(ml::MLMultiArrayDataType dataType) {
  return ml::elementSize(dataType);
}

// Works from the innermost axis outwards: shape {2, 3, 20} pads 20 to 32 and gives strides {96,
// 32, 1}. A single axis is not padded, and a size of 0 makes the strides of the axes outside it 0.
// Sizes must not be negative; callers in this file check that first.
std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(
    const std::vector<std::int64_t>& shape) {
  const std::size_t rank = shape.size();
  if (rank == 0) return {};
  if (rank == 1) return {1};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> strides(rank, 1);
  const std::int64_t inner = shape[rank - 1];
  // Sizes too large for any storage saturate at kMax, which the allocation rule then refuses;
  // rounding up or multiplying them must not overflow on the way there.
  std::int64_t running = inner > kMax - (aneTileSize - 1)
                              ? kMax
                              : (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
  for (std::size_t k = rank - 1; k-- > 0;) {
    strides[k] = running;
    if (__builtin_mul_overflow(running, shape[k], &running)) running = kMax;
  }
  return strides;
}

// The outermost stride times the outermost size gives the padded element count. For float32 and
// shape {2, 3, 20} that is 96 * 2 = 192 elements, or 768 bytes, already a multiple of 64; shape
// {20} needs 80 bytes and reserves 128.
std::optional<std::size_t> ANEMemoryUtils::allocationBytes(const std::vector<std::int64_t>& shape,
                                                           ml::MLMultiArrayDataType dataType) {
  std::uint64_t elements = 0;
  if (!shape.empty()) {
    for (auto d : shape) {
      if (d < 0) return std::nullopt;
    }
    const auto strides = calculateOptimalStrides(shape);
    const std::uint64_t stride0 = static_cast<std::uint64_t>(strides[0]);
    const std::uint64_t d0 = static_cast<std::uint64_t>(shape[0]);
    if (stride0 == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    // Every other dimension's product must also fit, or the strides above were saturated.
    std::uint64_t check = 1;
    for (auto d : shape) {
      if (d != 0 && check > std::numeric_limits<std::uint64_t>::max() / 2 / static_cast<std::uint64_t>(d)) {
        return std::nullopt;
      }
      check *= static_cast<std::uint64_t>(d);
    }
    if (d0 != 0 && stride0 > std::numeric_limits<std::uint64_t>::max() / 16 / d0) return std::nullopt;
    elements = stride0 * d0;
  }
  const std::uint64_t size = getElementSize(dataType);
  // Leaves headroom for the round-up below as well as for the multiplication.
  if (elements > (std::numeric_limits<std::uint64_t>::max() - aneAlignment) / size) return std::nullopt;
  std::uint64_t bytes = elements * size;
  bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  // An empty shape or a size of 0 still reserves one 64-byte block, so the allocator is not asked
  // for zero bytes, for which it may return null.
  if (bytes < static_cast<std::uint64_t>(aneAlignment)) bytes = aneAlignment;
  if (bytes > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

ml::MLMultiArrayPtr ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                       ml::MLMultiArrayDataType dataType,
                                                       bool zeroClear) {
  const auto bytes = allocationBytes(shape, dataType);
  if (!bytes) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  void* storage = nullptr;
  if (posix_memalign(&storage, aneAlignment, *bytes) != 0 || !storage) {
    throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  }
  // Clears the padding too, since the byte count covers whole tiles.
  if (zeroClear) std::memset(storage, 0, *bytes);
  // The deleter calls free, which matches posix_memalign. If building the array throws, the
  // storage is released here and the original exception goes on to the caller.
  try {
    return std::make_shared<ml::MLMultiArray>(storage, shape, dataType,
                                              calculateOptimalStrides(shape),
                                              [](void* p) { std::free(p); });
  } catch (...) {
    std::free(storage);
    throw;
  }
}

bool viewFitsSource(const ml::MLMultiArray& source, std::int64_t offset,
                    const std::vector<std::int64_t>& shape,
                    const std::vector<std::int64_t>& strides) {
  if (offset < 0 || strides.size() != shape.size()) return false;
  const auto size = static_cast<std::int64_t>(ml::elementSize(source.dataType()));
  std::int64_t last = 0;  // offset of the view's last element under its strides
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0 || strides[i] < 0) return false;
    if (shape[i] == 0) return true;  // an empty view addresses nothing
    // Tests by division so that the product below cannot overflow; a stride of 0 is left out
    // because it adds nothing and cannot be a divisor.
    if (strides[i] != 0 && shape[i] - 1 > (std::numeric_limits<std::int64_t>::max() / 2) / strides[i]) {
      return false;
    }
    last += (shape[i] - 1) * strides[i];
    // Capping the sum after each axis keeps the next addition in range.
    if (last > std::numeric_limits<std::int64_t>::max() / 4 / size) return false;
  }
  // Shape {2, 3} with strides {16, 1} has its last element at 16 + 2 = 18; at offset 4 in a
  // float32 source the view ends at byte (4 + 18 + 1) * 4 = 92.
  const std::int64_t endByte = (offset + last + 1) * size;
  return endByte <= static_cast<std::int64_t>(source.extentBytes());
}

ml::MLMultiArrayPtr ANEMemoryUtils::createZeroCopyView(
    const ml::MLMultiArrayPtr& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
    std::optional<std::vector<std::int64_t>> strides) {
  std::int64_t need = 1;
  for (auto d : shape) {
    if (d < 0 || (d != 0 && need > std::numeric_limits<std::int64_t>::max() / 2 / d)) {
      throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    need *= d;
  }
  const auto viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  // Both tests are needed. The first compares logical elements, subtracting so that offset plus
  // need cannot overflow; the second measures the reach of the strides. A {2, 3} view with padded
  // strides needs 6 elements but spans 19, so it passes the first test on 6 packed floats and
  // fails the second.
  if (offset < 0 || offset > source->count() - need ||
      !viewFitsSource(*source, offset, shape, viewStrides)) {
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  }
  auto* start = static_cast<unsigned char*>(source->dataPointer()) +
                offset * static_cast<std::int64_t>(getElementSize(source->dataType()));
  return std::make_shared<ml::MLMultiArray>(start, shape, source->dataType(), viewStrides);
}

void ANEMemoryUtils::prefetchForANE(const ml::MLMultiArray& array) {
  volatile const void* pointer = array.dataPointer();
  volatile std::size_t bytes = static_cast<std::size_t>(array.count()) * getElementSize(array.dataType());
  (void)pointer;
  (void)bytes;
}

void prefetchToNeuralEngine(const ml::MLMultiArray& array) {
  if (array.count() < 1) return;
  // The volatile targets keep the compiler from dropping the two reads.
  volatile double first = array[0];
  volatile double last = array[array.count() - 1];
  (void)first;
  (void)last;
}

void prefetchForANE(const ml::MLMultiArray& array) { ANEMemoryUtils::prefetchForANE(array); }

bool isANEAligned(const ml::MLMultiArray& array) {
  // Tests the start address only: a float32 view 4 elements into an aligned array begins 16 bytes
  // in and yields false.
  return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % ANEMemoryUtils::aneAlignment == 0;
}

}  // namespace tessaphon
