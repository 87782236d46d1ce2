#pragma once

#include <cmath>
#include <span>

namespace tessaphon::dsp {

// Replaces every NaN and infinity in `samples` by 0.0, so that a burst of corrupt samples counts
// as silence instead of poisoning every model input around it. True when any was found.
inline bool replaceNonFiniteWithSilence(std::span<float> samples) noexcept {
  bool found = false;
  for (float& sample : samples) {
    if (!std::isfinite(sample)) {
      sample = 0.0f;
      found = true;
    }
  }
  return found;
}

}  // namespace tessaphon::dsp
