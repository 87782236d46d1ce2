#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ml/MLMultiArray.h"

namespace tessaphon {

// The strided vector copies take 32-bit counts and strides: the value as a signed 32-bit integer,
// or ASRError::processingFailed("<label> exceeds supported range").
std::int32_t makeBlasIndex(std::int64_t value, std::string_view label);

// The encoder output seen one frame at a time. The layout ([1, 1024, T] or [1, T, 1024]) and the
// strides are checked once; each frame copy afterwards is pointer arithmetic and one copy.
struct EncoderFrameView {
  std::int64_t hiddenSize = 1024;
  // Frames exposed: the smaller of the time dimension and the valid length.
  std::int64_t count = 0;
  // Held so the storage outlives the view.
  ml::MLMultiArrayPtr array;
  int timeAxis = 2;
  int hiddenAxis = 1;
  std::int64_t timeStride = 0;
  std::int64_t hiddenStride = 0;
  // timeStride x (time dimension - 1) when timeStride is negative, else 0.
  std::int64_t timeBaseOffset = 0;
  const float* basePointer = nullptr;

  // Throws ASRError::processingFailed for a shape, batch, hidden size, frame count or element type
  // the decoder cannot read.
  EncoderFrameView(ml::MLMultiArrayPtr encoderOutput, std::int64_t validLength);

  // Writes value k of frame `index` at destination + k x destinationStride.
  void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

}  // namespace tessaphon
