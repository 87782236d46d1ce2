/*
 * Reads feature values out of their variant and looks them up by name in a dictionary. The getters
 * do not throw on a kind mismatch but give a null array, zero or an empty string, so a caller who
 * must tell those from real values checks type() first.
 */
#include "platform/ml/MLFeatureProvider.h"

#include <stdexcept>

namespace tessaphon::ml {

MLFeatureType MLFeatureValue::type() const {
  switch (value_.index()) {
    case 1: return MLFeatureType::int64;
    case 2: return MLFeatureType::doubleValue;
    case 3: return MLFeatureType::string;
    case 4: return MLFeatureType::multiArray;
    default: return MLFeatureType::invalid;
  }
}

const MLMultiArrayPtr& MLFeatureValue::multiArrayValue() const {
  // The result is a reference, so the null answer needs an object that outlives the call.
  static const MLMultiArrayPtr none;
  if (auto* p = std::get_if<MLMultiArrayPtr>(&value_)) return *p;
  return none;
}

std::int64_t MLFeatureValue::int64Value() const {
  if (auto* p = std::get_if<std::int64_t>(&value_)) return *p;
  // A double is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*d);
  return 0;
}

double MLFeatureValue::doubleValue() const {
  if (auto* d = std::get_if<double>(&value_)) return *d;
  if (auto* p = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*p);
  return 0;
}

const std::string& MLFeatureValue::stringValue() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  return empty;
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = dictionary_.find(name);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessaphon::ml
