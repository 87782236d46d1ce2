/*
 * Stretches or shrinks a weight vector by blending two neighbouring input values per output frame.
 * The constructor works out indices and weights from the two lengths alone, interpolate applies
 * them to a vector, and resample does both in one go after settling the trivial cases.
 */
#include "speech/Diarizer/Offline/Extraction/WeightInterpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/base/TextFormat.h"

namespace tessaphon {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(
    std::int64_t inputLength, std::int64_t outputLength_)
    : outputLength(outputLength_) {
  if (inputLength < 1 || outputLength_ < 1) {
    throw std::invalid_argument("Weight interpolation needs lengths of at least 1, got " +
                                text::integer(inputLength) + " and " +
                                text::integer(outputLength_));
  }
  const auto count = static_cast<std::size_t>(outputLength_);
  lowerIndices.reserve(count);
  upperIndices.reserve(count);
  lowerWeights.reserve(count);
  upperWeights.reserve(count);
  const float n = static_cast<float>(inputLength);
  const float last = static_cast<float>(inputLength - 1);
  const float scale = static_cast<float>(outputLength_) / n;
  for (std::int64_t i = 0; i < outputLength_; ++i) {
    // Maps the centre of output frame i onto the input axis. Going from 4 to 2 frames, scale is
    // 0.5 and the positions are 0.5 and 2.5, so the outputs average inputs 0, 1 and 2, 3. Going
    // from 2 to 4, the raw positions -0.25 and 1.25 at the ends are clamped to 0 and 1.
    // Rearranging this arithmetic can change the last bits of the result.
    float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (position > last) position = last;
    if (position <= 0.0f) position = 0.0f;
    const auto lower = static_cast<std::int64_t>(std::floor(position));
    const std::int64_t upper = std::min(lower + 1, inputLength - 1);
    const float upperWeight = position - static_cast<float>(lower);
    lowerIndices.push_back(lower);
    upperIndices.push_back(upper);
    lowerWeights.push_back(1.0f - upperWeight);
    upperWeights.push_back(upperWeight);
    // The highest index read can lie below the last input: 4 to 1 frames reads inputs 1 and 2
    // only, so interpolate would accept 3 values.
    maxIndex = std::max(maxIndex, upper);
  }
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(
    std::span<const float> input) const {
  if (input.empty()) return {};
  if (static_cast<std::int64_t>(input.size()) <= maxIndex) {
    throw std::invalid_argument("Weight interpolation needs more than " +
                                text::integer(maxIndex) + " input values, got " +
                                text::integer(static_cast<std::int64_t>(input.size())));
  }
  std::vector<float> out(static_cast<std::size_t>(outputLength));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two products, then their sum: the build never contracts this into a fused multiply-add.
    const float a = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
    const float b = input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
    out[i] = a + b;
  }
  return out;
}

std::vector<float> WeightInterpolation::resample(std::span<const float> input,
                                                 std::int64_t targetLength) {
  if (input.empty() || targetLength <= 0) return {};
  const auto length = static_cast<std::int64_t>(input.size());
  // Equal lengths skip the arithmetic, so the weights come back without any rounding.
  if (length == targetLength) return {input.begin(), input.end()};
  return InterpolationCoefficients(length, targetLength).interpolate(input);
}

}  // namespace tessaphon
