/*
 * Gives the decoder one encoder frame at a time out of a three-axis float tensor, whichever of the
 * last two axes holds the hidden values. The constructor checks the layout and keeps the strides
 * and the data pointer; copyFrame() then only checks the index and copies. makeBlasIndex() guards
 * the narrowing of sizes and strides to 32 bits.
 */
#include "speech/ASR/TDT/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/base/TextFormat.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/TDT/ShapeText.h"

namespace tessaphon {

std::int32_t makeBlasIndex(std::int64_t value, std::string_view label) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw ASRError::processingFailed(std::string(label) + " exceeds supported range");
  }
  return static_cast<std::int32_t>(value);
}

EncoderFrameView::EncoderFrameView(ml::MLMultiArrayPtr encoderOutput, std::int64_t validLength)
    : array(std::move(encoderOutput)) {
  // The rank is checked first because the checks after it index shape[0] to shape[2].
  const auto& shape = array->shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid encoder output shape: " + shapeListText(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported batch dimension: " + text::integer(shape[0]));
  }
  // Axis 1 is tried first, so a [1, 1024, 1024] output is read as 1024 hidden values by 1024
  // frames.
  if (shape[1] == hiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == hiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeListText(shape));
  }
  const auto& strides = array->strides();
  timeStride = strides[timeAxis];
  hiddenStride = strides[hiddenAxis];
  const std::int64_t timeDimension = shape[timeAxis];
  count = std::min(timeDimension, validLength);
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  // data<float>() below is only meaningful for float32 storage, so the type check has to come
  // before it.
  if (array->dataType() != ml::MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                     ml::dataTypeName(array->dataType()));
  }
  basePointer = array->data<float>();
  timeBaseOffset = timeStride < 0 ? timeStride * (timeDimension - 1) : 0;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination,
                                 std::int64_t destinationStride) const {
  // The limit is count, not the time dimension, so frames past the valid length cannot be read.
  if (index < 0 || index >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + text::integer(index));
  }
  const std::int64_t start = index * timeStride + timeBaseOffset;
  // A zero stride would write one value 1024 times instead of a frame.
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  const std::int32_t n = makeBlasIndex(hiddenSize, "Hidden size");
  const std::int32_t sourceStride = makeBlasIndex(hiddenStride, "Hidden stride");
  const std::int32_t destStride = makeBlasIndex(destinationStride, "Destination stride");
  const float* source = basePointer + start;
  if (sourceStride == 1 && destStride == 1) {
    if (source != destination) std::memcpy(destination, source, sizeof(float) * n);
    return;
  }
  // In a dense [1, 1024, 188] output the time stride is 1 and the hidden stride 188, so frame 3 is
  // read from offsets 3, 191, 379 and so on.
  for (std::int32_t k = 0; k < n; ++k) {
    destination[static_cast<std::int64_t>(k) * destStride] =
        source[static_cast<std::int64_t>(k) * sourceStride];
  }
}

}  // namespace tessaphon
