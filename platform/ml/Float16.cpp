#include "platform/ml/Float16.h"

#include <onnxruntime_cxx_api.h>

namespace tessaphon::ml {

// The runtime's own conversion, so that arrays we fill read back in a model exactly as the
// runtime would have converted them.
std::uint16_t float16Bits(float value) { return Ort::Float16_t(value).val; }

float float16Value(std::uint16_t bits) {
  return static_cast<float>(Ort::Float16_t::FromBits(bits));
}

}  // namespace tessaphon::ml
