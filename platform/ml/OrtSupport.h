#pragma once

// Internal to platform/ml: the process-wide runtime environment and the per-array tensor state.

#include <onnxruntime_cxx_api.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace tessaphon::ml {

// Created on first use and never destroyed: tearing the environment down before the last
// session at exit crashes the runtime.
Ort::Env& ortEnvironment();
const Ort::MemoryInfo& cpuMemoryInfo();
ONNXTensorElementDataType ortElementType(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeFromOrt(ONNXTensorElementDataType type);

namespace detail {

// Tensor values an array lends to the runtime, created once and reused for every prediction so a
// steady stream of predictions over the same arrays creates no tensors.
//  - direct: a tensor over the array's own memory (dense arrays only);
//  - staged: a tensor over a dense scratch copy, for padded arrays and for output backings that
//    share memory with an input of the same prediction (computing straight into them would let
//    the runtime read half-written data).
struct OrtBinding {
  std::mutex mutex;
  std::optional<Ort::Value> direct;
  std::optional<Ort::Value> staged;
  std::vector<unsigned char> scratch;
};

// The runtime value to pass for `array` (creating it on first use).
OrtValue* directValue(const MLMultiArray& array);
OrtValue* stagedValue(const MLMultiArray& array);
// Copies between the array's strided storage and its dense scratch.
void packToScratch(const MLMultiArray& array);
void unpackFromScratch(const MLMultiArray& array);

}  // namespace detail
}  // namespace tessaphon::ml
