#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace tessaphon {

// Aligned tensors for a model-running component: zero-filled arrays, a keyed pool of reusable
// arrays, zero-copy views and fast copies of samples. Failures are DiarizerError values.
class ANEMemoryOptimizer {
 public:
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  ANEMemoryOptimizer() = default;
  virtual ~ANEMemoryOptimizer() = default;

  // A new zero-filled aligned array; throws DiarizerError::memoryAllocationFailed.
  ml::MLMultiArrayPtr createAlignedArray(const std::vector<std::int64_t>& shape,
                                         ml::MLMultiArrayDataType dataType);

  // The pooled array of `key` when its shape and type match, contents as last left; otherwise a
  // new zero-filled array that replaces it in the pool. The pool is unchanged on failure.
  ml::MLMultiArrayPtr getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                      ml::MLMultiArrayDataType dataType);

  // A view of `shape`, `offset` elements into `source`; throws DiarizerError::invalidArrayBounds
  // when it does not fit. The caller keeps the source alive while it uses the view.
  ml::MLMultiArrayPtr createZeroCopyView(const ml::MLMultiArrayPtr& source,
                                         const std::vector<std::int64_t>& shape,
                                         std::int64_t offset);

  // Copies samples to consecutive float32 positions from `offset` on, as many as fit. Does nothing
  // for arrays that are not float32 and for offsets outside the array.
  void optimizedCopy(std::span<const float> source, ml::MLMultiArray& destination,
                     std::int64_t offset);
  // Any other collection of floats is copied element by element.
  template <typename Collection>
    requires(!std::is_convertible_v<const Collection&, std::span<const float>>)
  void optimizedCopy(const Collection& source, ml::MLMultiArray& destination, std::int64_t offset) {
    if (destination.dataType() != ml::MLMultiArrayDataType::float32) return;
    const std::int64_t room = copyRoom(destination, offset);
    if (room <= 0) return;
    float* out = destination.data<float>() + offset;
    std::int64_t i = 0;
    for (auto it = std::begin(source); it != std::end(source) && i < room; ++it, ++i) {
      out[i] = static_cast<float>(*it);
    }
  }

  void clearBufferPool();

 private:
  // Elements that fit from `offset` on: up to the element count, and never past the storage the
  // array addresses (an array with overlapping strides, such as a broadcast stride of 0, counts
  // more elements than its storage holds). 0 for offsets outside the array.
  static std::int64_t copyRoom(const ml::MLMultiArray& destination, std::int64_t offset);

  std::unordered_map<std::string, ml::MLMultiArrayPtr> bufferPool_;
  std::mutex bufferLock_;
};

// Model input over a dictionary of named values; hands arrays to a prediction without copying
// and can pass one model's output on as the next model's input.
class ZeroCopyDiarizerFeatureProvider : public ml::MLFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(ml::MLFeatureDictionary features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override;

  // A provider holding `additionalFeatures` plus `inputName` = the source's `outputName` value
  // (replacing an additional feature of that name); none when the source lacks the output.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const ml::MLFeatureProvider& source, const std::string& outputName,
      const std::string& inputName, ml::MLFeatureDictionary additionalFeatures = {});

  // One provider per index of the shorter list: "waveform" and "mask".
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<ml::MLMultiArrayPtr>& waveforms, const std::vector<ml::MLMultiArrayPtr>& masks);

 private:
  const ml::MLFeatureDictionary features_;
};

}  // namespace tessaphon
