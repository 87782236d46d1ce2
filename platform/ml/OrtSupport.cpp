#include "platform/ml/OrtSupport.h"

#include <cstring>

namespace tessaphon::ml {

Ort::Env& ortEnvironment() {
  // Errors only: the runtime's own warnings would otherwise land on standard error.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "tessaphon");
  return *env;
}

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
std::size_t denseBytes(const MLMultiArray& array) {
  return static_cast<std::size_t>(array.count()) * elementSize(array.dataType());
}

Ort::Value makeTensor(void* data, std::size_t bytes, const MLMultiArray& array) {
  const auto& shape = array.shape();
  return Ort::Value::CreateTensor(cpuMemoryInfo(), data, bytes, shape.data(), shape.size(),
                                  ortElementType(array.dataType()));
}

// Runtime tensors need a real address even for zero elements.
void ensureScratch(OrtBinding& b, const MLMultiArray& array) {
  const std::size_t bytes = std::max<std::size_t>(denseBytes(array), 1);
  if (b.scratch.size() != bytes) b.scratch.assign(bytes, 0);
}
}  // namespace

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
// Walks every element in row-major order, calling f(denseOffset, storageOffset) over runs of the
// innermost dimension.
template <typename F>
void forEachRow(const MLMultiArray& array, F&& f) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t rank = shape.size();
  if (array.count() == 0) return;
  if (rank == 0) {
    f(0, 0, 1);
    return;
  }
  const std::int64_t inner = shape[rank - 1];
  const std::int64_t rows = array.count() / inner;
  std::vector<std::int64_t> index(rank, 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i + 1 < rank; ++i) offset += index[i] * strides[i];
    f(r * inner, offset, inner);
    for (std::size_t i = rank - 1; i-- > 0;) {
      if (++index[i] < shape[i]) break;
      index[i] = 0;
    }
  }
}
}  // namespace

void packToScratch(const MLMultiArray& array) {
  auto& b = array.binding();
  const std::size_t size = elementSize(array.dataType());
  auto* src = static_cast<const unsigned char*>(array.dataPointer());
  if (array.isDense()) {
    std::memcpy(b.scratch.data(), src, denseBytes(array));
    return;
  }
  const std::int64_t innerStride = array.strides().back();
  forEachRow(array, [&](std::int64_t dense, std::int64_t storage, std::int64_t n) {
    if (innerStride == 1) {
      std::memcpy(b.scratch.data() + dense * size, src + storage * size, n * size);
    } else {
      for (std::int64_t k = 0; k < n; ++k) {
        std::memcpy(b.scratch.data() + (dense + k) * size, src + (storage + k * innerStride) * size, size);
      }
    }
  });
}

void unpackFromScratch(const MLMultiArray& array) {
  auto& b = array.binding();
  const std::size_t size = elementSize(array.dataType());
  auto* dst = static_cast<unsigned char*>(array.dataPointer());
  if (array.isDense()) {
    std::memcpy(dst, b.scratch.data(), denseBytes(array));
    return;
  }
  const std::int64_t innerStride = array.strides().back();
  forEachRow(array, [&](std::int64_t dense, std::int64_t storage, std::int64_t n) {
    if (innerStride == 1) {
      std::memcpy(dst + storage * size, b.scratch.data() + dense * size, n * size);
    } else {
      for (std::int64_t k = 0; k < n; ++k) {
        std::memcpy(dst + (storage + k * innerStride) * size, b.scratch.data() + (dense + k) * size, size);
      }
    }
  });
}

}  // namespace detail
}  // namespace tessaphon::ml
