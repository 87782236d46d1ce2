/*
 * Judges raw audio by length and loudness, and an embedding by its values and norm, without
 * keeping any state. The audio rules all run and collect their texts, while the embedding check
 * stops at the first value that is not finite.
 */
#include "speech/Diarizer/Extraction/AudioValidation.h"

#include <cmath>

namespace tessaphon {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.push_back("No audio data");
  float rms = 0;
  if (!samples.empty()) {
    float sumOfSquares = 0;
    for (float v : samples) sumOfSquares += v * v;
    rms = std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
  }
  // Empty input leaves rms at 0, so it collects all three texts.
  if (rms < 0.01f) result.issues.push_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
  if (embedding.empty()) return false;
  float sumOfSquares = 0;
  for (float v : embedding) {
    if (!std::isfinite(v)) return false;
    sumOfSquares += v * v;
  }
  return std::sqrt(sumOfSquares) > 0.1f;
}

}  // namespace tessaphon
