#pragma once

#include <cstdint>

namespace tessaphon::ml {

// IEEE 754 half precision, the storage of float16 arrays, as its 16 raw bits. Conversion from
// single precision rounds to nearest even; values beyond the half range become infinities and
// NaN stays NaN.
std::uint16_t float16Bits(float value);
float float16Value(std::uint16_t bits);

}  // namespace tessaphon::ml
