/*
 * Holds a model value as exactly one of nothing, an integer, a double, a string or a shared array;
 * copies of an array value refer to the same array.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/ml/MLMultiArray.h"

namespace tessaphon::ml {

enum class MLFeatureType { invalid, int64, doubleValue, string, multiArray };

// One named input or output value of a model.
class MLFeatureValue {
 public:
  MLFeatureValue() = default;
  // Not explicit, so an array pointer converts by itself; a null pointer still gives the type
  // multiArray.
  MLFeatureValue(MLMultiArrayPtr array) : value_(std::move(array)) {}
  static MLFeatureValue fromMultiArray(MLMultiArrayPtr array) {
    return MLFeatureValue(std::move(array));
  }
  static MLFeatureValue fromInt64(std::int64_t v) {
    MLFeatureValue f;
    f.value_ = v;
    return f;
  }
  static MLFeatureValue fromDouble(double v) {
    MLFeatureValue f;
    f.value_ = v;
    return f;
  }
  static MLFeatureValue fromString(std::string v) {
    MLFeatureValue f;
    f.value_ = std::move(v);
    return f;
  }

  MLFeatureType type() const;
  // The array, or null when this value holds no array.
  const MLMultiArrayPtr& multiArrayValue() const;
  std::int64_t int64Value() const;
  double doubleValue() const;
  const std::string& stringValue() const;

 private:
  // type() switches on the index of these alternatives, so a reorder here needs the same change
  // there.
  std::variant<std::monostate, std::int64_t, double, std::string, MLMultiArrayPtr> value_;
};

}  // namespace tessaphon::ml
