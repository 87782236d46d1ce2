/*
 * Puts the shared ANE memory helpers behind the recogniser's own error codes and carries values
 * from one model to the next. convertToFloat16 allocates through createANEAlignedArray, so its
 * allocation failures carry -1 as well. ZeroCopyFeatureProvider holds a dictionary fixed at
 * construction; chain builds a new provider from a single output of another, renamed to the input
 * that the next model expects.
 */
#include "speech/ASR/ANEOptimizer.h"

#include "platform/base/PlatformError.h"
#include "platform/ml/Float16.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {

ml::MLMultiArrayPtr ANEOptimizer::createANEAlignedArray(const std::vector<std::int64_t>& shape,
                                                        ml::MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/false);
  } catch (const ANEMemoryError& e) {
    // Both kinds of failure keep the code -1; only the text differs, and the other kinds append
    // their own message.
    if (e.kind() == ANEMemoryError::Kind::allocationFailed) {
      throw PlatformError(errorDomain, -1, "Failed to allocate ANE-aligned memory");
    }
    throw PlatformError(errorDomain, -1, std::string("ANE memory allocation error: ") + e.what());
  } catch (const std::exception& e) {
    throw PlatformError(errorDomain, -1, std::string("ANE memory allocation error: ") + e.what());
  }
}

// The data type is ignored: strides follow from the shape alone.
std::vector<std::int64_t> ANEOptimizer::calculateOptimalStrides(
    const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType) {
  return ANEMemoryUtils::calculateOptimalStrides(shape);
}

ml::MLComputeUnits ANEOptimizer::optimalComputeUnits(ModelType) {
  return ml::MLComputeUnits::cpuAndNeuralEngine;
}

ml::MLMultiArrayPtr ANEOptimizer::createZeroCopyView(const ml::MLMultiArrayPtr& source,
                                                     const std::vector<std::int64_t>& shape,
                                                     std::int64_t offset) {
  try {
    // The helper takes the offset before the shape, the reverse of this method's order.
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
  } catch (const ANEMemoryError&) {
    throw PlatformError(errorDomain, -2, "View exceeds source array bounds");
  }
}

void ANEOptimizer::prefetchToNeuralEngine(const ml::MLMultiArray& array) {
  // The qualification is needed: the bare name would find this method again and recurse without
  // end.
  tessaphon::prefetchToNeuralEngine(array);
}

ml::MLMultiArrayPtr ANEOptimizer::convertToFloat16(const ml::MLMultiArray& array) {
  if (array.dataType() != ml::MLMultiArrayDataType::float32) {
    throw PlatformError(errorDomain, -3, "Input must be float32");
  }
  auto result = createANEAlignedArray(array.shape(), ml::MLMultiArrayDataType::float16);
  // Rounded to nearest even. The result is laid out with padded strides, so unless both arrays
  // are dense, element i is read and written where each array's strides put it: a plain run of
  // count elements would mix a padded row's gap into the values (a [2, 3] array has its second
  // row 16 elements in).
  const float* in = array.data<float>();
  // Half floats are handled as raw 16-bit patterns. The array starts without a zero fill; the
  // loops write every element, but gaps left by padded strides stay undefined.
  auto* out = result->data<std::uint16_t>();
  const std::int64_t count = array.count();
  if (array.isDense() && result->isDense()) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = ml::float16Bits(in[i]);
  } else {
    for (std::int64_t i = 0; i < count; ++i) {
      out[result->storageOffset(i)] = ml::float16Bits(in[array.storageOffset(i)]);
    }
  }
  return result;
}

// Names come out sorted and unique, since they are gathered in a std::set.
std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features_) names.insert(name);
  return names;
}

std::optional<ml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(
    const ml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName) {
  auto value = source.featureValue(outputName);
  // A missing output gives a null pointer, not an exception, so the caller must test the result
  // before using it.
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(ml::MLFeatureDictionary{{inputName, *value}});
}

}  // namespace tessaphon
