#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace tessaphon {

// Failures of the aligned-tensor rules.
class ANEMemoryError : public std::exception {
 public:
  enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
  explicit ANEMemoryError(Kind kind) : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// Stride and allocation rules of the package's aligned tensors: storage 64-byte aligned, the
// innermost extent padded to whole tiles of 16 elements, sizes rounded up to 64 bytes.
struct ANEMemoryUtils {
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  static std::size_t getElementSize(ml::MLMultiArrayDataType dataType);
  static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
  // Bytes the allocation rule reserves for a shape; none when a size is negative or overflows.
  static std::optional<std::size_t> allocationBytes(const std::vector<std::int64_t>& shape,
                                                    ml::MLMultiArrayDataType dataType);

  // A new array owning aligned storage (zero-filled on request). Throws
  // ANEMemoryError(allocationFailed) when the storage cannot be had (negative or overflowing
  // sizes included); an error of the array itself passes through.
  static ml::MLMultiArrayPtr createAlignedArray(const std::vector<std::int64_t>& shape,
                                                ml::MLMultiArrayDataType dataType, bool zeroClear);

  // A view into `source` starting `offset` elements in, with the given strides or the padded
  // ones of `shape`. It frees nothing and does not keep the source alive. Throws
  // ANEMemoryError(invalidShape) when the view does not fit the source.
  static ml::MLMultiArrayPtr createZeroCopyView(const ml::MLMultiArrayPtr& source,
                                                std::int64_t offset,
                                                const std::vector<std::int64_t>& shape,
                                                std::optional<std::vector<std::int64_t>> strides =
                                                    std::nullopt);

  // Touches nothing but the array's address and size (kept for callers that warm arrays).
  static void prefetchForANE(const ml::MLMultiArray& array);
};

// True when a view of `shape` under `strides`, `offset` elements into `source`, lies inside the
// storage the source addresses (padding included) and `offset` is not negative.
bool viewFitsSource(const ml::MLMultiArray& source, std::int64_t offset,
                    const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides);

// Reads the first and the last element (an empty array is left alone).
void prefetchToNeuralEngine(const ml::MLMultiArray& array);
void prefetchForANE(const ml::MLMultiArray& array);
// True when the array's data starts on a 64-byte boundary.
bool isANEAligned(const ml::MLMultiArray& array);

}  // namespace tessaphon
