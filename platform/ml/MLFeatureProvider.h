#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLFeatureValue.h"

namespace tessaphon::ml {

// A source of named feature values: a model's inputs, or the outputs of a prediction.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

using MLFeatureProviderPtr = std::shared_ptr<MLFeatureProvider>;
using MLFeatureDictionary = std::unordered_map<std::string, MLFeatureValue>;

// A provider over a dictionary of values.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(MLFeatureDictionary dictionary)
      : dictionary_(std::move(dictionary)) {}
  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
  const MLFeatureDictionary& dictionary() const { return dictionary_; }

 private:
  MLFeatureDictionary dictionary_;
};

// A list of input providers for batch prediction.
class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;
  virtual std::size_t count() const = 0;
  virtual MLFeatureProviderPtr features(std::size_t index) const = 0;
};

class MLArrayBatchProvider : public MLBatchProvider {
 public:
  explicit MLArrayBatchProvider(std::vector<MLFeatureProviderPtr> array) : array_(std::move(array)) {}
  std::size_t count() const override { return array_.size(); }
  MLFeatureProviderPtr features(std::size_t index) const override { return array_.at(index); }

 private:
  std::vector<MLFeatureProviderPtr> array_;
};

}  // namespace tessaphon::ml
