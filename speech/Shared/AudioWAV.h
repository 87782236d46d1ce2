#pragma once

#include <cstdint>
#include <vector>

namespace tessaphon {

// Writer of 16-bit mono PCM WAV bytes.
namespace AudioWAV {

// A 44-byte RIFF header followed by the samples as 16-bit integers, after scaling them so that
// the loudest finite sample is full scale. NaN samples become silence and infinities full scale of
// their sign; neither affects the scaling of the others. Throws std::invalid_argument for a sample
// rate that is not finite, negative or 2^31 Hz or more, and std::length_error when the data would
// not fit the header's 32-bit sizes.
std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate);

}  // namespace AudioWAV

}  // namespace tessaphon
