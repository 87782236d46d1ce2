#include "platform/ml/OrtSupport.h"

#include <array>
#include <cstring>

#include "platform/ml/RuntimeTelemetry.h"

namespace tessaphon::ml {

Ort::Env& ortEnvironment() {
  // Normally done before main already; again here for a host that loads us late (dlopen), where
  // the start-up initialiser runs only then.
  keepRuntimeTelemetryOff();
  // Errors only: the runtime's own warnings would otherwise land on standard error.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "tessaphon");
  return *env;
}

// Like the environment, this is allocated once and never freed, so the reference stays valid until
// the process ends.
const Ort::MemoryInfo& cpuMemoryInfo() {
  static Ort::MemoryInfo* info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault));
  return *info;
}

ONNXTensorElementDataType ortElementType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case MLMultiArrayDataType::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case MLMultiArrayDataType::float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case MLMultiArrayDataType::int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case MLMultiArrayDataType::int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// The reverse of ortElementType. An element type without a counterpart, such as a string or
// boolean tensor, gives nullopt.
std::optional<MLMultiArrayDataType> dataTypeFromOrt(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return MLMultiArrayDataType::float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return MLMultiArrayDataType::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return MLMultiArrayDataType::float64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return MLMultiArrayDataType::int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return MLMultiArrayDataType::int64;
    default: return std::nullopt;
  }
}

namespace detail {
namespace {
// Bytes the elements take without padding: shape [2, 3] of float32 gives 6 * 4 = 24, whatever the
// strides are.
std::size_t denseBytes(const MLMultiArray& array) {
  return static_cast<std::size_t>(array.count()) * elementSize(array.dataType());
}

// Wraps the memory without copying or owning it, so `data` must outlive the returned value and
// stay at its address.
Ort::Value makeTensor(void* data, std::size_t bytes, const MLMultiArray& array) {
  const auto& shape = array.shape();
  return Ort::Value::CreateTensor(cpuMemoryInfo(), data, bytes, shape.data(), shape.size(),
                                  ortElementType(array.dataType()));
}

// Runtime tensors need a real address even for zero elements.
void ensureScratch(OrtBinding& b, const MLMultiArray& array) {
  const std::size_t bytes = std::max<std::size_t>(denseBytes(array), 1);
  // The size follows from count and element type alone, so another call for the same array leaves
  // the buffer in place. Reallocating it would leave a cached tensor pointing at freed memory.
  if (b.scratch.size() != bytes) b.scratch.assign(bytes, 0);
}
}  // namespace

// The pointer is borrowed from the array's binding and must not be released by the caller. The
// lock makes concurrent first calls agree on one tensor.
OrtValue* directValue(const MLMultiArray& array) {
  auto& b = array.binding();
  std::lock_guard lock(b.mutex);
  if (!b.direct) {
    if (array.count() == 0 || !array.dataPointer()) {
      ensureScratch(b, array);
      b.direct.emplace(makeTensor(b.scratch.data(), 0, array));
    } else {
      b.direct.emplace(makeTensor(array.dataPointer(), denseBytes(array), array));
    }
  }
  return static_cast<OrtValue*>(*b.direct);
}

// Makes the tensor but copies no elements; an input still has to be packed before the run.
OrtValue* stagedValue(const MLMultiArray& array) {
  auto& b = array.binding();
  std::lock_guard lock(b.mutex);
  if (!b.staged) {
    ensureScratch(b, array);
    b.staged.emplace(makeTensor(b.scratch.data(), denseBytes(array), array));
  }
  return static_cast<OrtValue*>(*b.staged);
}

namespace {
// The strided layout of an array with its size-1 axes dropped and every axis that continues the
// next one contiguously merged into it: [1, 1024, 1] with strides [16384, 16, 1] becomes one run
// of 1024 elements 16 apart. Packing runs on every prediction over a padded array, so this keeps
// it to a plain loop (and off the heap).
struct Layout {
  static constexpr std::size_t kMaxRank = 8;
  std::size_t rank = 0;
  std::array<std::int64_t, kMaxRank> shape{};
  std::array<std::int64_t, kMaxRank> strides{};
};

// False when the simplified layout still has more axes than kMaxRank.
bool simplify(const MLMultiArray& array, Layout& layout) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    // The previous axis continues this one when its stride equals this axis's full extent. Shape
    // [2, 3, 4] with strides [16, 4, 1]: 16 is not 3 * 4, so the second axis stays separate; 4 is
    // 4 * 1, so the third merges, giving shape [2, 12] with strides [16, 1].
    if (layout.rank > 0 && layout.strides[layout.rank - 1] == shape[i] * strides[i]) {
      layout.shape[layout.rank - 1] *= shape[i];
      layout.strides[layout.rank - 1] = strides[i];
      continue;
    }
    if (layout.rank == Layout::kMaxRank) return false;
    layout.shape[layout.rank] = shape[i];
    layout.strides[layout.rank] = strides[i];
    ++layout.rank;
  }
  return true;
}

// Copies one run of n elements; `stride` counts elements, not bytes, and applies to the strided
// side only.
template <typename Element, bool toDense>
void copyRun(Element* dense, Element* strided, std::int64_t n, std::int64_t stride) {
  if (stride == 1) {
    if (toDense) {
      std::memcpy(dense, strided, static_cast<std::size_t>(n) * sizeof(Element));
    } else {
      std::memcpy(strided, dense, static_cast<std::size_t>(n) * sizeof(Element));
    }
    return;
  }
  for (std::int64_t k = 0; k < n; ++k) {
    if (toDense) {
      dense[k] = strided[k * stride];
    } else {
      strided[k * stride] = dense[k];
    }
  }
}

// Copies every element between the dense scratch and the array's strided storage, in row-major
// order, one innermost run at a time.
template <typename Element, bool toDense>
void transfer(const Layout& layout, Element* dense, Element* strided) {
  // Every axis had size 1, so there is exactly one element; empty arrays were turned away in
  // transferAll.
  if (layout.rank == 0) {
    copyRun<Element, toDense>(dense, strided, 1, 1);
    return;
  }
  const std::size_t outer = layout.rank - 1;
  const std::int64_t inner = layout.shape[outer];
  const std::int64_t innerStride = layout.strides[outer];
  std::array<std::int64_t, Layout::kMaxRank> index{};
  std::int64_t rows = 1;
  for (std::size_t i = 0; i < outer; ++i) rows *= layout.shape[i];
  // Each pass copies one inner run. For shape [2, 12] with strides [16, 1] there are two: dense
  // offsets 0 and 12, strided offsets 0 and 16.
  for (std::int64_t r = 0; r < rows; ++r) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < outer; ++i) offset += index[i] * layout.strides[i];
    copyRun<Element, toDense>(dense + r * inner, strided + offset, inner, innerStride);
    // Advances the outer index like an odometer: the last outer axis moves first, and an axis that
    // reaches its end returns to 0 and carries into the one before it.
    for (std::size_t i = outer; i-- > 0;) {
      if (++index[i] < layout.shape[i]) break;
      index[i] = 0;
    }
  }
}

template <bool toDense>
void transferAll(const MLMultiArray& array, unsigned char* scratch) {
  if (array.count() == 0) return;
  Layout layout;
  if (!simplify(array, layout)) {
    // More than eight independent strided axes: element by element.
    const std::size_t size = elementSize(array.dataType());
    auto* storage = static_cast<unsigned char*>(array.dataPointer());
    for (std::int64_t i = 0; i < array.count(); ++i) {
      // storageOffset counts elements, so it is scaled to bytes here.
      unsigned char* element = storage + array.storageOffset(i) * size;
      if (toDense) {
        std::memcpy(scratch + i * size, element, size);
      } else {
        std::memcpy(element, scratch + i * size, size);
      }
    }
    return;
  }
  void* storage = array.dataPointer();
  // Only the width matters for a copy: elements move as unsigned integers of the same size, so
  // their bits, NaN payloads included, arrive unchanged.
  switch (elementSize(array.dataType())) {
    case 2:
      transfer<std::uint16_t, toDense>(layout, reinterpret_cast<std::uint16_t*>(scratch),
                                       static_cast<std::uint16_t*>(storage));
      break;
    case 4:
      transfer<std::uint32_t, toDense>(layout, reinterpret_cast<std::uint32_t*>(scratch),
                                       static_cast<std::uint32_t*>(storage));
      break;
    default:
      transfer<std::uint64_t, toDense>(layout, reinterpret_cast<std::uint64_t*>(scratch),
                                       static_cast<std::uint64_t*>(storage));
      break;
  }
}
}  // namespace

// Requires an earlier stagedValue call for this array, since the scratch is not sized here. No
// lock is taken, so two threads must not pack or unpack the same array at once.
void packToScratch(const MLMultiArray& array) {
  auto& b = array.binding();
  if (array.isDense()) {
    std::memcpy(b.scratch.data(), array.dataPointer(), denseBytes(array));
    return;
  }
  transferAll<true>(array, b.scratch.data());
}

// Has the same preconditions as packToScratch. Only real elements are written, so padding between
// rows keeps its old contents.
void unpackFromScratch(const MLMultiArray& array) {
  auto& b = array.binding();
  if (array.isDense()) {
    std::memcpy(array.dataPointer(), b.scratch.data(), denseBytes(array));
    return;
  }
  transferAll<false>(array, b.scratch.data());
}

}  // namespace detail
}  // namespace tessaphon::ml
