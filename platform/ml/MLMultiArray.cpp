/*
 * Measures a tensor's memory once at construction, then turns logical indices into typed reads and
 * writes. Both constructors end in validateAndMeasure, which sets the count, byte extent and dense
 * flag that later accesses rely on. A multi-dimensional index is folded into a row-major linear
 * index, mapped through the strides by storageOffset, then converted to or from double by
 * readElement or writeElement. Bad shapes and strides throw PlatformError, while bad indices throw
 * std::out_of_range. Element access takes no lock; only the creation of the runtime binding is
 * guarded.
 */
#include "platform/ml/MLMultiArray.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/base/PlatformError.h"
#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/OrtSupport.h"

namespace tessaphon::ml {

std::size_t elementSize(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::int32: return 4;
    case MLMultiArrayDataType::int64: return 8;
  }
  return 4;
}

const char* dataTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "double";
    case MLMultiArrayDataType::int32: return "int32";
    case MLMultiArrayDataType::int64: return "int64";
  }
  return "unknown";
}

// Walks from the last dimension to the first, so {2, 3, 4} gives {12, 4, 1}. A zero size makes the
// strides of the dimensions before it zero.
std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  std::int64_t running = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = running;
    // Dividing first detects overflow before it happens. The stride then stays at the maximum,
    // since rejecting oversized shapes is left to checkedCount.
    if (shape[i] > 0 && running > std::numeric_limits<std::int64_t>::max() / shape[i]) {
      running = std::numeric_limits<std::int64_t>::max();
    } else {
      running *= shape[i];
    }
  }
  return strides;
}

namespace {
PlatformError arrayError(const std::string& message) {
  return PlatformError(MLModelError::domain, MLModelError::generic, message);
}

// An empty shape counts as one element, a scalar. Once a zero size is met the count stays 0, so
// later sizes cannot overflow it.
std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (auto d : shape) {
    if (d < 0) throw arrayError("Multi-array shape has a negative dimension");
    if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d) {
      throw arrayError("Multi-array shape is too large");
    }
    count *= d;
  }
  return count;
}
}  // namespace

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
  strides_ = denseStrides(shape_);
  std::int64_t count = checkedCount(shape_);
  const auto size = elementSize(dataType_);
  if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / size) {
    throw arrayError("Multi-array shape is too large");
  }
  // At least one byte is requested because calloc may return null for zero bytes, which would look
  // like a failed allocation for an empty array.
  const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(count) * size);
  data_ = std::calloc(bytes, 1);
  if (!data_) throw arrayError("Failed to allocate multi-array storage");
  deallocator_ = [](void* p) { std::free(p); };
  validateAndMeasure();
}

// If this constructor throws, the destructor does not run and the deallocator is not called, so
// the caller still has to release the memory.
MLMultiArray::MLMultiArray(void* data, std::vector<std::int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                           Deallocator deallocator)
    : shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      data_(data),
      deallocator_(std::move(deallocator)) {
  if (strides_.size() != shape_.size()) {
    throw arrayError("Multi-array strides do not match its shape");
  }
  validateAndMeasure();
  // Must follow validateAndMeasure, which sets the extent. Null data is accepted only for an array
  // with no elements.
  if (!data_ && extentBytes_ > 0) throw arrayError("Multi-array has no storage");
}

MLMultiArray::~MLMultiArray() {
  // The binding's tensor views refer to this memory, so they go before it is freed. A retained
  // owner is released later still, with the members.
  binding_.reset();
  if (deallocator_ && data_) deallocator_(data_);
}

// Shape {2, 3} with strides {4, 1} in float32 puts the last element at 1*4 + 2*1 = 6, so the
// extent is 7*4 = 28 bytes although the count is only 6.
void MLMultiArray::validateAndMeasure() {
  count_ = checkedCount(shape_);
  const auto size = static_cast<std::int64_t>(elementSize(dataType_));
  // Extent: offset of the last element plus one, under the strides.
  std::int64_t last = 0;
  for (std::size_t i = 0; i < shape_.size(); ++i) {
    if (strides_[i] < 0) throw arrayError("Multi-array strides must not be negative");
    if (shape_[i] == 0) {
      // -1 marks an array without elements, giving an extent of 0 rather than one element.
      last = -1;
      break;
    }
    const std::int64_t span = shape_[i] - 1;
    if (strides_[i] != 0 && span > (std::numeric_limits<std::int64_t>::max() - last) / strides_[i]) {
      throw arrayError("Multi-array strides are too large");
    }
    last += span * strides_[i];
  }
  extentBytes_ = last < 0 ? 0 : static_cast<std::size_t>((last + 1) * size);
  // The match is exact: shape {1, 3} with strides {8, 1} is not dense, although its elements are
  // contiguous.
  dense_ = strides_ == denseStrides(shape_);
}

// With shape {2, 3} and strides {4, 1}, linear index 4 gives 4 % 3 = 1, then 4 / 3 = 1 for the
// first dimension, so the offset is 1*1 + 1*4 = 5. The range check also rejects every index of an
// empty array, so the modulo never sees a zero size.
std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= count_) {
    throw std::out_of_range("multi-array index " + std::to_string(linearIndex) +
                            " out of range for " + std::to_string(count_) + " elements");
  }
  if (dense_) return linearIndex;
  std::int64_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const std::int64_t d = shape_[i];
    offset += (linearIndex % d) * strides_[i];
    linearIndex /= d;
  }
  return offset;
}

namespace {
double readElement(const void* base, MLMultiArrayDataType type, std::int64_t offset) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return float16Value(static_cast<const std::uint16_t*>(base)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(base)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(base)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(base)[offset];
    case MLMultiArrayDataType::int64:
      // Integers beyond 2^53 in magnitude may be rounded, as double cannot hold them all.
      return static_cast<double>(static_cast<const std::int64_t*>(base)[offset]);
  }
  return 0;
}

// Integer types drop the fraction, so 2.9 stores 2 and -2.9 stores -2. The truncated value must
// fit the element type.
void writeElement(void* base, MLMultiArrayDataType type, std::int64_t offset, double value) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      static_cast<std::uint16_t*>(base)[offset] = float16Bits(static_cast<float>(value));
      break;
    case MLMultiArrayDataType::float32: static_cast<float*>(base)[offset] = static_cast<float>(value); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(base)[offset] = value; break;
    case MLMultiArrayDataType::int32:
      static_cast<std::int32_t*>(base)[offset] = static_cast<std::int32_t>(value);
      break;
    case MLMultiArrayDataType::int64:
      static_cast<std::int64_t*>(base)[offset] = static_cast<std::int64_t>(value);
      break;
  }
}

// For shape {2, 3}, index {1, 2} becomes 1*3 + 2 = 5. An empty index into an empty shape gives 0,
// the single element.
std::int64_t linearFromIndex(const std::vector<std::int64_t>& shape,
                             const std::vector<std::int64_t>& index) {
  if (index.size() != shape.size()) throw std::out_of_range("multi-array index has wrong rank");
  std::int64_t linear = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Each dimension is checked by itself, because {0, 5} would otherwise also fold to 5 and
    // silently reach another element.
    if (index[i] < 0 || index[i] >= shape[i]) throw std::out_of_range("multi-array index out of range");
    linear = linear * shape[i] + index[i];
  }
  return linear;
}
}  // namespace

double MLMultiArray::valueAt(std::int64_t linearIndex) const {
  return readElement(data_, dataType_, storageOffset(linearIndex));
}

void MLMultiArray::setValue(std::int64_t linearIndex, double value) {
  writeElement(data_, dataType_, storageOffset(linearIndex), value);
}

double MLMultiArray::valueAt(const std::vector<std::int64_t>& index) const {
  return valueAt(linearFromIndex(shape_, index));
}

void MLMultiArray::setValue(const std::vector<std::int64_t>& index, double value) {
  setValue(linearFromIndex(shape_, index), value);
}

std::string MLMultiArray::shapeString() const {
  std::string out;
  for (std::size_t i = 0; i < shape_.size(); ++i) {
    if (i) out += 'x';
    out += std::to_string(shape_[i]);
  }
  return out;
}

// call_once lets concurrent callers share one binding. The reference stays valid until the array
// is destroyed.
detail::OrtBinding& MLMultiArray::binding() const {
  std::call_once(bindingOnce_, [this] { binding_ = std::make_unique<detail::OrtBinding>(); });
  return *binding_;
}

}  // namespace tessaphon::ml
