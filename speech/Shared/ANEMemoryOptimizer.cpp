/*
 * Supplies model input tensors and wraps them as named features. Tensors are either newly made and
 * zero-filled or kept in a pool under a string key, with a lock guarding the pool's map. Errors
 * from the lower-level memory helpers are turned into DiarizerError on the way out. Copies into a
 * tensor are cut to the room it has, and the feature provider answers lookups from its own
 * dictionary.
 */
#include "speech/Shared/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cstring>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {

ml::MLMultiArrayPtr ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                           ml::MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/true);
  } catch (const std::exception&) {
    // Any standard exception from the helper becomes this one error, so callers of the pool see it
    // too.
    throw DiarizerError::memoryAllocationFailed();
  }
}

ml::MLMultiArrayPtr ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                        const std::vector<std::int64_t>& shape,
                                                        ml::MLMultiArrayDataType dataType) {
  // Held during allocation as well, so two threads asking for the same new key get one array and
  // not two.
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  // The key alone is not enough: a changed shape or type leads to a new array. A reused one keeps
  // its old contents, so callers must overwrite what they need.
  if (it != bufferPool_.end() && it->second->shape() == shape &&
      it->second->dataType() == dataType) {
    return it->second;
  }
  auto array = createAlignedArray(shape, dataType);
  // Stored only after allocation succeeded, so a failure leaves the earlier entry in place.
  bufferPool_[key] = array;
  return array;
}

ml::MLMultiArrayPtr ANEMemoryOptimizer::createZeroCopyView(const ml::MLMultiArrayPtr& source,
                                                           const std::vector<std::int64_t>& shape,
                                                           std::int64_t offset) {
  try {
    // The helper takes the offset before the shape, the reverse of this method's order.
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
  } catch (const ANEMemoryError&) {
    throw DiarizerError::invalidArrayBounds();
  }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, ml::MLMultiArray& destination,
                                       std::int64_t offset) {
  // A destination of another type is left untouched without an error, so the caller gets no sign
  // that nothing was copied.
  if (destination.dataType() != ml::MLMultiArrayDataType::float32) return;
  // The offset counts floats, not bytes. With 10 elements, an offset of 8 and 5 source values,
  // only 2 are copied.
  const std::int64_t n = std::min<std::int64_t>(copyRoom(destination, offset),
                                                static_cast<std::int64_t>(source.size()));
  if (n <= 0) return;
  std::memcpy(destination.data<float>() + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
}

std::int64_t ANEMemoryOptimizer::copyRoom(const ml::MLMultiArray& destination,
                                          std::int64_t offset) {
  // The smaller of element count and floats that fit the memory extent is the limit: 10 elements
  // over 32 bytes give room for 8.
  const auto addressable = std::min<std::int64_t>(
      destination.count(), static_cast<std::int64_t>(destination.extentBytes() / sizeof(float)));
  if (offset < 0 || offset >= addressable) return 0;
  return addressable - offset;
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  // Drops the pool's own references, so the next request for any key allocates again.
  bufferPool_ = {};
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features_) names.insert(name);
  return names;
}

std::optional<ml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(
    const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
    ml::MLFeatureDictionary additionalFeatures) {
  auto value = source.featureValue(outputName);
  // A missing output yields a null pointer and not an exception, so callers must test the result.
  if (!value) return nullptr;
  // Replaces an additional feature that already has the input's name.
  additionalFeatures[inputName] = *value;
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>>
ZeroCopyDiarizerFeatureProvider::batchProvider(const std::vector<ml::MLMultiArrayPtr>& waveforms,
                                               const std::vector<ml::MLMultiArrayPtr>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> out;
  // Waveforms and masks are paired by position and the surplus of the longer list is ignored: 5
  // waveforms and 3 masks give 3 providers.
  const std::size_t n = std::min(waveforms.size(), masks.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(ml::MLFeatureDictionary{
        {"waveform", ml::MLFeatureValue(waveforms[i])}, {"mask", ml::MLFeatureValue(masks[i])}}));
  }
  return out;
}

}  // namespace tessaphon
