#pragma once

// Linear resampling of per-frame weights to another frame count, sampling the input at the
// centres of the output frames: a speaker's mask on the segmentation grid becomes the embedding
// model's weight input. All arithmetic is single precision and reproducible to the bit.
//
//   std::vector<float> weights = WeightInterpolation::resample(mask, 100);

#include <cstdint>
#include <span>
#include <vector>

namespace tessaphon {

class WeightInterpolation {
 public:
  // Positions of one pair of lengths, computed once and applied to any number of vectors.
  struct InterpolationCoefficients {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;  // lower + 1, limited to the last input index
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;  // lower + upper weight = 1 per output frame
    std::int64_t maxIndex = 0;        // inputs must be longer than this
    std::int64_t outputLength = 0;

    // Both lengths at least 1 (std::invalid_argument otherwise).
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    // outputLength values; an empty input gives none. A non-empty input not longer than maxIndex
    // is refused with std::invalid_argument.
    std::vector<float> interpolate(std::span<const float> input) const;
  };

  // Empty for an empty input or a target below 1; the input itself when the lengths agree.
  static std::vector<float> resample(std::span<const float> input, std::int64_t targetLength);

 private:
  WeightInterpolation() = delete;
};

}  // namespace tessaphon
