#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaphon::ml {

// Element types of model tensors. int64 appears only in model outputs (read as such).
enum class MLMultiArrayDataType { float16, float32, float64, int32, int64 };

std::size_t elementSize(MLMultiArrayDataType type);
const char* dataTypeName(MLMultiArrayDataType type);

namespace detail {
struct OrtBinding;  // runtime tensor state cached per array (platform/ml internal)
}

// A multi-dimensional array over owned or caller memory, with element strides that may be padded.
// Arrays are shared by std::shared_ptr: "the same array" means the same object.
class MLMultiArray {
 public:
  using Deallocator = std::function<void(void*)>;

  // A new dense array that owns zero-filled storage. Throws PlatformError for a negative size or
  // an element count that overflows.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

  // An array over caller memory with the given strides (in elements). `deallocator`, when set,
  // is called with `data` once the array is destroyed; without one the array never frees and
  // does not keep the memory alive. Throws PlatformError when the shape or strides are invalid.
  MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides, Deallocator deallocator = nullptr);

  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

  static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape,
                                            MLMultiArrayDataType dataType) {
    return std::make_shared<MLMultiArray>(std::move(shape), dataType);
  }

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  // Number of logical elements (product of the shape; 1 for an empty shape).
  std::int64_t count() const { return count_; }
  void* dataPointer() const { return data_; }
  template <typename T>
  T* data() const {
    return static_cast<T*>(data_);
  }
  // Bytes from the data pointer to one past the last addressable element under the strides.
  std::size_t extentBytes() const { return extentBytes_; }
  // True when the strides are the row-major strides of the shape (no padding).
  bool isDense() const { return dense_; }

  // Element access by linear (row-major, logical) index, honouring the strides, converting to
  // and from double as the platform's element subscript does. Index out of range throws
  // std::out_of_range.
  double operator[](std::int64_t linearIndex) const { return valueAt(linearIndex); }
  double valueAt(std::int64_t linearIndex) const;
  void setValue(std::int64_t linearIndex, double value);
  double valueAt(const std::vector<std::int64_t>& index) const;
  void setValue(const std::vector<std::int64_t>& index, double value);
  // Storage offset (in elements) of a linear index.
  std::int64_t storageOffset(std::int64_t linearIndex) const;

  // Text form of the shape, e.g. "1x640x1".
  std::string shapeString() const;

  // Keeps an object (the runtime value that owns the memory) alive as long as this array.
  void retain(std::shared_ptr<void> owner) { owner_ = std::move(owner); }

  // Runtime state of this array (dense tensor views, packing scratch); platform/ml internal.
  detail::OrtBinding& binding() const;

 private:
  void validateAndMeasure();

  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  MLMultiArrayDataType dataType_;
  void* data_ = nullptr;
  Deallocator deallocator_;
  std::shared_ptr<void> owner_;
  std::int64_t count_ = 0;
  std::size_t extentBytes_ = 0;
  bool dense_ = true;
  mutable std::once_flag bindingOnce_;
  mutable std::unique_ptr<detail::OrtBinding> binding_;
};

using MLMultiArrayPtr = std::shared_ptr<MLMultiArray>;

// Row-major strides of a shape.
std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t>& shape);

}  // namespace tessaphon::ml
