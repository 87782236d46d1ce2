#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace tessaphon {

// The recogniser's aligned arrays: the shared stride and allocation rules, but no zero fill, no
// pool, and failures as platform errors of the domain "ANEOptimizer" (-1 allocation, -2 view
// bounds, -3 wrong input type).
struct ANEOptimizer {
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;
  static constexpr const char* errorDomain = "ANEOptimizer";

  enum class ModelType { encoder, decoder, joint };

  // Contents are undefined until written.
  static ml::MLMultiArrayPtr createANEAlignedArray(const std::vector<std::int64_t>& shape,
                                                   ml::MLMultiArrayDataType dataType);
  static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                           ml::MLMultiArrayDataType dataType);
  static ml::MLComputeUnits optimalComputeUnits(ModelType modelType);
  static ml::MLMultiArrayPtr createZeroCopyView(const ml::MLMultiArrayPtr& source,
                                                const std::vector<std::int64_t>& shape,
                                                std::int64_t offset);
  static void prefetchToNeuralEngine(const ml::MLMultiArray& array);
  // A new float16 array with the values of a float32 one, converted element by element in order.
  static ml::MLMultiArrayPtr convertToFloat16(const ml::MLMultiArray& array);
};

// The recogniser's model-input provider over a dictionary of named values.
class ZeroCopyFeatureProvider : public ml::MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(ml::MLFeatureDictionary features) : features_(std::move(features)) {}
  std::set<std::string> featureNames() const override;
  std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override;

  // A provider holding exactly `inputName` = the source's `outputName` value, or none.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const ml::MLFeatureProvider& source,
                                                        const std::string& outputName,
                                                        const std::string& inputName);

 private:
  const ml::MLFeatureDictionary features_;
};

}  // namespace tessaphon
